// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/link.h"

#include "link/linkmode.h"
#include "platform/controlsocket.h"
#include "platform/cp950.h"
#include "desktop/netconfig.h"

// Holds the link state the windows share and sends control text over the connection that LinkMode
// selects. The socket pointers are kept as given and never deleted here, so they must be replaced
// or set to null before their objects go.
TLinkMode LinkMode = lmNone;
QByteArray ReceiveFileName;

namespace Link {
namespace {
TClientSocket *g_client = nullptr;
TServerSocket *g_server = nullptr;
QString g_peerAddress;
} // namespace

void setControlSockets(TClientSocket *client, TServerSocket *server)
{
    g_client = client;
    g_server = server;
}

QString peerAddress()
{
    return g_peerAddress;
}

void setPeerAddress(const QString &address)
{
    g_peerAddress = address;
}

bool isPeer(const QHostAddress &peer)
{
    return NetConfig::isAddressOf(g_peerAddress, peer);
}

} // namespace Link

bool SendToPeer(const QByteArray &text)
{
    TCustomWinSocket *connection = nullptr;
    switch (LinkMode) {
    case lmClient:
        if (Link::g_client && Link::g_client->Active())
            connection = Link::g_client->Socket();
        break;
    case lmServer:
        // A server may have no open connection; the null is caught below together with lmNone and
        // an inactive client.
        if (Link::g_server)
            connection = Link::g_server->firstOpen();
        break;
    case lmNone:
        break;
    }
    if (!connection)
        return false;
    connection->SendText(text);
    return true;
}

bool SendToPeer(const QString &text)
{
    // Text becomes code page 950 here; the byte overload sends its argument unchanged.
    return SendToPeer(cp950::fromUnicode(text));
}
