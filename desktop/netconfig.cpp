// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/netconfig.h"

namespace NetConfig {
namespace {
// Holds the bind address and the two stream ports as process-wide values with no lock of their
// own, and checks address text against a peer's address.
QHostAddress g_bind;
quint16 g_filePort = 6711;
quint16 g_picturePort = 6712;
}

void setBindAddress(const QHostAddress &address)
{
    g_bind = address;
}

QHostAddress bindAddress()
{
    return g_bind;
}

QHostAddress listenAddress()
{
    return g_bind.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : g_bind;
}

quint16 fileStreamPort()
{
    return g_filePort;
}

quint16 pictureStreamPort()
{
    return g_picturePort;
}

void setStreamPorts(quint16 file, quint16 picture)
{
    g_filePort = file;
    g_picturePort = picture;
}

bool isAddressOf(const QString &text, const QHostAddress &peer)
{
    const QHostAddress named(text.trimmed());
    if (named.isNull() || peer.isNull())
        return false;
    bool ok = false;
    const quint32 peer4 = peer.toIPv4Address(&ok); // also unwraps ::ffff:a.b.c.d
    // The text must itself be dotted IPv4: "a.b.c.d" matches a peer seen as ::ffff:a.b.c.d, while
    // "::ffff:a.b.c.d" as text gives false.
    return ok && named.protocol() == QAbstractSocket::IPv4Protocol && named.toIPv4Address() == peer4;
}

} // namespace NetConfig
