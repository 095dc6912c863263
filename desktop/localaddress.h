// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// Which of this computer's IPv4 addresses a peer on the LAN can reach: the
// one of the interface that carries the default route, else the first of an
// interface that is up and is neither loopback, a container bridge nor a
// tunnel (their addresses lead nowhere the peer is).
namespace LocalAddress {

struct Interface {
    QString name;
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    QList<QHostAddress> addresses; // only the IPv4 ones count
};

// Null when no interface qualifies.
QHostAddress choose(const QList<Interface> &interfaces, const QStringList &defaultRoutes);

// The interfaces that carry a default route, best (lowest metric) first,
// from the text of /proc/net/route.
QStringList defaultRoutes(const QByteArray &procNetRoute);

// This computer's interfaces and default routes, as the system has them now.
QList<Interface> interfaces();
QStringList defaultRoutes();

// "name address" a line, every IPv4 address of every interface.
QString listing(const QList<Interface> &interfaces);

} // namespace LocalAddress
