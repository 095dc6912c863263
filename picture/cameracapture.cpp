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

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The calling thread runs below the interface thread: when the processor is
// short, frames wait rather than the windows and the control messages.
void belowInterface()
{
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 5);
}
const QString kFrameFile = QStringLiteral("Temp.bmp");
const QString kPictureFile = QStringLiteral("Temp.jpg");

// The camera threads that have not let their device go yet.
std::mutex g_threadsMutex;
std::condition_variable g_threadsEnded;
int g_threadsRunning = 0;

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
    int picturesWanted = 0;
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

// Writes the frames taken into "Temp.bmp", encodes them and writes the JPEG
// into "Temp.jpg", on a thread of its own: the camera's thread goes on
// converting the next frame meanwhile, so at full size the two halves of a
// picture's work run side by side.
class Encoder {
public:
    struct Job {
        quint64 turn = 0;
        bool nothing = false; // no frame to send: told as an empty picture
        QImage frame;         // null: the frame "Temp.bmp" holds is sent again
        qint64 cpuNs = 0;     // spent taking it
    };

    explicit Encoder(std::shared_ptr<Shared> shared) : m_shared(std::move(shared))
    {
        m_thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "camera encoder");
            belowInterface();
            work();
        });
    }

    // On the camera's thread, as it ends: waits for the picture being written.
    ~Encoder()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void submit(Job job)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            const Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            CameraCapture::Picture picture = make(job);
            m_shared->tell([turn = job.turn, picture = std::move(picture)](CameraCapture *owner) {
                if (owner->m_wanted && owner->m_turn == turn)
                    emit owner->pictureDone(picture);
            });
            lock.lock();
        }
    }

    static CameraCapture::Picture make(const Job &job)
    {
        CameraCapture::Picture picture;
        if (job.nothing)
            return picture;
        const qint64 started = PictureFigures::threadCpuNs();
        try {
            picture.jpeg = encode(job.frame);
        } catch (const TamsiError &error) {
            picture.error = error.text();
        }
        picture.cpuNs = job.cpuNs + PictureFigures::threadCpuNs() - started;
        return picture;
    }

    // The frame just taken is encoded as the camera gave it, the same pixels
    // "Temp.bmp" now holds: a copy sharing this folder may already have put
    // its own frame there. Without a frame the file is all there is, and the
    // frame it holds is sent again.
    static QByteArray encode(QImage frame)
    {
        // Both working files are removed before they are written again: when
        // a rename replaces a file, ext4 writes the new one out to disk at
        // once, which stalls every picture on a busy disk.
        if (!frame.isNull()) {
            QFile::remove(kFrameFile);
            if (!writeBitmapFile(frame, kFrameFile))
                frame = QImage();
        }
        if (frame.isNull())
            frame = readBitmapFile(kFrameFile);
        QByteArray picture = encodeJpeg(frame);
        QFile::remove(kPictureFile);
        if (picture.isEmpty() || !replaceFile(kPictureFile, picture))
            throw TamsiError(QStringLiteral("Cannot create file %1").arg(kPictureFile));
        return picture;
    }

    std::shared_ptr<Shared> m_shared;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs; // guarded by m_mutex; as many as the owner asks ahead
    bool m_stopping = false; // guarded by m_mutex
    std::thread m_thread;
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
        belowInterface();
        m_camera = makeCameraSource(m_source);
        m_encoder = std::make_unique<Encoder>(m_shared);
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
            m_encoder.reset();
            {
                const std::lock_guard lock(g_threadsMutex);
                --g_threadsRunning;
            }
            g_threadsEnded.notify_all();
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

    // Takes the newest frame for the tick's picture; the encoder does the rest.
    void makePicture()
    {
        Encoder::Job job;
        {
            const std::lock_guard lock(m_shared->mutex);
            if (m_shared->picturesWanted <= 0)
                return;
            --m_shared->picturesWanted;
            job.turn = m_shared->pictureTurn;
        }
        if (!m_camera)
            return;
        const qint64 started = PictureFigures::threadCpuNs();
        job.frame = m_camera->grabFrame();
        publishStatus();
        // A camera that is gone has no frame to send again, and one that has
        // just started has none yet: "Temp.bmp" may hold a frame of another
        // time, which would reach the peer as if it were live.
        job.nothing = m_camera->trouble() == CameraSource::Trouble::Lost
            || (m_camera->isConnected() && job.frame.isNull());
        job.cpuNs = PictureFigures::threadCpuNs() - started;
        m_encoder->submit(std::move(job));
    }

private:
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
    std::unique_ptr<Encoder> m_encoder;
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
    {
        const std::lock_guard lock(g_threadsMutex);
        ++g_threadsRunning;
    }
    thread->start();
}

bool CameraCapture::waitForThreads(int ms)
{
    std::unique_lock lock(g_threadsMutex);
    return g_threadsEnded.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_threadsRunning == 0; });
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
        // A frame published after the last close was never announced.
        m_shared->preview = QImage();
        m_shared->previewPending = false;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::settle, Qt::QueuedConnection);
}

void CameraCapture::close()
{
    m_wanted = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->wanted = false;
        m_shared->picturesWanted = 0;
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
        ++m_shared->picturesWanted;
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
