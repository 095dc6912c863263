// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/cameracapture.h"

#include "picture/atomicfile.h"
#include "picture/bitmapfile.h"
#include "picture/jpeg.h"
#include "picture/picturefigures.h"
#include "picture/v4l2camera.h"
#include "platform/errors.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <mutex>
#include <vector>

namespace {
const QString kFrameFile = QStringLiteral("Temp.bmp");
const QString kPictureFile = QStringLiteral("Temp.jpg");

// `frame` at `size`, nearest pixel, in the format the screen takes: a
// fraction of what smooth scaling costs, at every frame, and of exact size,
// which QImage::scaled's fast path is not.
QImage previewOf(const QImage &frame, QSize size)
{
    if (size == frame.size() || !size.isValid() || size.isEmpty())
        return frame.convertToFormat(QImage::Format_RGB32);
    const QImage source = frame.format() == QImage::Format_RGB888 ? frame : frame.convertToFormat(QImage::Format_RGB32);
    QImage shown(size, QImage::Format_RGB32);
    if (shown.isNull() || source.isNull())
        return {};
    std::vector<int> columns(std::size_t(size.width()));
    for (int x = 0; x < size.width(); ++x)
        columns[std::size_t(x)] = int(qint64(x) * source.width() / size.width());
    const bool packed = source.format() == QImage::Format_RGB888;
    for (int y = 0; y < size.height(); ++y) {
        const uchar *from = source.constScanLine(int(qint64(y) * source.height() / size.height()));
        auto *to = reinterpret_cast<QRgb *>(shown.scanLine(y));
        if (packed) {
            for (int x = 0; x < size.width(); ++x) {
                const uchar *pixel = from + 3 * columns[std::size_t(x)];
                to[x] = qRgb(pixel[0], pixel[1], pixel[2]);
            }
        } else {
            const auto *pixels = reinterpret_cast<const QRgb *>(from);
            for (int x = 0; x < size.width(); ++x)
                to[x] = pixels[columns[std::size_t(x)]];
        }
    }
    return shown;
}
} // namespace

namespace CameraCaptureDetail {

// What the owner's thread and the camera's thread share, each under the mutex.
struct Shared {
    std::mutex mutex;
    CameraCapture *owner = nullptr; // null once the owner is gone
    bool wanted = false;
    quint64 turn = 0;
    bool quitting = false;
    QSize previewSize;
    bool pictureWanted = false;
    quint64 pictureTurn = 0;
    QImage preview;
    bool previewPending = false;
    CameraCapture::Status status;

    // Runs `what` on the owner's thread, unless the owner is gone by then.
    // Posted under the mutex, so the owner can't be destroyed meanwhile.
    template <typename What>
    void tell(What what)
    {
        const std::lock_guard lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(owner, [owner = owner, what = std::move(what)] { what(owner); },
                                      Qt::QueuedConnection);
    }
};

// Lives on the camera's thread and owns the camera there.
class Worker : public QObject {
public:
    Worker(std::shared_ptr<Shared> shared, QString source)
        : m_shared(std::move(shared)), m_source(std::move(source)), m_retry(new QTimer(this))
    {
        m_retry->setSingleShot(true);
        connect(m_retry, &QTimer::timeout, this, &Worker::settle);
    }

    // On the thread, first: the camera's timers belong to the thread that makes it.
    void start()
    {
        m_camera = makeCameraSource(m_source);
        connect(m_camera.get(), &CameraSource::frameReady, this, &Worker::publishPreview);
        connect(m_camera.get(), &CameraSource::lost, this, &Worker::cameraLost);
    }

