// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/cameracapture.h"

#include "picture/atomicfile.h"
#include "picture/bitmapfile.h"
#include "picture/jpeg.h"
#include "picture/picturefigures.h"
#include "platform/errors.h"
#include "desktop/scratchfolder.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <functional>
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

// The camera threads started and not joined yet; null once the event loop
// has deleted one that ended. On the owners' thread only.
std::vector<QPointer<QThread>> g_threads;

// Joins and deletes those that end by `deadline`; true when none is left.
bool joinThreads(QDeadlineTimer deadline)
{
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        if (!*it || (*it)->wait(deadline)) {
            delete it->data();
            it = g_threads.erase(it);
        } else {
            ++it;
        }
    }
    return g_threads.empty();
}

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
    bool settlePosted = false; // a settle is on its way to the thread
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
        QImage frame;
        qint64 cpuNs = 0;     // spent taking it
    };

    // `room` runs on the encoder's thread when a picture is done and another
    // may be taken.
    Encoder(std::shared_ptr<Shared> shared, std::function<void()> room)
        : m_shared(std::move(shared)), m_room(std::move(room))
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
            ++m_inFlight;
        }
        m_wake.notify_one();
    }

    // One picture being made and the next waiting: a frame taken now would
    // only wait behind them and reach the peer late.
    bool full()
    {
        const std::lock_guard lock(m_mutex);
        return m_inFlight >= kAhead;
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
            if (m_inFlight-- == kAhead)
                m_room();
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
    // "Temp.bmp" now holds; one that can't be written there is read back, and
    // the tick fails as with a missing file (the frame before is gone by
    // then, so it is never sent twice). Both files are in the program's own
    // folder; the errors name them as they always have.
    static QByteArray encode(QImage frame)
    {
        const QString framePath = ScratchFolder::filePath(kFrameFile);
        const QString picturePath = ScratchFolder::filePath(kPictureFile);
        // Both working files are removed before they are written again: when
        // a rename replaces a file, ext4 writes the new one out to disk at
        // once, which stalls every picture on a busy disk.
        if (!framePath.isEmpty())
            QFile::remove(framePath);
        if (!writeBitmapFile(frame, framePath))
            frame = readBitmapFile(framePath, kFrameFile);
        QByteArray picture = encodeJpeg(frame);
        if (!picturePath.isEmpty())
            QFile::remove(picturePath);
        if (picture.isEmpty() || !replaceFile(picturePath, picture))
            throw TamsiError(QStringLiteral("Cannot create file %1").arg(kPictureFile));
        return picture;
    }

    static constexpr int kAhead = 2;

    std::shared_ptr<Shared> m_shared;
    std::function<void()> m_room;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs; // guarded by m_mutex
    int m_inFlight = 0;      // guarded by m_mutex: submitted and not told yet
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
        m_encoder = std::make_unique<Encoder>(m_shared, [this] {
            QMetaObject::invokeMethod(this, &Worker::makePicture, Qt::QueuedConnection);
        });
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
            m_shared->settlePosted = false;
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

    // Takes a frame for each picture asked for; the encoder does the rest.
    // A frame goes into one picture only: a request that finds none newer
    // than the last one taken waits for the next, which the camera hands
    // over as soon as it has it (publishPreview), or for the camera's loss,
    // which answers it with nothing to send. While the encoder is full the
    // request waits for it (the encoder calls again), and then takes the
    // newest frame.
    void makePicture()
    {
        m_waitingForFrame = false;
        for (;;) {
            quint64 turn = 0;
            {
                const std::lock_guard lock(m_shared->mutex);
                if (m_shared->picturesWanted <= 0)
                    return;
                turn = m_shared->pictureTurn;
            }
            if (!m_camera || m_encoder->full())
                return;
            const qint64 started = PictureFigures::threadCpuNs();
            QImage frame = m_camera->grabFrame();
            publishStatus();
            if (frame.isNull() && m_camera->isConnected()) {
                m_waitingForFrame = true;
                m_camera->watchForFrame();
                return;
            }
            {
                const std::lock_guard lock(m_shared->mutex);
                if (m_shared->picturesWanted <= 0) // closed meanwhile
                    return;
                --m_shared->picturesWanted;
            }
            Encoder::Job job;
            job.turn = turn;
            // A camera that is gone, or not open, has no frame to send; an
            // older one would reach the peer as if it were live.
            job.nothing = frame.isNull();
            job.frame = std::move(frame);
            job.cpuNs = PictureFigures::threadCpuNs() - started;
            m_encoder->submit(std::move(job));
        }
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
        m_waitingForFrame = false;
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
        if (m_waitingForFrame)
            QMetaObject::invokeMethod(this, &Worker::makePicture, Qt::QueuedConnection);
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
        if (m_waitingForFrame) { // not from inside makePicture's own grab
            m_waitingForFrame = false;
            QMetaObject::invokeMethod(this, &Worker::makePicture, Qt::QueuedConnection);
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
            status.device = m_camera->device();
            status.frameTimeNs = m_camera->frameTimeNs();
            status.frameSequence = m_camera->frameSequence();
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
    bool m_waitingForFrame = false; // a picture asked for waits for a frame not yet taken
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
    // Both go once the thread has ended, whenever that is, or the thread
    // when it is joined.
    connect(thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    joinThreads(QDeadlineTimer(0)); // forgets those of earlier owners that have ended
    g_threads.emplace_back(thread);
    thread->start();

    m_openLimit = new QTimer(this);
    m_openLimit->setSingleShot(true);
    m_openLimit->setInterval(kOpenLimitMs);
    connect(m_openLimit, &QTimer::timeout, this, &CameraCapture::giveUpOpen);
    connect(this, &CameraCapture::opened, m_openLimit, &QTimer::stop);
    connect(this, &CameraCapture::openFailed, m_openLimit, &QTimer::stop);
    connect(this, &CameraCapture::lost, m_openLimit, &QTimer::stop);
}

bool CameraCapture::waitForThreads(int ms)
{
    return joinThreads(QDeadlineTimer(ms));
}

// The device holds the thread in its open, or in a call before it: told as
// a camera that stopped answering, and let go of when it ever answers. The
// next open asks again.
void CameraCapture::giveUpOpen()
{
    if (!m_wanted)
        return;
    close();
    emit lost();
}

void CameraCapture::postSettle()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        // One at a time: a thread held by its device would gather them.
        if (std::exchange(m_shared->settlePosted, true))
            return;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::settle, Qt::QueuedConnection);
}

CameraCapture::~CameraCapture()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr;
        m_shared->quitting = true;
    }
    postSettle();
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
    m_openLimit->start();
    postSettle();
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
    m_openLimit->stop();
    postSettle();
}

void CameraCapture::setPreviewSize(QSize size)
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->previewSize = size;
}

bool CameraCapture::requestPicture()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->picturesWanted >= kPicturesWaiting)
            return false;
        ++m_shared->picturesWanted;
        m_shared->pictureTurn = m_turn;
    }
    QMetaObject::invokeMethod(m_worker, &Worker::makePicture, Qt::QueuedConnection);
    return true;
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
