// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/camerasource.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <vector>

// A V4L2 camera read through libv4l2, which converts whatever the device
// delivers to 24-bit RGB. Uses memory-mapped streaming where the device
// offers it, plain reads otherwise; a timer collects the newest frame at the
// preview rate.
class V4l2Camera : public CameraSource {
    Q_OBJECT

public:
    explicit V4l2Camera(QString devicePath, QObject *parent = nullptr);
    ~V4l2Camera() override;

    bool connectDriver() override;
    QSize frameSize() const override;
    bool grabToFile(const QString &path) override;
    QImage currentFrame() const override;
    void release() override;
    bool isConnected() const override;

    const QString &devicePath() const { return m_path; }

private:
    struct MappedBuffer {
        void *start = nullptr;
        std::size_t length = 0;
    };

    bool openDevice();
    bool setFormat();
    bool startStreaming();
    void closeDevice();
    // Takes the newest frame the device holds; waits up to waitMs for one.
    bool fetchFrame(int waitMs);
    bool fetchStreamed();
    bool fetchRead();
    bool keepFrame(const unsigned char *data, std::size_t size);
    void onTick();

    QString m_path;
    int m_fd = -1;
    bool m_streaming = false;
    std::vector<MappedBuffer> m_buffers;
    std::vector<unsigned char> m_readBuffer;
    QSize m_size;
    std::size_t m_bytesPerLine = 0;
    std::size_t m_imageSize = 0;
    QImage m_frame;
    QTimer m_timer;
};
