// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/filesave.h"

#include "platform/cp950.h"
#include "platform/systemerror.h"

#include <QBuffer>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <unistd.h>

namespace {

constexpr qint64 kCopyChunk = 1 << 20;
constexpr int kNameAttempts = 100;

std::atomic_bool g_copyAlways{false};

QString uniqueName(const QDir &dir)
{
    const quint64 r = QRandomGenerator::global()->generate64();
    return dir.filePath(QStringLiteral(".tamsi-%1.part").arg(r, 16, 16, QLatin1Char('0')));
}

FileSave::Result failed(QByteArrayView name, int error)
{
    return {FileSave::Status::Failed, FileSave::failureText(name, error), error};
}

int lastError()
{
    return errno ? errno : EIO;
}

} // namespace

TempFile::TempFile(const QDir &dir, QObject *parent) : QFile(parent)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString candidate = uniqueName(dir);
        setFileName(candidate);
        errno = 0;
        // NewOnly: never an existing file or a link. Unbuffered: the data comes
        // and goes in large blocks.
        if (open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_path = candidate;
            return;
        }
        m_error = errno ? errno : EIO;
        if (!QFileInfo::exists(candidate))
            return;
    }
}

TempFile::~TempFile()
{
    close();
    if (!m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
}

bool TempFile::moveTo(const QString &target)
{
    if (m_path.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    m_path.clear();
    return true;
}

std::unique_ptr<TempFile> TempFile::handOver()
{
    if (m_path.isEmpty())
        return nullptr;
    std::unique_ptr<TempFile> taker(new TempFile);
    taker->setFileName(m_path);
    if (!taker->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return nullptr;
    taker->m_path = std::exchange(m_path, QString());
    return taker;
}

void TempFile::removeInBackground()
{
    close();
    if (m_path.isEmpty())
        return;
    QThreadPool::globalInstance()->start([path = QFile::encodeName(std::exchange(m_path, QString()))] {
        ::unlink(path.constData());
    });
}

namespace FileSave {

void setCopyAlways(bool always)
{
    g_copyAlways = always;
}

QString failureText(QByteArrayView name, int error)
{
    return QStringLiteral("檔案 %1 無法儲存：%2").arg(cp950::toUnicode(name), systemReason(error));
}

int checkName(const QDir &dir, QByteArrayView name)
{
    if (name.isEmpty())
        return 0;
    // A leading "." also keeps out the folder names "." and ".." and the
    // hidden start-up files of a home folder (.bashrc, .profile).
    if (name.startsWith('.') || name.contains('/') || name.contains('\0'))
        return EINVAL;
    if (QFileInfo(dir.filePath(cp950::toUnicode(name))).isDir())
        return EISDIR;
    return 0;
}

Result save(const QDir &dir, QByteArrayView name, QIODevice *data, const std::atomic_bool *cancelled)
{
    if (name.isEmpty())
        return {Status::NoName, {}};
    if (const int refusal = checkName(dir, name); refusal != 0)
        return failed(name, refusal);
    if (!data)
        return failed(name, EIO);

    const QString target = dir.filePath(cp950::toUnicode(name));

    if (auto *spool = qobject_cast<TempFile *>(data); spool && !spool->path().isEmpty() && !g_copyAlways) {
        errno = 0;
        if (spool->moveTo(target))
            return {Status::Saved, {}};
        if (errno != EXDEV)
            return failed(name, lastError());
    }

    TempFile out(dir);
    if (!out.isOpen())
        return failed(name, out.error());
    if (!data->isSequential() && !data->seek(0))
        return failed(name, EIO);
    const std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    qint64 total = 0;
    for (;;) {
        if (cancelled && *cancelled)
            return failed(name, ECANCELED);
        const qint64 n = data->read(buffer.get(), kCopyChunk);
        if (n < 0)
            return failed(name, EIO);
        if (n == 0)
            break;
        errno = 0;
        if (out.write(buffer.get(), n) != n)
            return failed(name, lastError());
        total += n;
    }
    if (!data->isSequential() && total != data->size())
        return failed(name, EIO);
    errno = 0;
    if (!out.flush())
        return failed(name, lastError());
    errno = 0;
    if (!out.moveTo(target))
        return failed(name, lastError());
    return {Status::Saved, {}};
}

Result save(QByteArrayView name, QIODevice *data)
{
    return save(QDir::current(), name, data);
}

} // namespace FileSave

struct FileSaver::Job {
    QDir dir;
    QByteArray name;
    std::unique_ptr<QIODevice> data;
    Done done;
    FileSave::Result result;
};

FileSaver::FileSaver(QObject *parent) : QObject(parent) {}

FileSaver::~FileSaver()
{
    m_cancelled = true;
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void FileSaver::save(QByteArrayView name, QIODevice *data, Done done)
{
    auto job = std::make_unique<Job>();
    job->dir = QDir::current();
    job->name = name.toByteArray();
    job->done = std::move(done);
    if (auto *spool = qobject_cast<TempFile *>(data); spool && !spool->path().isEmpty()) {
        job->data = spool->handOver(); // null: the save fails
    } else if (data) {
        // Small: the receiver keeps larger data in a TempFile.
        auto bytes = std::make_unique<QBuffer>();
        if (!data->isSequential())
            data->seek(0);
        bytes->setData(data->readAll());
        bytes->open(QIODevice::ReadOnly);
        job->data = std::move(bytes);
    }
    m_jobs.push_back(std::move(job));
    if (!m_thread)
        startNext();
}

void FileSaver::startNext()
{
    if (m_jobs.empty())
        return;
    Job *job = m_jobs.front().get();
    m_thread = QThread::create([job, this] {
        job->result = FileSave::save(job->dir, job->name, job->data.get(), &m_cancelled);
        job->data.reset(); // a spool not moved into place goes here, not on the interface thread
    });
    if (job->data)
        job->data->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, this, &FileSaver::finished);
    m_thread->start();
}

void FileSaver::finished()
{
    m_thread->wait();
    delete std::exchange(m_thread, nullptr);
    const std::unique_ptr<Job> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // The next one starts before `done` is told.
    startNext();
    if (job->done)
        job->done(job->result);
}
