// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QWidget>

class QPaintEvent;

// The video child: shows the preview frames it is given at its top left
// corner, at their natural size, or scaled down to fit when it is smaller
// than the frames. Its owner places and sizes it, and gives it a null frame
// when the camera is lost: a frozen frame would pass for a live one.
class CameraView : public QWidget {
    Q_OBJECT

public:
    explicit CameraView(QWidget *parent);

    // The frame in view, null before the first one.
    const QImage &frame() const { return m_frame; }
    void showFrame(const QImage &frame);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_frame;
};
