// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/spoolpump.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr qint64 kPiece = 1 << 20;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex g_reserveLock;
SpoolPump::Reserve g_reserve;

int duplicate(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

} // namespace

// What the thread works on; it lives as long as the thread or the pump,
// whichever goes last.
struct SpoolPump::Run {
    Descriptor socket;
    Descriptor file;
    Descriptor wake; // an eventfd that stops the wait for data
    Descriptor pipeOut;
    Descriptor pipeIn;
    std::unique_ptr<char[]> pieceBuffer; // where the kernel can't splice
    std::atomic<qint64> lastByteMs{nowMs()};
    std::atomic_bool stop{false};
    std::mutex finishing; // held while Finished runs, and to take it away
    Finished finished;

    void go(qint64 size, qint64 left);
    void end(const StreamOutcome &outcome);
    bool waitForData();
    bool throughPipe(qint64 &left, StreamOutcome &outcome);
    bool throughBuffer(qint64 &left, StreamOutcome &outcome);
    void touch() { lastByteMs.store(nowMs(), std::memory_order_relaxed); }
    char *piece()
    {
        if (!pieceBuffer)
            pieceBuffer = std::make_unique<char[]>(size_t(kPiece));
        return pieceBuffer.get();
    }
};

void SpoolPump::setReserve(Reserve reserve)
{
    const std::lock_guard lock(g_reserveLock);
    g_reserve = std::move(reserve);
}

// Never fills the file: mode 0 (and posix_fallocate) would write zeros on
// a file system that can't keep blocks beyond a file's end, FAT among them.
int SpoolPump::reserve(int fd, qint64 size)
{
    if (size <= 0)
        return 0;
    int result;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0)
        return 0; // can't tell: the writes will
    return quint64(fs.f_bavail) * quint64(fs.f_frsize) < quint64(size) ? ENOSPC : 0;
}

SpoolPump::SpoolPump(int socket, int file, qint64 size, qint64 left, Finished finished)
    : m_run(std::make_shared<Run>())
{
    m_run->socket.reset(duplicate(socket));
    m_run->file.reset(duplicate(file));
    m_run->wake.reset(::eventfd(0, EFD_CLOEXEC));
    m_run->finished = std::move(finished);
    if (!m_run->socket || !m_run->file) {
        m_run->end({StreamOutcome::Kind::WriteError, errno});
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_run->pipeOut.reset(ends[0]);
        m_run->pipeIn.reset(ends[1]);
        ::fcntl(m_run->pipeIn.get(), F_SETPIPE_SZ, int(kPiece)); // smaller where the system says so
    }
    try {
        std::thread([run = m_run, size, left] { run->go(size, left); }).detach();
    } catch (const std::system_error &) {
        m_run->end({StreamOutcome::Kind::WriteError, ENOMEM}); // the system has no thread to give
    }
}

SpoolPump::~SpoolPump()
{
    m_run->stop = true;
    const quint64 one = 1;
    if (m_run->wake)
        [[maybe_unused]] const ssize_t n = ::write(m_run->wake.get(), &one, sizeof one);
    // Waits only for a Finished under way, which only posts an event.
    const std::lock_guard lock(m_run->finishing);
    m_run->finished = nullptr;
}

qint64 SpoolPump::idleMs() const
{
    return nowMs() - m_run->lastByteMs.load(std::memory_order_relaxed);
}

void SpoolPump::Run::end(const StreamOutcome &outcome)
{
    const std::lock_guard lock(finishing);
    if (!stop && finished)
        finished(outcome);
}

void SpoolPump::Run::go(qint64 size, qint64 left)
{
    StreamOutcome outcome;
    Reserve hook;
    {
        const std::lock_guard lock(g_reserveLock);
        hook = g_reserve;
    }
    if (const int refusal = hook ? hook(file.get(), size) : reserve(file.get(), size); refusal != 0)
        outcome = {StreamOutcome::Kind::WriteError, refusal};
    while (outcome.ok() && left > 0 && !stop) {
        const bool moved = pipeIn ? throughPipe(left, outcome) : throughBuffer(left, outcome);
        if (!outcome.ok())
            break;
        if (!moved && !waitForData())
            return;
    }
    end(outcome);
}

// False once told to stop.
bool SpoolPump::Run::waitForData()
{
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (!stop) {
        const int n = ::poll(fds, wake ? 2 : 1, wake ? -1 : 100);
        if (n > 0 && fds[0].revents != 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the next read tells what is wrong
    }
    return false;
}

// One splice from the socket into the pipe and on into the file. False when
// nothing came, or on failure (in `outcome`).
bool SpoolPump::Run::throughPipe(qint64 &left, StreamOutcome &outcome)
{
    const ssize_t in = ::splice(socket.get(), nullptr, pipeIn.get(), nullptr, size_t(std::min(left, kPiece)),
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0) {
        if (errno == EINTR)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno == EINVAL || errno == ENOSYS) {
            pipeIn.close(); // the pipe is empty here: reads from now on
            pipeOut.close();
            return true;
        }
        outcome = {StreamOutcome::Kind::Reset, errno};
        return false;
    }
    if (in == 0) {
        outcome = {StreamOutcome::Kind::Reset}; // ended before the whole message came
        return false;
    }
    touch();
    for (ssize_t rest = in; rest > 0;) {
        const ssize_t out = ::splice(pipeOut.get(), nullptr, file.get(), nullptr, size_t(rest), SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR)
            continue;
        if (out < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file the kernel can't write from a pipe: what is in it goes
            // through a buffer, and so does the rest.
            char *buffer = piece();
            while (rest > 0) {
                const ssize_t n = ::read(pipeOut.get(), buffer, size_t(std::min<qint64>(rest, kPiece)));
                if (n < 0 && errno == EINTR)
                    continue;
                const int error = n <= 0 ? (n < 0 ? errno : EIO) : writeAll(file.get(), buffer, n);
                if (error != 0) {
                    outcome = {StreamOutcome::Kind::WriteError, error};
                    return false;
                }
                rest -= n;
            }
            pipeIn.close();
            pipeOut.close();
            break;
        }
        if (out <= 0) {
            outcome = {StreamOutcome::Kind::WriteError, out < 0 ? errno : ENOSPC};
            return false;
        }
        rest -= out;
    }
    left -= in;
    return true;
}

bool SpoolPump::Run::throughBuffer(qint64 &left, StreamOutcome &outcome)
{
    char *buffer = piece();
    const ssize_t n = ::recv(socket.get(), buffer, size_t(std::min(left, kPiece)), 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (n <= 0) {
        outcome = {StreamOutcome::Kind::Reset, n < 0 ? errno : 0};
        return false;
    }
    touch();
    if (const int error = writeAll(file.get(), buffer, n); error != 0) {
        outcome = {StreamOutcome::Kind::WriteError, error};
        return false;
    }
    left -= n;
    return true;
}
