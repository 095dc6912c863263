// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/camerasource.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

#include <memory>

namespace CameraCaptureDetail {
struct Shared;
class Worker;
class Encoder;
} // namespace CameraCaptureDetail

// A camera on a thread of its own. The thread opens, configures, streams and
// releases the device, converts its frames, and takes the tick's frame; a
// second thread writes it into "Temp.bmp" and its JPEG into "Temp.jpg", in
// the program's own folder (ScratchFolder). The owner's thread only asks and
// is told; it never waits for the camera or the disk.
//
// Open and close say what is wanted; the thread acts on the last wish it
// finds, so a peer that asks to open and close many times a second opens
// the device a few times a second at most. A close while the device is
// still opening gives it up as soon as the open returns.
//
// Each open begins a new turn: what the thread tells about an earlier turn,
// or after a close, is not passed on.
class CameraCapture : public QObject {
    Q_OBJECT

public:
    using Trouble = CameraSource::Trouble;

    // What the thread last told of the device: for the tests and the benchmark.
    struct Status {
        bool connected = false;
        Trouble trouble = Trouble::None;
        QString device;           // CameraSource::device()
        qint64 frameTimeNs = 0;   // the camera's own time of the last frame taken
        quint32 frameSequence = 0;
    };

    // The tick's picture: the JPEG, or an error for the error display, or
    // neither when there is no frame to send (none yet, or the camera is gone).
    struct Picture {
        QByteArray jpeg;
        QString error;
        qint64 cpuNs = 0; // processor time the thread spent on it
    };

    // `source` as makeCameraSource takes it.
    explicit CameraCapture(const QString &source, QObject *parent = nullptr);
    // Never waits: the thread lets the camera go and ends on its own, even if
    // the device holds it for a while.
    ~CameraCapture() override;

    void open();
    void close();
    // The size the preview is shown at: frames are scaled to it on the
    // thread. An empty size: the camera's own.
    void setPreviewSize(QSize size);
    // Makes one picture of a frame not in a picture yet: the newest, or,
    // when there is none, the next the camera gives. pictureDone follows,
    // once for each request taken in this turn, in order. The frame of the
    // next is taken while the one before is still being encoded. False, and
    // nothing follows, while kPicturesWaiting already wait for a frame: the
    // camera gives fewer frames than are asked for.
    bool requestPicture();
    // The newest preview frame, taken: null when there is none new.
    QImage takePreview();

    Status status() const;
    bool isConnected() const { return status().connected; }

    // For the program's end, once the owners are gone: waits up to `ms` for
    // the camera threads to let their devices go, so that a camera is closed
    // properly, and joins them. False when one is still held by its device:
    // it can't be joined, and the process must end without running its
    // static destructors under it.
    static bool waitForThreads(int ms);

    // Pictures that may wait for a frame at a time: two, so that a frame
    // that comes late, or a tick that does, costs no frame its picture.
    static constexpr int kPicturesWaiting = 2;
    // How long the thread keeps a released device closed before it opens it
    // again.
    static constexpr int kReopenPauseMs = 300;
    // An open not answered in this time is given up and told as lost: the
    // device holds the thread (a driver stuck in its open).
    static constexpr int kOpenLimitMs = 6000;

signals:
    void opened(QSize frameSize);
    void openFailed(CameraSource::Trouble trouble);
    // The camera went away (pulled out, or it sends no frames any more), or
    // its open doesn't answer; it has been released, or is given up.
    void lost();
    void previewReady();
    void pictureDone(const CameraCapture::Picture &picture);

private:
    void giveUpOpen();
    void postSettle();

    std::shared_ptr<CameraCaptureDetail::Shared> m_shared;
    CameraCaptureDetail::Worker *m_worker; // lives on the thread; gone after it ends
    quint64 m_turn = 0;
    bool m_wanted = false;
    bool m_previewAnnounced = false;
    QTimer *m_openLimit = nullptr; // from open until the thread tells how it went

    friend class CameraCaptureDetail::Worker;
    friend class CameraCaptureDetail::Encoder;
};
