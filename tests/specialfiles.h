// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Files that are not regular files, huge sparse ones, and locks held on
// part files, for the tests of sending and saving: each made for real.

#include "desktop/descriptor.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace special {

inline bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// A socket's file, as a server leaves it in the file system.
inline bool makeSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (name.size() >= qsizetype(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// A file of `size` bytes that takes no room; false where the file system
// can't hold one that large.
inline bool makeSparse(const QString &path, qint64 size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

// A folder that can hold a sparse file of `size` bytes: `preferred`, or a
// new one on a memory file system (ext4 stops at 16 TiB). Null when none can.
inline std::unique_ptr<QTemporaryDir> folderFor(qint64 size, const QString &preferred)
{
    for (const QString &base : {preferred, QStringLiteral("/dev/shm")}) {
        auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/huge-XXXXXX"));
        if (dir->isValid() && makeSparse(dir->filePath(QStringLiteral("probe")), size)
            && QFile::remove(dir->filePath(QStringLiteral("probe"))))
            return dir;
    }
    return nullptr;
}

// Opens the writing end of a FIFO when whoever opens it for reading is still
// stuck there after `waitMs`: a test of code that should never wait there
// then fails instead of hanging.
class FifoRescue {
public:
    explicit FifoRescue(const QString &path, int waitMs = 10000)
        : m_thread([this, name = QFile::encodeName(path), waitMs] {
              std::unique_lock lock(m_mutex);
              if (m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_done; }))
                  return;
              // Succeeds only while a reader has it open, or is stuck opening it.
              const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) {
                  m_rescued = true;
                  ::close(fd);
              }
          })
    {
    }
    ~FifoRescue() { finish(); }
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    // Stops watching; true when the reader had to be let go.
    bool finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_rescued;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    bool m_rescued = false;
    std::thread m_thread;
};

// Locks part files, as they are made, through open files of its own, the
// first `count` of them; lets them all go after `waitMs`, so that a lock
// that waits for them fails the test instead of hanging it.
class LockHolder {
public:
    explicit LockHolder(int count, int waitMs = 10000)
        : m_count(count), m_thread([this, waitMs] {
              std::unique_lock lock(m_mutex);
              if (!m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_done; })) {
                  m_waited = !m_held.empty();
                  m_held.clear();
              }
          })
    {
    }
    ~LockHolder() { finish(); }

    void lock(int folder, const QByteArray &name)
    {
        const std::lock_guard lock(m_mutex);
        if (m_locked >= m_count)
            return;
        Descriptor fd(::openat(folder, name.constData(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return;
        m_held.push_back(std::move(fd));
        ++m_locked;
    }
    int locked()
    {
        const std::lock_guard lock(m_mutex);
        return m_locked;
    }
    // Lets them go; true when they had to be let go for a lock that waited.
    bool finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        m_held.clear();
        return m_waited;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    const int m_count;
    int m_locked = 0;
    bool m_done = false;
    bool m_waited = false;
    std::vector<Descriptor> m_held;
    std::thread m_thread;
};

} // namespace special
