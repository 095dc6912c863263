// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Loopback addresses and ports of this test program's own, so that test
// programs run side by side and beside a running copy of the program.

#include "desktop/netconfig.h"

#include <QHostAddress>
#include <QList>
#include <QRandomGenerator>
#include <QTcpServer>

namespace testnet {

// True when every one of `ports` can be listened on at every one of `addresses` now.
inline bool canListen(const QList<QHostAddress> &addresses, const QList<quint16> &ports)
{
    for (const QHostAddress &address : addresses) {
        for (quint16 port : ports) {
            QTcpServer probe;
            if (!probe.listen(address, port))
                return false;
        }
    }
    return true;
}

// `count` distinct addresses 127.a.b.c (a from 100), picked at random, where
// `ports` are free.
inline QList<QHostAddress> freeLoopbacks(int count, const QList<quint16> &ports = {})
{
    QList<QHostAddress> picked;
    auto *random = QRandomGenerator::global();
    while (picked.size() < count) {
        const quint32 address = (127u << 24) | (random->bounded(100u, 255u) << 16)
            | (random->bounded(0u, 256u) << 8) | random->bounded(2u, 255u);
        const QHostAddress candidate(address);
        if (!picked.contains(candidate) && canListen({candidate}, ports))
            picked << candidate;
    }
    return picked;
}

inline QHostAddress freeLoopback(const QList<quint16> &ports = {})
{
    return freeLoopbacks(1, ports).first();
}

// A port below the ephemeral range, free at every one of `addresses`.
inline quint16 freePort(const QList<QHostAddress> &addresses, const QList<quint16> &besides = {})
{
    for (;;) {
        const auto port = quint16(QRandomGenerator::global()->bounded(20000u, 32000u));
        if (!besides.contains(port) && canListen(addresses, {port}))
            return port;
    }
}

// Moves this program's stream ports to two that are free at `addresses`.
inline void useFreeStreamPorts(const QList<QHostAddress> &addresses)
{
    const quint16 file = freePort(addresses);
    NetConfig::setStreamPorts(file, freePort(addresses, {file}));
}

} // namespace testnet
