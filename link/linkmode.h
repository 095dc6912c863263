// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>

// The connection state every window reads before it sends. Only the
// connection handlers write it.
enum TLinkMode : qint32 { lmClient = 0, lmServer = 1, lmNone = 2 };

extern TLinkMode LinkMode;

// The name announced by the last file offer, cut to a bare file name
// (code page 950 bytes); the receive window saves under it.
extern QByteArray ReceiveFileName;
