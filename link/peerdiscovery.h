// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finding the listening copies on the LAN, and being found while listening:
// what this program announces and how the found copies are offered.

#include "desktop/servicediscovery.h"

#include <QList>
#include <QString>

namespace PeerDiscovery {

inline constexpr char kServiceType[] = "_tamsi._tcp";

// What a listening copy announces: named after the computer, its version in
// the TXT record, on the listening port; with a bind address, only that one.
DnsSd::Announcement announcement(const QString &hostName, quint16 port, const QHostAddress &bind);

// One copy as the connection window offers it.
struct Offer {
    QString text;    // "host name — 192.168.1.20:5000"
    QString address; // dotted IPv4, for the address box
    quint16 port = 0;
    bool operator==(const Offer &) const = default;
};

// The copies found, each address and port once, in the order of their texts;
// only IPv4 ones, since the link connects to a numeric IPv4 address.
QList<Offer> offers(const QList<DnsSd::Found> &found);

} // namespace PeerDiscovery
