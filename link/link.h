// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What every window needs of the link to the peer: sending a control
// message, and the peer's address that the stream senders connect to and
// the stream receivers accept.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

class TClientSocket;
class TServerSocket;

namespace Link {

// The main window's two ends of the control connection.
void setControlSockets(TClientSocket *client, TServerSocket *server);

// The connection window's address box: the typed address in client mode,
// "Server Mode" or the accepted peer's address in server mode.
QString peerAddress();
void setPeerAddress(const QString &address);
// True when `peer` is the address named there.
bool isPeer(const QHostAddress &peer);

} // namespace Link

// Sends one control message through the connection LinkMode names: the
// client's, or the server's oldest connection still open. True when the
// bytes were handed to a connection.
bool SendToPeer(const QByteArray &text);
bool SendToPeer(const QString &text);
