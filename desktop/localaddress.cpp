// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/localaddress.h"

#include <QFile>
#include <QNetworkInterface>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace LocalAddress {
namespace {

// Names are compared from their start: docker0 and br-1a2b are ruled out, while br0 is not, since
// that prefix includes the hyphen. The point-to-point flag rules out an interface whatever its
// name.
bool isBridgeOrTunnel(const Interface &i)
{
    static const QStringList prefixes{u"docker"_s, u"br-"_s,  u"virbr"_s, u"lxcbr"_s, u"cni"_s,
                                      u"podman"_s, u"veth"_s, u"tun"_s,   u"tap"_s,   u"wg"_s};
    return i.pointToPoint
        || std::any_of(prefixes.cbegin(), prefixes.cend(), [&](const QString &p) { return i.name.startsWith(p); });
}

// A null address means there is none; qualifies relies on that.
QHostAddress firstIPv4(const Interface &i)
{
    for (const QHostAddress &a : i.addresses)
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    return {};
}

bool qualifies(const Interface &i)
{
    return i.up && !i.loopback && !isBridgeOrTunnel(i) && !firstIPv4(i).isNull();
}

} // namespace

// The routes come first, in their given order, then the interfaces in theirs. A route through a
// tunnel is passed over: with routes tun0 and eth0, a qualifying eth0 is chosen. The result is
// null when no interface qualifies.
QHostAddress choose(const QList<Interface> &interfaces, const QStringList &routes)
{
    for (const QString &route : routes)
        for (const Interface &i : interfaces)
            if (i.name == route && qualifies(i))
                return firstIPv4(i);
    for (const Interface &i : interfaces)
        if (qualifies(i))
            return firstIPv4(i);
    return {};
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask ..., hexadecimal
// fields; a default route has destination and mask 0 and the flag RTF_UP.
QStringList defaultRoutes(const QByteArray &procNetRoute)
{
    QList<std::pair<qulonglong, QString>> found;
    const QList<QByteArray> lines = procNetRoute.split('\n');
    // Starts at 1 to skip the heading line.
    for (qsizetype n = 1; n < lines.size(); ++n) {
        // Padding and tabs shrink to single spaces, so fields can be counted; the empty piece
        // after the last newline has too few and is dropped.
        const QList<QByteArray> f = lines[n].simplified().split(' ');
        if (f.size() < 8)
            continue;
        bool ok1, ok2, ok3, ok4;
        const qulonglong destination = f[1].toULongLong(&ok1, 16);
        const qulonglong flags = f[3].toULongLong(&ok2, 16);
        // The metric is decimal, unlike its neighbours: 100 read as hexadecimal would become 256.
        const qulonglong metric = f[6].toULongLong(&ok3, 10);
        const qulonglong mask = f[7].toULongLong(&ok4, 16);
        if (ok1 && ok2 && ok3 && ok4 && destination == 0 && mask == 0 && (flags & 0x1))
            found.append({metric, QString::fromLatin1(f[0])});
    }
    // The lowest metric is preferred, and a stable sort keeps the table's order among equals:
    // wlan0 at 600 and eth0 at 100 give eth0, wlan0.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList names;
    // An interface with several default routes is named once, at the place of its lowest metric.
    for (const auto &[metric, name] : found)
        if (!names.contains(name))
            names.append(name);
    return names;
}

// Interfaces without an IPv4 address are listed too, with no addresses; qualifies turns them down
// later.
QList<Interface> interfaces()
{
    QList<Interface> result;
    for (const QNetworkInterface &qi : QNetworkInterface::allInterfaces()) {
        Interface i;
        i.name = qi.name();
        i.up = qi.flags().testFlag(QNetworkInterface::IsUp);
        i.loopback = qi.flags().testFlag(QNetworkInterface::IsLoopBack);
        i.pointToPoint = qi.flags().testFlag(QNetworkInterface::IsPointToPoint);
        for (const QNetworkAddressEntry &entry : qi.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                i.addresses.append(entry.ip());
        result.append(i);
    }
    return result;
}

QStringList defaultRoutes()
{
    // An unreadable table gives no routes, which leaves choose to its search through the
    // interfaces.
    QFile file(u"/proc/net/route"_s);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return defaultRoutes(file.readAll());
}

// Writes one line per IPv4 address, so an interface with two takes two lines. Nothing is filtered
// by qualifies: loopback and tunnels appear as well.
QString listing(const QList<Interface> &interfaces)
{
    QStringList lines;
    for (const Interface &i : interfaces)
        for (const QHostAddress &a : i.addresses)
            if (a.protocol() == QAbstractSocket::IPv4Protocol)
                lines.append(i.name + u' ' + a.toString());
    return lines.join(u'\n');
}

} // namespace LocalAddress
