// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/v4l2camera.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kPreviewIntervalMs = 33;
constexpr unsigned kBufferCount = 4;
constexpr quint32 kWantedWidth = 640;
constexpr quint32 kWantedHeight = 480;
constexpr quint32 kMaxSide = 8192;
// The camera paces it believes: 1000 to 1 frames a second.
constexpr qint64 kShortestFrameNs = 1000000;
constexpr qint64 kLongestFrameNs = 1000000000;
// How often the watch looks once the frame is due, for half a frame interval.
constexpr int kWatchStepMs = 2;
// Not a capture device: told apart from the errors of the calls.
constexpr int kNotACamera = ENOTTY;

int retryIoctl(int fd, unsigned long request, void *argument)
{
    int result = 0;
    do
        result = v4l2_ioctl(fd, request, argument);
    while (result == -1 && errno == EINTR);
    return result;
}

// The error of the call that just failed; never 0, so that it reads as a failure.
int lastError()
{
    return errno != 0 ? errno : EIO;
}

// What a device that has been unplugged, or has broken down, answers.
bool isGone(int error)
{
    return error == ENODEV || error == ENXIO || error == EIO;
}

} // namespace

V4l2Camera::V4l2Camera(QString devicePath, QObject *parent)
    : CameraSource(parent), m_named(std::move(devicePath)), m_path(m_named)
{
    m_timer.setInterval(kPreviewIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &V4l2Camera::onTick);
    m_watch.setSingleShot(true);
    m_watch.setTimerType(Qt::PreciseTimer);
    connect(&m_watch, &QTimer::timeout, this, &V4l2Camera::onWatch);
}

V4l2Camera::~V4l2Camera()
{
    release();
}

bool V4l2Camera::connectDriver()
{
    if (m_fd >= 0)
        return true;
    QStringList paths{m_named};
    if (m_named.isEmpty()) {
        paths.clear();
        for (int node = 0; node < kNodesTried; ++node)
            paths.append(QStringLiteral("/dev/video%1").arg(node));
    }
    // A camera in use by another program, or one this user may not open, is
    // passed over for a free one, but is what the user hears about when there
    // is none.
    bool busy = false;
    bool denied = false;
    for (const QString &path : std::as_const(paths)) {
        const int error = connectTo(path);
        if (error == 0) {
            m_path = path;
            setTrouble(Trouble::None);
            m_frame = QImage();
            m_frameIntervalNs = 0;
            m_fetchNs = 0;
            m_sinceFrame.start();
            m_timer.start();
            return true;
        }
        busy = busy || error == EBUSY;
        denied = denied || error == EACCES || error == EPERM;
    }
    setTrouble(busy ? Trouble::Busy : denied ? Trouble::Denied : Trouble::NotFound);
    return false;
}

QSize V4l2Camera::frameSize() const
{
    return m_size;
}

// No waiting for a camera that has just started and has no frame yet, or
// none since the last taken: that would hold the thread; the caller gets no
// frame this time.
QImage V4l2Camera::grabFrame()
{
    if (m_fd < 0)
        return {};
    const Fetch got = fetchFrame();
    if (got == Fetch::Gone || (got == Fetch::None && m_sinceFrame.elapsed() > kSilenceLimitMs)) {
        lose();
        return {};
    }
    if (got == Fetch::Frame)
        emit frameReady(m_frame);
    if (m_frameTaken || m_frame.isNull())
        return {};
    m_frameTaken = true;
    return m_frame;
}

QImage V4l2Camera::currentFrame() const
{
    return m_frame;
}

void V4l2Camera::release()
{
    m_timer.stop();
    m_watch.stop();
    closeDevice();
}

bool V4l2Camera::isConnected() const
{
    return m_fd >= 0;
}

void V4l2Camera::lose()
{
    release();
    reportLost();
}

int V4l2Camera::connectTo(const QString &path)
{
    int error = openDevice(path);
    if (error == 0)
        error = setFormat();
    if (error == 0)
        error = startStreaming();
    if (error != 0)
        closeDevice();
    return error;
}

