// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/descriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

// Owns and closes raw descriptors, and writes whole buffers to them. The destructor, close, move
// assignment and closeAbortively go through reset, which stores the new value before closing the
// old one.
void Descriptor::reset(int fd)
{
    const int old = std::exchange(m_fd, fd);
    if (old >= 0 && old != fd)
        ::close(old); // not retried on EINTR: the descriptor is gone either way on Linux
}

void Descriptor::closeAbortively()
{
    if (m_fd < 0)
        return;
    // Lingering for 0 seconds makes close drop unsent data and send a TCP reset.
    const linger abortive{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    reset();
}

int writeAll(int fd, const char *at, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        at += n;
        size -= n;
    }
    return 0;
}

sockaddr_in ipv4SocketAddress(quint32 ipv4, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ipv4);
    return a;
}
