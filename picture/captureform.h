// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/cameracapture.h"
#include "picture/cameraview.h"
#include "picture/picturefigures.h"
#include "platform/form.h"
#include "platform/timer.h"
#include "transfer/nmstrm.h"

#include <QBuffer>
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
    // A second sender, so that a picture waiting on a lost segment doesn't
    // cost the ticks after it: at most two are on their way at a time.
    TNMStrm *NMStrm2;
    TTimer *Timer1;
    QLabel *Label1;
    QLineEdit *Edit1;

    void Timer1Timer(QObject *Sender);
    void FormClose(QObject *Sender);
    void Edit1KeyDown(QObject *Sender, int Key);
    void FormShow(QObject *Sender);

    // The camera of the most recent show; null before the first one.
    CameraCapture *camera() const { return m_camera.get(); }
    // Pictures asked of the camera's thread and not made yet.
    int picturesComing() const { return m_picturesComing; }
    bool sending() const { return NMStrm1->busy() || NMStrm2->busy(); }

    // done: pictures sent; missed: ticks dropped while both senders were
    // busy, or while earlier ones still waited for frames
    PictureFigures figures;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void cameraOpened(QSize frame);
    void cameraFailed(CameraSource::Trouble trouble);
    void cameraLost();
    void showPreview();
    void pictureMade(const CameraCapture::Picture &picture);
    // The most of the screen the preview may take, strip and borders left out.
    QSize previewRoom() const;

    // Kept across shows while the command line names the same camera; its
    // thread stays ready, the device is only open while the window is.
    std::unique_ptr<CameraCapture> m_camera;
    QString m_cameraSource;
    // Pictures asked of the camera's thread, not yet made: the frame of one
    // is taken while the one before is encoded. The camera's thread bounds
    // them (CameraCapture::requestPicture).
    int m_picturesComing = 0;
    void startSender(TNMStrm *sender);

    // What each sender is sending: the picture's own bytes, so that neither
    // a later tick nor a picture that arrives rewrites them under it.
    QBuffer m_picture1;
    QBuffer m_picture2;
};

extern TCaptureForm *CaptureForm;
// The video child of the most recent show; empty when there is none.
extern QPointer<CameraView> CaptureWindow;
