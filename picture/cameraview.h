// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QWidget>

class CameraSource;
class QPaintEvent;

// The video child: shows the preview frames of a camera at their natural
// size at its top left corner. Its owner places and sizes it.
class CameraView : public QWidget {
    Q_OBJECT

public:
    CameraView(CameraSource *source, QWidget *parent);

    // The frame in view, null before the first one.
    const QImage &frame() const { return m_frame; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showFrame(const QImage &frame);

    QImage m_frame;
};