int V4l2Camera::openDevice(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    // Ask the device before libv4l2 does: it complains on stderr about
    // anything that is not a V4L2 device. A node of a device with several
    // says in device_caps what it can do itself.
    v4l2_capability capability{};
    int result = 0;
    do
        result = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
    while (result == -1 && errno == EINTR);
    const quint32 caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                          : capability.capabilities;
    const bool canCapture = result == 0 && (caps & V4L2_CAP_VIDEO_CAPTURE)
        && (caps & (V4L2_CAP_STREAMING | V4L2_CAP_READWRITE));
    const int error = result != 0 && errno == EBUSY ? EBUSY : kNotACamera;
    if (!canCapture) {
        ::close(fd);
        return error;
    }
    if (v4l2_fd_open(fd, 0) < 0) {
        const int openError = lastError();
        ::close(fd);
        return openError;
    }
    m_fd = fd;
    return 0;
}

int V4l2Camera::setFormat()
{
    // libv4l2 converts to RGB24 from whatever the device delivers.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = kWantedWidth;
    format.fmt.pix.height = kWantedHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (retryIoctl(m_fd, VIDIOC_S_FMT, &format) < 0)
        return lastError();
    const quint32 width = format.fmt.pix.width;
    const quint32 height = format.fmt.pix.height;
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_RGB24 || width == 0 || height == 0 || width > kMaxSide
        || height > kMaxSide)
        return kNotACamera;
    m_size = QSize(int(width), int(height));
    m_bytesPerLine = std::max<std::size_t>(format.fmt.pix.bytesperline, std::size_t(width) * 3);
    m_imageSize = m_bytesPerLine * (height - 1) + std::size_t(width) * 3;
    return 0;
}

int V4l2Camera::startStreaming()
{
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (retryIoctl(m_fd, VIDIOC_REQBUFS, &request) == 0 && request.count > 0) {
        for (quint32 index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            if (retryIoctl(m_fd, VIDIOC_QUERYBUF, &buffer) < 0)
                return lastError();
            void *start = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                                    buffer.m.offset);
            if (start == MAP_FAILED)
                return lastError();
            m_buffers.push_back({start, buffer.length});
            if (retryIoctl(m_fd, VIDIOC_QBUF, &buffer) < 0)
                return lastError();
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (retryIoctl(m_fd, VIDIOC_STREAMON, &type) < 0)
            return lastError();
        m_streaming = true;
        return 0;
    }
    // Buffers held by another program: the device is in use.
    if (errno == EBUSY)
        return EBUSY;
    // No streaming: libv4l2 reads whole frames, emulating read() if needed.
    m_readBuffer.resize(std::max(m_imageSize, m_bytesPerLine * std::size_t(m_size.height())));
    return 0;
}

void V4l2Camera::closeDevice()
{
    if (m_fd < 0)
        return;
    if (m_streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        retryIoctl(m_fd, VIDIOC_STREAMOFF, &type);
        m_streaming = false;
    }
    for (const MappedBuffer &buffer : m_buffers)
        v4l2_munmap(buffer.start, buffer.length);
    m_buffers.clear();
    m_readBuffer = {};
    v4l2_close(m_fd);
    m_fd = -1;
}

V4l2Camera::Fetch V4l2Camera::fetchFrame()
{
    if (m_fd < 0)
        return Fetch::None;
    QElapsedTimer took;
    took.start();
    const Fetch got = m_streaming ? fetchStreamed() : fetchRead();
    if (got == Fetch::Frame) {
        m_watch.stop(); // it was waited for
        const qint64 ns = took.nsecsElapsed();
        m_fetchNs = m_fetchNs > 0 ? (3 * m_fetchNs + ns) / 4 : ns;
    }
    return got;
}