    // Brings the device to the state last asked for.
    void settle()
    {
        bool wanted = false;
        bool quitting = false;
        quint64 turn = 0;
        {
            const std::lock_guard lock(m_shared->mutex);
            wanted = m_shared->wanted;
            quitting = m_shared->quitting;
            turn = m_shared->turn;
        }
        if (!m_camera) // already told to end
            return;
        if (quitting) {
            releaseCamera();
            m_camera.reset();
            thread()->quit();
            return;
        }
        if (!wanted) {
            releaseCamera();
            return;
        }
        if (m_camera->isConnected()) {
            if (m_answeredTurn != turn)
                tellOpened(turn);
            return;
        }
        // Failed or lost in this turn: the next open tries again.
        if (m_answeredTurn == turn)
            return;
        if (m_sinceRelease.isValid() && m_sinceRelease.elapsed() < CameraCapture::kReopenPauseMs) {
            if (!m_retry->isActive())
                m_retry->start(int(CameraCapture::kReopenPauseMs - m_sinceRelease.elapsed()));
            return;
        }

        const bool connected = m_camera->connectDriver(); // may take seconds on a USB camera
        if (!connected)
            m_sinceRelease.start(); // failed tries are paced as opens are
        publishStatus();
        {
            const std::lock_guard lock(m_shared->mutex);
            wanted = m_shared->wanted && !m_shared->quitting;
            turn = m_shared->turn;
        }
        if (!wanted) { // closed while it opened
            settle();
            return;
        }
        if (!connected) {
            m_answeredTurn = turn;
            const CameraSource::Trouble trouble = m_camera->trouble();
            m_shared->tell([turn, trouble](CameraCapture *owner) {
                if (owner->m_wanted && owner->m_turn == turn)
                    emit owner->openFailed(trouble);
            });
            return;
        }
        tellOpened(turn);
    }

    void makePicture()
    {
        quint64 turn = 0;
        {
            const std::lock_guard lock(m_shared->mutex);
            if (!m_shared->pictureWanted)
                return;
            m_shared->pictureWanted = false;
            turn = m_shared->pictureTurn;
        }
        const qint64 started = PictureFigures::threadCpuNs();
        CameraCapture::Picture picture;
        try {
            picture.jpeg = encodePicture();
        } catch (const TamsiError &error) {
            picture.error = error.text();
        }
        picture.cpuNs = PictureFigures::threadCpuNs() - started;
        m_shared->tell([turn, picture = std::move(picture)](CameraCapture *owner) {
            if (owner->m_wanted && owner->m_turn == turn)
                emit owner->pictureDone(picture);
        });
    }

private:
    // The tick's frame into "Temp.bmp", then its JPEG into "Temp.jpg"; the
    // JPEG, or nothing when there is no frame to send.
    QByteArray encodePicture()
    {
        // The frame just grabbed is encoded as the camera gave it, the same
        // pixels "Temp.bmp" now holds: a copy sharing this folder may already
        // have put its own frame there. Without a fresh grab the file is all
        // there is, and the frame it holds is sent again.
        QImage frame;
        if (m_camera) {
            // Both working files are removed before they are written again:
            // when a rename replaces a file, ext4 writes the new one out to
            // disk at once, which stalls every picture on a busy disk.
            if (!m_camera->currentFrame().isNull())
                QFile::remove(kFrameFile);
            if (m_camera->grabToFile(kFrameFile))
                frame = m_camera->currentFrame();
            publishStatus();
            // A camera that is gone has no frame to send again, and one that
            // has just started has none yet: the file may hold a frame of
            // another time, which would reach the peer as if it were live.
            if (m_camera->trouble() == CameraSource::Trouble::Lost)
                return {};
            if (m_camera->isConnected() && m_camera->currentFrame().isNull())
                return {};
        }
        if (frame.isNull())
            frame = readBitmapFile(kFrameFile);
        QByteArray picture = encodeJpeg(frame);
        QFile::remove(kPictureFile);
        if (picture.isEmpty() || !replaceFile(kPictureFile, picture))
            throw TamsiError(QStringLiteral("Cannot create file %1").arg(kPictureFile));
        return picture;
    }

