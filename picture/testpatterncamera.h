// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/camerasource.h"

#include <QImage>
#include <QSize>
#include <QTimer>

// A camera that needs no hardware: a moving colour pattern with a frame
// counter, produced by a timer at the preview rate.
class TestPatternCamera : public CameraSource {
    Q_OBJECT

public:
    // An empty or oversized `size` makes connectDriver fail, as a missing
    // camera would.
    explicit TestPatternCamera(QSize size = QSize(640, 480), QObject *parent = nullptr);

    bool connectDriver() override;
    QSize frameSize() const override;
    QImage grabFrame() override;
    QImage currentFrame() const override;
    void release() override;
    bool isConnected() const override;

    // Frames produced since construction; the number drawn into each frame.
    quint64 frameCount() const { return m_frameCount; }

    // The picture of frame `number` at `size`, in QImage::Format_RGB32.
    static QImage renderFrame(QSize size, quint64 number);

private:
    void nextFrame();

    QSize m_size;
    QTimer m_timer;
    QImage m_frame;
    bool m_frameTaken = false;
    quint64 m_frameCount = 0;
    bool m_connected = false;
};
