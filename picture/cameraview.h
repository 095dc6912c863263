// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QWidget>

class CameraSource;
class QPaintEvent;

// The video child: shows the preview frames of a camera at its top left
// corner, at their natural size, or scaled down to fit when it is smaller
// than the frames. Its owner places and sizes it. A camera that is lost
// leaves it empty.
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
