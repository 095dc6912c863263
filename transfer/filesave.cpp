// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/filesave.h"

#include "platform/cp950.h"
#include "desktop/systemerror.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QIODevice>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Puts data on disk in two stages: a TempFile first holds the bytes out of sight, then placeAs
// gives it a name through a link or rename that fails when the name is taken. FileSave::save
// checks the name, tries to place a TempFile as it stands, and copies into a new one in the target
// folder only when the two lie on different file systems. FileSaver queues such saves, runs the
// front one on a worker thread, and reports back on its own thread. Failures travel as errno
// values, so errno is read before another call can change it.
constexpr qint64 kCopyChunk = 1 << 20;
constexpr int kNameAttempts = 100;
constexpr int kMaxNumber = 9999;
constexpr long kFatMagic = 0x4d44;         // MSDOS_SUPER_MAGIC: vfat and msdos
constexpr long kExfatMagic = 0x2011BAB0;   // EXFAT_SUPER_MAGIC

std::atomic_bool g_copyAlways{false};
std::atomic_bool g_namelessAllowed{true};
std::atomic_bool g_threadsFail{false};
TempFile::BeforeLock g_beforeLock;

QByteArray partName()
{
    // Padded to 16 lowercase hex digits, so 0xab gives ".tamsi-00000000000000ab.part". isPartName
    // must accept exactly this form, or sweep would pass over leftovers.
    const quint64 r = QRandomGenerator::global()->generate64();
    return QStringLiteral(".tamsi-%1.part").arg(r, 16, 16, QLatin1Char('0')).toLatin1();
}