    void tellOpened(quint64 turn)
    {
        m_answeredTurn = turn;
        const QSize size = m_camera->frameSize();
        m_shared->tell([turn, size](CameraCapture *owner) {
            if (owner->m_wanted && owner->m_turn == turn)
                emit owner->opened(size);
        });
    }

    void releaseCamera()
    {
        m_retry->stop();
        if (!m_camera || !m_camera->isConnected())
            return;
        m_camera->release();
        m_sinceRelease.start();
        publishStatus();
    }

    void cameraLost()
    {
        m_sinceRelease.start();
        publishStatus();
        const quint64 turn = m_answeredTurn;
        m_shared->tell([turn](CameraCapture *owner) {
            if (owner->m_wanted && owner->m_turn == turn)
                emit owner->lost();
        });
    }

    // Scaled and converted here to what the screen takes: on the owner's
    // thread both would cost a large part of every frame.
    void publishPreview(const QImage &frame)
    {
        QSize room;
        {
            const std::lock_guard lock(m_shared->mutex);
            room = m_shared->previewSize;
        }
        QImage shown = previewOf(frame, room.isEmpty() ? frame.size() : room);
        publishStatus();
        bool announce = false;
        {
            const std::lock_guard lock(m_shared->mutex);
            m_shared->preview = std::move(shown);
            announce = !m_shared->previewPending;
            m_shared->previewPending = true;
        }
        // One notice for any number of frames: the owner takes the newest.
        if (announce)
            m_shared->tell([](CameraCapture *owner) {
                if (owner->m_wanted)
                    emit owner->previewReady();
            });
    }

    void publishStatus()
    {
        CameraCapture::Status status;
        if (m_camera) {
            status.connected = m_camera->isConnected();
            status.trouble = m_camera->trouble();
            if (const auto *device = qobject_cast<const V4l2Camera *>(m_camera.get())) {
                status.device = device->devicePath();
                status.frameTimeNs = device->frameTimeNs();
                status.frameSequence = device->frameSequence();
            }
        }
        const std::lock_guard lock(m_shared->mutex);
        m_shared->status = std::move(status);
    }

    std::shared_ptr<Shared> m_shared;
    QString m_source;
    std::unique_ptr<CameraSource> m_camera;
    QTimer *m_retry;
    QElapsedTimer m_sinceRelease; // since the device was last let go of, or failed to open
    quint64 m_answeredTurn = 0;   // the turn told of its open (opened, or failed)
};

} // namespace CameraCaptureDetail

using CameraCaptureDetail::Worker;

CameraCapture::CameraCapture(const QString &source, QObject *parent)
    : QObject(parent), m_shared(std::make_shared<CameraCaptureDetail::Shared>())
{
    m_shared->owner = this;
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("camera"));
    m_worker = new Worker(m_shared, source);
    m_worker->moveToThread(thread);
    connect(thread, &QThread::started, m_worker, &Worker::start);
    // Both go once the thread has ended, whenever that is.
    connect(thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

CameraCapture::~CameraCapture()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr;
        m_shared->quitting = true;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::settle, Qt::QueuedConnection);
}

void CameraCapture::open()
{
    ++m_turn;
    m_wanted = true;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->wanted = true;
        m_shared->turn = m_turn;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::settle, Qt::QueuedConnection);
}

void CameraCapture::close()
{
    m_wanted = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->wanted = false;
        m_shared->pictureWanted = false;
        m_shared->preview = QImage();
        m_shared->previewPending = false;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::settle, Qt::QueuedConnection);
}

void CameraCapture::setPreviewSize(QSize size)
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->previewSize = size;
}

void CameraCapture::requestPicture()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->pictureWanted = true;
        m_shared->pictureTurn = m_turn;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::makePicture, Qt::QueuedConnection);
}

QImage CameraCapture::takePreview()
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->previewPending = false;
    return std::exchange(m_shared->preview, QImage());
}

CameraCapture::Status CameraCapture::status() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->status;
}
