// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QSize>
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

    // The size `frame` is shown at within `room`: its own size when it fits,
    // otherwise the largest that fits with the same aspect ratio (at least 1x1).
    static QSize fitted(QSize frame, QSize room);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showFrame(const QImage &frame);

    QImage m_frame;
};