bool isPartName(const char *name)
{
    const QByteArrayView n(name);
    // Prefix, digits and suffix make 7 + 16 + 5 = 28 bytes. The test is strict because sweep
    // deletes what passes it.
    if (n.size() != 7 + 16 + 5 || !n.startsWith(".tamsi-") || !n.endsWith(".part"))
        return false;
    for (const char c : n.sliced(7, 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool sameFile(int fd, int folder, const char *name)
{
    // Device and inode together identify a file. A symbolic link is compared as itself, not as its
    // target, and a name that is gone counts as different.
    struct stat byFd {}, byName {};
    return ::fstat(fd, &byFd) == 0 && ::fstatat(folder, name, &byName, AT_SYMLINK_NOFOLLOW) == 0
        && byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
}

int openFolder(const QDir &dir)
{
    return ::open(QFile::encodeName(dir.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

qint64 nameMaxOf(int folder)
{
    // fpathconf gives -1 both on error and when there is no fixed limit; 255 is used for either.
    const long max = ::fpathconf(folder, _PC_NAME_MAX);
    return max > 0 ? max : 255;
}

FileSave::Result failed(QByteArrayView name, int error)
{
    return {FileSave::Status::Failed, FileSave::failureText(name, error), error, {}};
}

int lastError()
{
    // A failure that left errno at 0 becomes EIO, since 0 would read as no error.
    return errno ? errno : EIO;
}

} // namespace

TempFile::TempFile(const QDir &dir, QObject *parent) : QFile(parent)
{
    m_folder.reset(openFolder(dir));
    if (!m_folder) {
        m_error = lastError();
        return;
    }
    create();
}

TempFile::TempFile(int folder, QObject *parent) : QFile(parent)
{
    m_folder.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!m_folder) {
        m_error = lastError();
        return;
    }
    create();
}

void TempFile::create()
{
    if (g_namelessAllowed) {
        // O_TMPFILE without O_EXCL leaves the file linkable later, which tryPlace depends on. Only
        // the two errors that mean "not supported here" lead on to a named part file; others, such
        // as a full disk or a denied folder, end the creation.
        m_file.reset(::openat(m_folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (!m_file && errno != EOPNOTSUPP && errno != EISDIR) {
            m_error = lastError();
            return;
        }
    }
    // Skipped altogether when the nameless file was made. Otherwise each round tries a fresh
    // random name, and a round that loses its name to another process simply moves on.
    for (int attempt = 0; !m_file && attempt < kNameAttempts; ++attempt) {
        const QByteArray name = partName();
        // O_EXCL: never an existing file or a link.
        Descriptor fd(::openat(m_folder.get(), name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            m_error = lastError();
            return;
        }
        if (g_beforeLock)
            g_beforeLock(m_folder.get(), name);
        // Never waits: a folder whose locks hang (a network file system)
        // must not hold up the thread that makes the file.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            m_error = lastError();
            // Not left behind: nobody would ever sweep a file that can't be locked.
            if (sameFile(fd.get(), m_folder.get(), name.constData()))
                ::unlinkat(m_folder.get(), name.constData(), 0);
            // Held already: a copy starting just now is sweeping it. Another
            // name does; any other failure will fail again.
            if (m_error == EWOULDBLOCK)
                continue;
            return;
        }
        // A copy starting just now may have swept it before the lock.
        if (!sameFile(fd.get(), m_folder.get(), name.constData()))
            continue;
        // Clears the EWOULDBLOCK an earlier round may have left, so that a file made on a later
        // try doesn't report an error.
        m_error = 0;
        m_file = std::move(fd);
        m_partName = name;
    }
    if (!m_file) {
        // m_error is still 0 here when the rounds ended in taken names or files swept before the
        // lock; EEXIST then stands for having run out of attempts.
        m_error = m_error ? m_error : EEXIST;
        return;
    }
    // Unbuffered: the data comes and goes in large blocks.
    if (!open(m_file.get(), QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        m_error = EIO;
}

TempFile::~TempFile()
{
    // close() leaves the descriptor open because of DontCloseHandle, so the lock is still held
    // while the name is removed; m_file lets go after this body. m_partName is empty once the file
    // was placed or handed over, which keeps this from deleting it.
    close();
    if (!m_partName.isEmpty())
        ::unlinkat(m_folder.get(), m_partName.constData(), 0);
}

QString TempFile::path() const
{
    if (m_partName.isEmpty())
        return {};
    char link[64];
    // The link in /proc gives the folder's present path, even if it was renamed since it was
    // opened. readlink adds no terminating zero, hence the explicit length below.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", m_folder.get());
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? QFile::decodeName(QByteArray(target, n) + '/' + m_partName) : QString();
}

bool TempFile::tryPlace(int folder, const QByteArray &name)
{
    if (!m_partName.isEmpty()) {
        if (::renameat2(m_folder.get(), m_partName.constData(), folder, name.constData(), RENAME_NOREPLACE) == 0)
            return true;
        // EINVAL comes from a file system without the no-replace flag, ENOSYS from a kernel
        // without the call. Any other error, EEXIST included, goes back to placeAs.
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        // No such rename here: a second link, then the first goes.
        if (::linkat(m_folder.get(), m_partName.constData(), folder, name.constData(), 0) != 0)
            return false;
        ::unlinkat(m_folder.get(), m_partName.constData(), 0);
        return true;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_file.get());
    // Following the /proc link reaches the open file itself, so a file that never had a name gets
    // its first one. Like the rename above, linkat fails with EEXIST rather than replace anything.
    if (::linkat(AT_FDCWD, self, folder, name.constData(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    const int viaProc = errno;
    if (viaProc == EEXIST)
        return false;
    // Without /proc; needs the right to read any file, so it is second.
    if (::linkat(m_file.get(), "", folder, name.constData(), AT_EMPTY_PATH) == 0)
        return true;
    // The first error is the one reported, as the second call may fail merely for lack of
    // privilege. EEXIST is kept, because placeAs needs it to go on to the next number.
    if (errno != EEXIST)
        errno = viaProc;
    return false;
}

QString TempFile::placeAs(int folder, const QString &name)
{
    if (!holdsFile()) {
        errno = ENOENT;
        return {};
    }
    const qint64 nameMax = nameMaxOf(folder);
    for (int number = 1; number <= kMaxNumber; ++number) {
        // Number 1 stands for the plain name, so the first numbered candidate is "name (2)". Only
        // EEXIST moves on to the next; another error would meet every candidate alike.
        const QString candidate = number == 1 ? name : FileSave::numberedName(name, number, nameMax);
        if (tryPlace(folder, QFile::encodeName(candidate))) {
            // From here holdsFile() is false, and with m_partName cleared the destructor leaves
            // the placed file alone.
            m_placed = true;
            m_partName.clear();
            return candidate;
        }
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

std::unique_ptr<TempFile> TempFile::handOver()
{
    if (!holdsFile())
        return nullptr;
    std::unique_ptr<TempFile> taker(new TempFile);
    taker->m_folder.reset(::fcntl(m_folder.get(), F_DUPFD_CLOEXEC, 0));
    // A duplicate shares the open file description, and flock belongs to that, so the lock
    // survives when this object closes its own descriptor. There is no moment in which sweep could
    // take the file.
    taker->m_file.reset(::fcntl(m_file.get(), F_DUPFD_CLOEXEC, 0)); // the same lock
    if (!taker->m_folder || !taker->m_file
        || !taker->open(taker->m_file.get(), QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        return nullptr;
    // The name passes over only after both descriptors and the open succeeded. On an earlier
    // return this object still holds the file and will remove it.
    taker->m_partName = std::exchange(m_partName, QByteArray());
    close();
    m_file.close();
    return taker;
}

void TempFile::removeInBackground()
{
    close();
    if (!m_file)
        return;
    // The task is stored as a std::function, which must be copyable; the shared pointer lets its
    // copies share one pair of descriptors.
    auto gone = std::make_shared<std::pair<Descriptor, Descriptor>>(std::move(m_folder), std::move(m_file));
    QThreadPool::globalInstance()->start([gone, name = std::exchange(m_partName, QByteArray())] {
        if (!name.isEmpty())
            ::unlinkat(gone->first.get(), name.constData(), 0);
        gone->second.close(); // the last descriptor of a file without a name gives its blocks back
    });
}

int TempFile::sweep(const QDir &dir)
{
    const Descriptor folder(openFolder(dir));
    if (!folder)
        return 0;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and `folder` stays usable for the calls in the loop.
    DIR *listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing)
        return 0;
    int removed = 0;
    while (const dirent *entry = ::readdir(listing)) {
        if (!isPartName(entry->d_name))
            continue;
        // A link with a part name is refused, and a FIFO with one can't make the open wait.
        const Descriptor fd(::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // The kernel drops a lock when its last descriptor closes, also when a program dies, so
        // getting it means nobody uses the file. sameFile then confirms that the name still leads
        // to the file that was locked.
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && sameFile(fd.get(), folder.get(), entry->d_name)
            && ::unlinkat(folder.get(), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

void TempFile::setNamelessAllowed(bool allowed)
{
    g_namelessAllowed = allowed;
}

void TempFile::setBeforeLock(BeforeLock beforeLock)
{
    g_beforeLock = std::move(beforeLock);
}

namespace FileSave {

void setCopyAlways(bool always)
{
    g_copyAlways = always;
}

QString failureText(QByteArrayView name, int error)
{
    return QCoreApplication::translate("FileSave", "檔案 %1 無法儲存：%2").arg(cp950::toUnicode(name), systemReason(error));
}

QString numberedName(const QString &name, int number, qsizetype nameMax)
{
    // A dot in first place, or none, means no extension. "archive.tar.gz" splits at the last dot
    // and becomes "archive.tar (2).gz".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot > 0 ? name.first(dot) : name;
    const QString tail = QStringLiteral(" (%1)").arg(number) + (dot > 0 ? name.sliced(dot) : QString());
    const qsizetype tailBytes = tail.toUtf8().size();
    // With a limit of 255, " (2).txt" takes 8 bytes and leaves 247 for the stem: 82 characters of
    // three bytes each. A surrogate pair goes as one, since half of it is not valid text.
    while (!stem.isEmpty() && stem.toUtf8().size() + tailBytes > nameMax)
        stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
    return stem + tail;
}

int checkName(QByteArrayView name, qint64 nameMax, long fsType)
{
    if (name.isEmpty())
        return 0;
    // A leading "." also keeps out the folder names "." and ".." and the
    // hidden start-up files of a home folder (.bashrc, .profile).
    if (name.startsWith('.') || name.contains('/') || name.contains('\0'))
        return EINVAL;
    // The length is measured as it will be on disk: 100 Chinese characters are 200 bytes in code
    // page 950 but 300 in UTF-8, too long for a limit of 255.
    const QByteArray onDisk = QFile::encodeName(cp950::toUnicode(name));
    if (onDisk.size() > nameMax)
        return ENAMETOOLONG;
    if (fsType == kFatMagic || fsType == kExfatMagic) {
        // Where char is signed, the bytes of non-ASCII characters are negative; without the c >= 0
        // test they would pass for control characters.
        for (const char c : onDisk)
            if ((c >= 0 && c < 0x20) || c == 0x7F || QByteArrayView("*?:<>|\"\\").contains(c))
                return EINVAL;
    }
    return 0;
}

int checkName(int folder, QByteArrayView name)
{
    struct statfs fs {};
    // An unknown type becomes 0, which matches neither FAT value, so only the general rules apply.
    const long type = ::fstatfs(folder, &fs) == 0 ? long(fs.f_type) : 0;
    return checkName(name, nameMaxOf(folder), type);
}

Result save(int folder, QByteArrayView name, QIODevice *data, const std::atomic_bool *cancelled)
{
    if (name.isEmpty())
        return {Status::NoName, {}, 0, {}};
    if (const int refusal = checkName(folder, name); refusal != 0)
        return failed(name, refusal);
    if (!data)
        return failed(name, EIO);

    const QString wanted = cp950::toUnicode(name);
    if (auto *spool = qobject_cast<TempFile *>(data); spool && spool->holdsFile() && !g_copyAlways) {
        errno = 0;
        const QString saved = spool->placeAs(folder, wanted);
        if (!saved.isEmpty())
            return {Status::Saved, {}, 0, saved};
        // Only EXDEV, a target on another file system, is worth a copy. The spool still holds its
        // file after a failed placing, so its data can be read below.
        if (errno != EXDEV)
            return failed(name, lastError());
    }

    // Made in the target folder itself, so that placing it needs no move between file systems.
    // Every failed return below destroys it, and the partial copy with it.
    TempFile out(folder);
    if (!out.isOpen())
        return failed(name, out.error());
    if (!data->isSequential() && !data->seek(0))
        return failed(name, EIO);
    if (auto *file = qobject_cast<QFile *>(data); file && !data->isSequential())
        ::lseek(file->handle(), 0, SEEK_SET); // it may have been written past Qt's back
    const std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    qint64 total = 0;
    for (;;) {
        // Looked at once per chunk, so a cancel takes effect after at most 1 MiB more.
        if (cancelled && *cancelled)
            return failed(name, ECANCELED);
        const qint64 n = data->read(buffer.get(), kCopyChunk);
        if (n < 0)
            return failed(name, EIO);
        if (n == 0)
            break;
        if (const int error = writeAll(out.handle(), buffer.get(), n); error != 0)
            return failed(name, error);
        total += n;
    }
    // A source with a known size must have given all of it; a short copy is never put in place.
    if (!data->isSequential() && total != data->size())
        return failed(name, EIO);
    errno = 0;
    const QString saved = out.placeAs(folder, wanted);
    if (saved.isEmpty())
        return failed(name, lastError());
    return {Status::Saved, {}, 0, saved};
}

Result save(const QDir &dir, QByteArrayView name, QIODevice *data)
{
    const Descriptor folder(openFolder(dir));
    if (!folder)
        return name.isEmpty() ? Result{Status::NoName, {}, 0, {}} : failed(name, lastError());
    return save(folder.get(), name, data);
}

Result save(QByteArrayView name, QIODevice *data)
{
    return save(QDir::current(), name, data);
}

} // namespace FileSave

// Owned by the queue until finished() takes it out. The worker keeps a plain pointer to it, which
// stays good while further jobs are added because the queue holds pointers, not the jobs
// themselves.
struct FileSaver::Job {
    Descriptor folder;
    QByteArray name;
    std::unique_ptr<QIODevice> data;
    Done done;
    FileSave::Result result;
};

FileSaver::FileSaver(QObject *parent) : QObject(parent) {}

FileSaver::~FileSaver()
{
    // The worker uses m_cancelled and its job, so it must have ended before the members go. Jobs
    // still queued are destroyed unrun, and their `done` is not called.
    m_cancelled = true;
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void FileSaver::setThreadsFail(bool fail)
{
    g_threadsFail = fail;
}

void FileSaver::save(QByteArrayView name, QIODevice *data, Done done)
{
    auto job = std::make_unique<Job>();
    job->name = name.toByteArray();
    job->done = std::move(done);
    if (auto *spool = qobject_cast<TempFile *>(data); spool && spool->holdsFile()) {
        job->folder.reset(::fcntl(spool->folder(), F_DUPFD_CLOEXEC, 0));
        job->data = spool->handOver(); // null: the save fails
    } else {
        // Opened now, not when the job's turn comes, so a later change of the working directory
        // doesn't redirect the save.
        job->folder.reset(openFolder(QDir::current()));
        if (data) {
            // Small: the receiver keeps larger data in a TempFile.
            auto bytes = std::make_unique<QBuffer>();
            if (!data->isSequential())
                data->seek(0);
            bytes->setData(data->readAll());
            bytes->open(QIODevice::ReadOnly);
            job->data = std::move(bytes);
        }
    }
    m_jobs.push_back(std::move(job));
    // A thread already there means a save is under way, and finished() will get to this job.
    if (!m_thread)
        startNext();
}

void FileSaver::startNext()
{
    if (m_jobs.empty())
        return;
    Job *job = m_jobs.front().get();
    m_thread = QThread::create([job, this] {
        if (!job->folder)
            job->result = job->name.isEmpty() ? FileSave::Result{FileSave::Status::NoName, {}, 0, {}}
                                              : FileSave::Result{FileSave::Status::Failed,
                                                                 FileSave::failureText(job->name, ENOENT), ENOENT, {}};
        else
            job->result = FileSave::save(job->folder.get(), job->name, job->data.get(), &m_cancelled);
        job->data.reset(); // a spool not put in place goes here, not on the interface thread
    });
    // Must happen before the start and from the thread the object belongs to now; the worker then
    // uses and destroys it as its own.
    if (job->data)
        job->data->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, this, &FileSaver::finished);
    if (!g_threadsFail)
        m_thread->start();
    // A very short save may have ended already, so isRunning() alone would take it for a failed
    // start.
    if (!m_thread->isRunning() && !m_thread->isFinished()) {
        // No thread to be had: the save fails like any other, told from the event loop.
        job->result = job->name.isEmpty()
            ? FileSave::Result{FileSave::Status::NoName, {}, 0, {}}
            : FileSave::Result{FileSave::Status::Failed, FileSave::failureText(job->name, ENOMEM), ENOMEM, {}};
        job->data.reset();
        QMetaObject::invokeMethod(this, &FileSaver::finished, Qt::QueuedConnection);
    }
}

void FileSaver::finished()
{
    // The signal comes while the thread is still winding down, and deleting a running QThread
    // aborts the program. For a thread that never started, wait() returns at once.
    m_thread->wait();
    delete std::exchange(m_thread, nullptr);
    const std::unique_ptr<Job> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // The next one starts before `done` is told.
    startNext();
    // The job is out of the queue by now, so `done` may ask for another save, and busy() no longer
    // counts this one.
    if (job->done)
        job->done(job->result);
}
