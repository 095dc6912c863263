// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keepalive.h"

#include <QAbstractSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Lets the kernel detect a dead TCP peer. An idle connection is probed after 10 seconds and given
// up after 4 unanswered probes 5 seconds apart, 10 + 4 * 5 = 30 seconds, matching the 30000 ms for
// unacknowledged data.
constexpr int kIdleSeconds = 10;
constexpr int kIntervalSeconds = 5;
constexpr int kProbes = 4;
constexpr unsigned int kUnacknowledgedMs = 30000;

} // namespace

void enableKeepAlive(int fd)
{
    if (fd < 0)
        return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kIdleSeconds, sizeof kIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kIntervalSeconds, sizeof kIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedMs, sizeof kUnacknowledgedMs);
}

void enableKeepAlive(QAbstractSocket *socket)
{
    // Without a native socket the descriptor is -1, which the other overload ignores.
    if (socket)
        enableKeepAlive(int(socket->socketDescriptor()));
}
