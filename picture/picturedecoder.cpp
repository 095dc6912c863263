// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/picturedecoder.h"

#include "picture/atomicfile.h"
#include "picture/fitsize.h"
#include "picture/jpeg.h"
#include "picture/picturefigures.h"

#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr int kNiceness = 5;
} // namespace

PictureDecoder::PictureDecoder(QObject *parent)
    : QObject(parent)
{
    m_thread = std::thread([this] { work(); });
}

PictureDecoder::~PictureDecoder()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_waiting.reset();
    }
    m_wake.notify_one();
    m_thread.join();
}

void PictureDecoder::submit(QByteArray data, QString path, QSize room)
{
    bool replaced = false;
    {
        const std::lock_guard lock(m_mutex);
        replaced = m_waiting.has_value();
        m_waiting = Job{std::move(data), std::move(path), room};
    }
    m_wake.notify_one();
    if (replaced)
        ++m_dropped;
    else
        ++m_unfinished;
}

void PictureDecoder::work()
{
    // Below the interface thread: when the processor is short, pictures wait
    // rather than clicks.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), kNiceness);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_waiting; });
        if (m_stopping)
            return;
        const Job job = std::move(*m_waiting);
        m_waiting.reset();
        lock.unlock();
        Result result = handle(job);
        // Dropped unrun when this object is gone first.
        QMetaObject::invokeMethod(this, [this, result = std::move(result)] {
            --m_unfinished;
            emit finished(result);
        }, Qt::QueuedConnection);
        lock.lock();
    }
}

PictureDecoder::Result PictureDecoder::handle(const Job &job)
{
    const qint64 started = PictureFigures::threadCpuNs();
    Result result;
    // Removed first: a rename that replaces a file makes ext4 write the new
    // one to disk at once, which stalls every picture on a busy disk.
    QFile::remove(job.path);
    result.stored = replaceFile(job.path, job.data);
    result.empty = job.data.isEmpty();
    if (result.stored && !result.empty) {
        // Decoded from the bytes just stored: another copy in the same folder
        // may replace the file at any moment. Scaled and converted here to
        // the format the screen takes: both cost the interface a long pause
        // on a large picture.
        QImage picture = decodeJpeg(job.data, job.room);
        if (const QSize shown = fittedSize(picture.size(), job.room); !picture.isNull() && shown != picture.size())
            picture = picture.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!picture.isNull())
            result.image = std::move(picture).convertToFormat(QImage::Format_RGB32);
    }
    result.cpuNs = PictureFigures::threadCpuNs() - started;
    return result;
}
