// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

// The operations the capture window needs of a camera: connect the first
// camera, tell the frame size, write the current frame to a bitmap file,
// release. Preview frames arrive through frameReady while connected.
class CameraSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Why the camera is not connected.
    enum class Trouble {
        None,     // connected, or not tried yet
        NotFound, // no camera that can capture
        Busy,     // another program has it
        Lost,     // it went away while connected (pulled out, stopped sending)
        Denied,   // there is one, but this user may not open it
    };

    // Connects the camera; false when none can be connected, and trouble()
    // says why. Connecting a connected camera again changes nothing and
    // succeeds.
    virtual bool connectDriver() = 0;
    // Valid after a successful connectDriver.
    virtual QSize frameSize() const = 0;
    // The newest frame, taken now; null when there is none (not connected,
    // none yet, or the camera has just turned out to be gone), and when it
    // is the frame taken last: a frame is taken once, so no picture repeats
    // one that went before.
    virtual QImage grabFrame() = 0;
    // Writes the frame grabFrame takes to `path` as a 24-bit bitmap file
    // before it returns; false when there is no frame or the file can't be
    // written, in which case the file is left as it was.
    bool grabToFile(const QString &path);
    // The last frame, null before the first one.
    virtual QImage currentFrame() const = 0;
    // Someone waits for the next frame: it is to come through frameReady as
    // soon as the camera has it, not at the next preview tick. Once; a camera
    // whose frames come on their own anyway does nothing here.
    virtual void watchForFrame() {}
    // Releases the camera; preview frames stop. Harmless when not connected.
    virtual void release() = 0;
    virtual bool isConnected() const = 0;
    // What the camera is: its V4L2 node, or "pipewire:" and its PipeWire
    // node; empty for the test pattern and before a camera was found.
    virtual QString device() const { return {}; }
    // The camera's own time of the last frame taken (CLOCK_MONOTONIC, in
    // ns; 0 before the first) and its sequence number: read by the benchmark.
    virtual qint64 frameTimeNs() const { return 0; }
    virtual quint32 frameSequence() const { return 0; }

    Trouble trouble() const { return m_trouble; }

signals:
    // A new preview frame, about every 33 ms while connected.
    void frameReady(const QImage &frame);
    // The camera went away while connected; it has been released already,
    // and trouble() is Lost. Sent once per loss, from the event loop, so that
    // whoever asked for a frame when the loss showed is not interrupted.
    void lost();

protected:
    void setTrouble(Trouble trouble) { m_trouble = trouble; }
    // Call after releasing a camera that has gone away.
    void reportLost();

private:
    Trouble m_trouble = Trouble::None;
};

// Picks the camera named by a command-line value:
//   "test" or "test:WxH"  moving test pattern (640x480 by default)
//   ""                    the first camera PipeWire offers; where it offers
//                         none (or does not run), the first of /dev/video0,
//                         /dev/video1, ... that can capture video
//   "pipewire"            the first camera PipeWire offers
//   "pipewire:NAME"       the PipeWire camera of that node name or description
//   "/dev/videoN"         that V4L2 device
// Never fails; connectDriver() tells whether the camera is usable. Keep the
// returned pointer as the owner: `parent` only ties the object to a thread
// and must outlive it.
std::unique_ptr<CameraSource> makeCameraSource(const QString &source, QObject *parent = nullptr);
