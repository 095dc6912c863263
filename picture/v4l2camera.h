// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/camerasource.h"

#include <QElapsedTimer>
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
    // Without a `devicePath`, the first of /dev/video0, /dev/video1, ... that
    // can capture video, each opened in turn: cameras come with other nodes
    // (metadata, infrared) that may come first.
    explicit V4l2Camera(QString devicePath, QObject *parent = nullptr);
    ~V4l2Camera() override;

    bool connectDriver() override;
    QSize frameSize() const override;
    QImage grabFrame() override;
    QImage currentFrame() const override;
    void watchForFrame() override;
    void release() override;
    bool isConnected() const override;

    // The device named, or the one found by the last connect.
    const QString &devicePath() const { return m_path; }
    QString device() const override { return m_path; }

    qint64 frameTimeNs() const override { return m_frameTimeNs; }
    quint32 frameSequence() const override { return m_frameSequence; }

    static constexpr int kNodesTried = 64;
    // A connected camera that delivers nothing for this long is taken as gone.
    static constexpr int kSilenceLimitMs = 3000;

private:
    struct MappedBuffer {
        void *start = nullptr;
        std::size_t length = 0;
    };

    enum class Fetch { Frame, None, Gone };

    // Each returns 0, or the error number of the step that failed.
    int connectTo(const QString &path);
    int openDevice(const QString &path);
    int setFormat();
    int startStreaming();
    void closeDevice();
    // Takes the newest frame the device holds, without waiting.
    Fetch fetchFrame();
    Fetch fetchStreamed();
    Fetch fetchRead();
    bool keepFrame(const unsigned char *data, std::size_t size);
    void onTick();
    void onWatch();
    // When the watch looks next: as the next frame falls due by the camera's
    // clock, then often for a little while; at the preview rate when the
    // camera's pace is not known.
    int watchDelayMs() const;
    // Releases a camera that has gone away and tells so.
    void lose();

    QString m_named;
    QString m_path;
    int m_fd = -1;
    bool m_streaming = false;
    std::vector<MappedBuffer> m_buffers;
    std::vector<unsigned char> m_readBuffer;
    QSize m_size;
    std::size_t m_bytesPerLine = 0;
    std::size_t m_imageSize = 0;
    QImage m_frame;
    bool m_frameTaken = false; // by grabFrame: it is not handed out again
    QElapsedTimer m_sinceFrame;
    qint64 m_frameTimeNs = 0;
    quint32 m_frameSequence = 0;
    qint64 m_frameIntervalNs = 0; // between the camera's frames, by its clock; 0: not known
    qint64 m_fetchNs = 0;         // what taking a frame from the device costs, smoothed
    QTimer m_timer;
    QTimer m_watch; // looks for the frame someone waits for
};
