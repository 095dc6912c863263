// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/keepalive.h"

#include <QAbstractSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
// Read at each enableKeepAlive call; sockets set up earlier keep the values they were given.
KeepAliveLimits g_limits;
} // namespace

void setKeepAliveLimits(const KeepAliveLimits &limits)
{
    g_limits = limits;
}

void enableKeepAlive(int fd)
{
    if (fd < 0)
        return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // With the defaults an idle connection ends after about 10 + 4 × 5 = 30 s, in line with the
    // 30000 ms for unacknowledged data.
    const KeepAliveLimits l = g_limits;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &l.idleSeconds, sizeof l.idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &l.intervalSeconds, sizeof l.intervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &l.probes, sizeof l.probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &l.unacknowledgedMs, sizeof l.unacknowledgedMs);
}

// A socket without a descriptor yields -1, which the other overload ignores.
void enableKeepAlive(QAbstractSocket *socket)
{
    if (socket)
        enableKeepAlive(int(socket->socketDescriptor()));
}
