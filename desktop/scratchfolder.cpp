// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/scratchfolder.h"

#include "desktop/descriptor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// tamsi-PID-XXXXXX: the run's process id, then mkdtemp's six letters.
constexpr char kPrefix[] = "tamsi-";
constexpr int kRandomLength = 6;
// Deeper than anything the program makes; what lies below is left.
constexpr int kMaxDepth = 8;

struct Folder {
    Descriptor lock; // declared first: released after the folder is gone
    std::unique_ptr<QTemporaryDir> dir;
};

std::mutex g_mutex;
std::unique_ptr<Folder> g_folder; // guarded by g_mutex
bool g_finished = false; // guarded by g_mutex

// $XDG_RUNTIME_DIR when it is set, a folder, and this user's: another
// user's could be read by its owner.
QString runtimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !runtime.startsWith('/'))
        return {};
    struct stat info {};
    if (::stat(runtime.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    return QFile::decodeName(runtime);
}

QStringList baseFolders()
{
    QStringList bases;
    for (const QString &base : {runtimeFolder(), QDir::tempPath()}) {
        if (!base.isEmpty() && !bases.contains(base))
            bases << base;
    }
    return bases;
}

std::unique_ptr<Folder> makeFolder()
{
    // QTemporaryDir makes it with mkdtemp: mode 0700, a name no one else holds.
    const QString name = QStringLiteral("/%1%2-XXXXXX").arg(QLatin1String(kPrefix)).arg(::getpid());
    for (const QString &base : baseFolders()) {
        auto dir = std::make_unique<QTemporaryDir>(base + name);
        if (!dir->isValid())
            continue;
        auto folder = std::make_unique<Folder>();
        // Held until the folder is gone. A sweep that takes it first lets go
        // at once, this process being alive; where locks are not kept (some
        // network file systems) the process id alone keeps it.
        folder->lock.reset(::open(QFile::encodeName(dir->path()).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder->lock) {
            while (::flock(folder->lock.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        folder->dir = std::move(dir);
        return folder;
    }
    return nullptr;
}

// The process id in a name of ours, or 0.
pid_t runOf(const char *name)
{
    const size_t prefixLength = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, prefixLength) != 0)
        return 0;
    const char *at = name + prefixLength;
    long long pid = 0;
    int digits = 0;
    for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
        pid = pid * 10 + (*at - '0');
        if (digits > 9)
            return 0;
    }
    if (digits == 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || *at++ != '-')
        return 0;
    for (int i = 0; i < kRandomLength; ++i, ++at) {
        const char c = *at;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return 0;
    }
    return *at == '\0' ? pid_t(pid) : 0;
}

bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Every name in the folder open as `dirFd`.
std::vector<QByteArray> entries(int dirFd)
{
    std::vector<QByteArray> names;
    DIR *dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes what the folder open as `dirFd` holds; a symbolic link is removed,
// never followed.
void removeContents(int dirFd, int depth)
{
    for (const QByteArray &name : entries(dirFd)) {
        if (::unlinkat(dirFd, name.constData(), 0) == 0 || errno != EISDIR)
            continue;
        const Descriptor sub(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || depth >= kMaxDepth)
            continue;
        removeContents(sub.get(), depth + 1);
        ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
    }
}

void sweepIn(const QString &base)
{
    const Descriptor baseFd(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd)
        return;
    for (const QByteArray &name : entries(baseFd.get())) {
        const pid_t pid = runOf(name.constData());
        if (pid == 0)
            continue;
        // O_NOFOLLOW: a link of that name is not opened, let alone emptied.
        const Descriptor folder(::openat(baseFd.get(), name.constData(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()
            || (info.st_mode & 07777) != 0700)
            continue;
        // The lock tells a run that is alive anywhere, even one whose
        // process this one can't see; the process id covers the moment
        // between a folder's making and its locking.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 || alive(pid))
            continue;
        removeContents(folder.get(), 0);
        ::unlinkat(baseFd.get(), name.constData(), AT_REMOVEDIR);
    }
}

} // namespace

namespace ScratchFolder {

QString filePath(const QString &name)
{
    const std::lock_guard lock(g_mutex);
    if (g_finished)
        return {};
    if (!g_folder)
        g_folder = makeFolder();
    return g_folder ? g_folder->dir->filePath(name) : QString();
}

void remove()
{
    const std::lock_guard lock(g_mutex);
    g_folder.reset(); // removes it with what it holds
}

void finish()
{
    const std::lock_guard lock(g_mutex);
    g_finished = true;
    g_folder.reset();
}

void sweep()
{
    for (const QString &base : baseFolders())
        sweepIn(base);
}

} // namespace ScratchFolder
