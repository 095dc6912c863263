// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/camerasource.h"
#include "picture/cameraview.h"
#include "picture/picturefigures.h"
#include "platform/form.h"
#include "platform/timer.h"
#include "transfer/nmstrm.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>

// The capture window: a live preview of this computer's camera, and one
// picture per timer tick sent to the peer.
class TCaptureForm : public TForm {
    Q_OBJECT

public:
    static constexpr int kStripHeight = 30; // under the picture: the rate box

    TCaptureForm();
    ~TCaptureForm() override;

    TNMStrm *NMStrm1;
    TTimer *Timer1;
    QLabel *Label1;
    QLineEdit *Edit1;

    void Timer1Timer(QObject *Sender);
    void FormClose(QObject *Sender);
    void Edit1KeyDown(QObject *Sender, int Key);
    void FormShow(QObject *Sender);

    // The camera of the most recent show; null before the first one.
    CameraSource *camera() const { return m_camera.get(); }
    bool sending() const { return m_sending; }

    PictureFigures figures; // done: pictures sent; missed: ticks skipped

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void cameraLost();
    // The most of the screen the preview may take, strip and borders left out.
    QSize previewRoom() const;

    std::unique_ptr<CameraSource> m_camera;
    bool m_sending = false; // a picture is on its way
};

extern TCaptureForm *CaptureForm;
// The video child of the most recent show; empty when there is none.
extern QPointer<CameraView> CaptureWindow;
