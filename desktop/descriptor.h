// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <netinet/in.h>
#include <utility>

// Owns one raw descriptor and closes it exactly once: when it goes, when it
// is given another, or when told to.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(Descriptor &&other) noexcept : m_fd(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // The caller owns it from now on.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    void close() { reset(); }
    // A reset rather than an orderly end, for a socket: the peer can't take a
    // refused or broken-off exchange for a finished one.
    void closeAbortively();

private:
    int m_fd = -1;
};

// Writes all `size` bytes at `at` to `fd`, going on after interruptions and
// short writes; 0, or the errno value of the failure (ENOSPC when the system
// takes nothing and says nothing).
int writeAll(int fd, const char *at, qint64 size);

// The address of `ipv4` (host order) at `port`.
sockaddr_in ipv4SocketAddress(quint32 ipv4, quint16 port);