V4l2Camera::Fetch V4l2Camera::fetchStreamed()
{
    // Drain what is queued and keep only the newest frame.
    v4l2_buffer newest{};
    bool haveNewest = false;
    int error = 0;
    for (std::size_t tries = 0; tries < 2 * m_buffers.size(); ++tries) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (retryIoctl(m_fd, VIDIOC_DQBUF, &buffer) < 0) {
            error = errno;
            break;
        }
        if (buffer.index >= m_buffers.size())
            continue;
        if (haveNewest)
            retryIoctl(m_fd, VIDIOC_QBUF, &newest);
        newest = buffer;
        haveNewest = true;
    }
    if (!haveNewest)
        return isGone(error) ? Fetch::Gone : Fetch::None;
    m_sinceFrame.restart();
    const MappedBuffer &mapped = m_buffers[newest.index];
    const std::size_t used = newest.bytesused > 0 ? std::min<std::size_t>(newest.bytesused, mapped.length)
                                                  : mapped.length;
    const bool kept = !(newest.flags & V4L2_BUF_FLAG_ERROR)
        && keepFrame(static_cast<const unsigned char *>(mapped.start), used);
    if (kept) {
        const qint64 timeNs = qint64(newest.timestamp.tv_sec) * 1000000000 + qint64(newest.timestamp.tv_usec) * 1000;
        // The camera's pace, from two frames by its own clock; frames it
        // dropped between them are counted by their sequence numbers.
        const bool monotonic = (newest.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        const quint32 frames = newest.sequence - m_frameSequence;
        if (monotonic && m_frameTimeNs > 0 && timeNs > m_frameTimeNs && frames > 0 && frames < 1000) {
            const qint64 interval = (timeNs - m_frameTimeNs) / frames;
            m_frameIntervalNs = interval >= kShortestFrameNs && interval <= kLongestFrameNs ? interval : 0;
        } else if (!monotonic) {
            m_frameIntervalNs = 0;
        }
        m_frameTimeNs = timeNs;
        m_frameSequence = newest.sequence;
    }
    retryIoctl(m_fd, VIDIOC_QBUF, &newest);
    return kept ? Fetch::Frame : Fetch::None;
}

V4l2Camera::Fetch V4l2Camera::fetchRead()
{
    std::size_t lastSize = 0;
    int error = 0;
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t got = v4l2_read(m_fd, m_readBuffer.data(), m_readBuffer.size());
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        lastSize = std::size_t(got);
    }
    if (lastSize == 0)
        return isGone(error) ? Fetch::Gone : Fetch::None;
    m_sinceFrame.restart();
    return keepFrame(m_readBuffer.data(), lastSize) ? Fetch::Frame : Fetch::None;
}

bool V4l2Camera::keepFrame(const unsigned char *data, std::size_t size)
{
    if (size < m_imageSize)
        return false;
    QImage frame(m_size, QImage::Format_RGB888);
    if (frame.isNull())
        return false;
    const auto rowBytes = std::size_t(m_size.width()) * 3;
    for (int y = 0; y < m_size.height(); ++y)
        std::memcpy(frame.scanLine(y), data + std::size_t(y) * m_bytesPerLine, rowBytes);
    m_frame = frame;
    m_frameTaken = false;
    return true;
}

// Not when taking a frame costs half a frame interval or more (a large
// MJPEG frame, a busy machine): taking each one as it comes would leave the
// thread no time for the pictures, while the preview tick, coming later,
// skips the frames in between.
void V4l2Camera::watchForFrame()
{
    if (m_fd < 0 || m_watch.isActive() || (m_frameIntervalNs > 0 && 2 * m_fetchNs >= m_frameIntervalNs))
        return;
    m_watch.start(watchDelayMs());
}

int V4l2Camera::watchDelayMs() const
{
    if (m_frameIntervalNs <= 0 || m_frameTimeNs <= 0)
        return kPreviewIntervalMs;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 nowNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    const qint64 dueNs = m_frameTimeNs + m_frameIntervalNs;
    if (nowNs < dueNs) // a little after it is due: a driver hands it out once it is whole
        return int((dueNs - nowNs) / 1000000) + 1;
    // Due and not there yet: the camera is a little late, or dropped it;
    // then the one after is waited for.
    if (nowNs - dueNs < m_frameIntervalNs / 2)
        return kWatchStepMs;
    const qint64 sinceNs = (nowNs - m_frameTimeNs) % m_frameIntervalNs;
    return int((m_frameIntervalNs - sinceNs) / 1000000) + 1;
}

void V4l2Camera::onWatch()
{
    const Fetch got = fetchFrame();
    if (got == Fetch::Frame)
        emit frameReady(m_frame);
    else if (got == Fetch::Gone || m_sinceFrame.elapsed() > kSilenceLimitMs)
        lose();
    else
        m_watch.start(watchDelayMs());
}

void V4l2Camera::onTick()
{
    const Fetch got = fetchFrame();
    if (got == Fetch::Frame)
        emit frameReady(m_frame);
    else if (got == Fetch::Gone || m_sinceFrame.elapsed() > kSilenceLimitMs)
        lose();
}
