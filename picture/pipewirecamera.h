// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/camerasource.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QTimer>

#include <memory>
#include <utility>

namespace PipeWireCameraDetail {
struct Session;
}

// A camera offered by the desktop's PipeWire: the way to the built-in
// cameras that only libcamera drives, and to a camera another program is
// using, which PipeWire shares. PipeWire's own thread loop runs the
// connection; frames are copied there and turned into RGB on the thread
// that owns this object, never on the interface thread.
class PipeWireCamera : public CameraSource {
    Q_OBJECT

public:
    // `name`: the node's name or description; empty for the first camera
    // PipeWire offers.
    explicit PipeWireCamera(QString name, QObject *parent = nullptr);
    ~PipeWireCamera() override;

    bool connectDriver() override;
    QSize frameSize() const override;
    QImage grabFrame() override;
    QImage currentFrame() const override;
    void release() override;
    bool isConnected() const override;
    QString device() const override;
    qint64 frameTimeNs() const override { return m_frameTimeNs; }
    quint32 frameSequence() const override { return m_frameSequence; }

    // A frame as PipeWire delivers it, as RGB: `format` is PipeWire's name
    // of it ("YUY2", "UYVY", "NV12", "I420", "RGB", "BGRx", ..., or "MJPG"),
    // `planes` its blocks of data, each with its line length in bytes (0:
    // lines without padding); the chroma planes may follow the luma in the
    // first block. Null for a format it can't read, or data short of a
    // whole frame.
    static QImage toRgb(const QString &format, QSize size, bool fullRange,
                        const QList<std::pair<QByteArray, int>> &planes);

    // Whether the last connectDriver found a camera in PipeWire at all,
    // whatever became of it: with none, another kind of camera may be tried.
    bool offeredCamera() const { return m_offered; }

    // How long the daemon may take to answer a question before it is taken
    // as not there (stopped, hung).
    static constexpr int kAnswerMs = 2000;
    // How long the camera may take to stream once its format is chosen.
    static constexpr int kStartMs = 4000;
    // A connected camera that delivers nothing for this long is taken as gone.
    static constexpr int kSilenceLimitMs = 3000;

private:
    friend struct PipeWireCameraDetail::Session;

    void checkHealth();
    bool takeFrame();
    void lose();

    QString m_name;
    QSize m_wanted;
    std::unique_ptr<PipeWireCameraDetail::Session> m_session;
    bool m_offered = false;
    QString m_node;
    QSize m_size;
    QImage m_frame;
    bool m_frameTaken = false;
    QElapsedTimer m_sinceFrame;
    qint64 m_frameTimeNs = 0;
    quint32 m_frameSequence = 0;
    QTimer m_watch;
};
