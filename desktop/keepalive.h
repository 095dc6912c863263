// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QAbstractSocket;

// Lets a connection whose peer vanished without closing (power cut, cable
// pulled) end within about 30 s instead of never: TCP keepalive probes after
// 10 s without traffic, 5 s apart, 4 of them; and data that the peer has not
// acknowledged for 30 s ends it too, since no probe goes out while data waits.
// Failures are ignored: the connection works without it.
void enableKeepAlive(int fd);
// Needs a descriptor: call it once the socket is connected or connecting.
void enableKeepAlive(QAbstractSocket *socket);

// The limits above; tests shorten them so that a vanished peer shows in seconds.
struct KeepAliveLimits {
    int idleSeconds = 10;
    int intervalSeconds = 5;
    int probes = 4;
    unsigned int unacknowledgedMs = 30000;
};
void setKeepAliveLimits(const KeepAliveLimits &limits);
