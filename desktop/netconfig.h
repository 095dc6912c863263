// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHostAddress>

// The one local address this copy listens on and connects from, when the
// user asked for one (--bind); otherwise every local IPv4 address.
namespace NetConfig {

void setBindAddress(const QHostAddress &address);
QHostAddress bindAddress(); // null when none was given
QHostAddress listenAddress(); // the bind address, or any IPv4 address

// The two stream ports: 6711 for files, 6712 for pictures. Only test
// programs move them, so that they can run beside a copy that holds these.
quint16 fileStreamPort();
quint16 pictureStreamPort();
void setStreamPorts(quint16 file, quint16 picture);

// True when `text` names `peer`: a dotted IPv4 address equal to it.
bool isAddressOf(const QString &text, const QHostAddress &peer);

} // namespace NetConfig
