// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/spoolpump.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kPiece = 1 << 20;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Makes the file `size` bytes long in blocks of its own; 0, or the errno
// value of the refusal. A file system that can't is not a refusal.
int reserve(int fd, qint64 size)
{
    int result;
    do {
        result = ::fallocate(fd, 0, 0, off_t(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

} // namespace

SpoolPump::SpoolPump(int socket, int file, qint64 size, qint64 left, Finished finished)
    : m_socket(socket), m_file(file), m_finished(std::move(finished)), m_wake(::eventfd(0, EFD_CLOEXEC)),
      m_lastByteMs(nowMs())
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_pipeOut.reset(ends[0]);
        m_pipeIn.reset(ends[1]);
        ::fcntl(m_pipeIn.get(), F_SETPIPE_SZ, int(kPiece)); // smaller where the system says so
    }
    try {
        m_thread = std::thread([this, size, left] { run(size, left); });
    } catch (const std::system_error &) {
        m_finished({StreamOutcome::Kind::WriteError, ENOMEM}); // the system has no thread to give
    }
}

SpoolPump::~SpoolPump()
{
    m_stop = true;
    const quint64 one = 1;
    if (m_wake)
        [[maybe_unused]] const ssize_t n = ::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
}

qint64 SpoolPump::idleMs() const
{
    return nowMs() - m_lastByteMs.load(std::memory_order_relaxed);
}

char *SpoolPump::buffer()
{
    if (!m_buffer)
        m_buffer = std::make_unique<char[]>(size_t(kPiece));
    return m_buffer.get();
}

void SpoolPump::touch()
{
    m_lastByteMs.store(nowMs(), std::memory_order_relaxed);
}

void SpoolPump::run(qint64 size, qint64 left)
{
    StreamOutcome outcome;
    if (const int refusal = reserve(m_file, size); refusal != 0)
        outcome = {StreamOutcome::Kind::WriteError, refusal};
    while (outcome.ok() && left > 0 && !m_stop) {
        const bool moved = m_pipeIn ? throughPipe(left, outcome) : throughBuffer(left, outcome);
        if (!outcome.ok())
            break;
        if (!moved && !waitForData())
            return;
    }
    if (!m_stop)
        m_finished(outcome);
}

// False once told to stop.
bool SpoolPump::waitForData()
{
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    while (!m_stop) {
        const int n = ::poll(fds, m_wake ? 2 : 1, m_wake ? -1 : 100);
        if (n > 0 && fds[0].revents != 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the next read tells what is wrong
    }
    return false;
}

// One splice from the socket into the pipe and on into the file. False when
// nothing came, or on failure (in `outcome`).
bool SpoolPump::throughPipe(qint64 &left, StreamOutcome &outcome)
{
    const ssize_t in = ::splice(m_socket, nullptr, m_pipeIn.get(), nullptr, size_t(std::min(left, kPiece)),
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0) {
        if (errno == EINTR)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno == EINVAL || errno == ENOSYS) {
            m_pipeIn.close(); // the pipe is empty here: reads from now on
            m_pipeOut.close();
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
        const ssize_t out = ::splice(m_pipeOut.get(), nullptr, m_file, nullptr, size_t(rest), SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR)
            continue;
        if (out < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file the kernel can't write from a pipe: what is in it goes
            // through a buffer, and so does the rest.
            char *buffer = this->buffer();
            while (rest > 0) {
                const ssize_t n = ::read(m_pipeOut.get(), buffer, size_t(std::min<qint64>(rest, kPiece)));
                if (n < 0 && errno == EINTR)
                    continue;
                const int error = n <= 0 ? (n < 0 ? errno : EIO) : writeAll(m_file, buffer, n);
                if (error != 0) {
                    outcome = {StreamOutcome::Kind::WriteError, error};
                    return false;
                }
                rest -= n;
            }
            m_pipeIn.close();
            m_pipeOut.close();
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

bool SpoolPump::throughBuffer(qint64 &left, StreamOutcome &outcome)
{
    char *buffer = this->buffer();
    const ssize_t n = ::recv(m_socket, buffer, size_t(std::min(left, kPiece)), 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (n <= 0) {
        outcome = {StreamOutcome::Kind::Reset, n < 0 ? errno : 0};
        return false;
    }
    touch();
    if (const int error = writeAll(m_file, buffer, n); error != 0) {
        outcome = {StreamOutcome::Kind::WriteError, error};
        return false;
    }
    left -= n;
    return true;
}
