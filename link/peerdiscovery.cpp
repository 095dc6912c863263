// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/peerdiscovery.h"

#include <algorithm>

namespace PeerDiscovery {

namespace {
// The longest label DNS allows; the daemon refuses longer instance names.
constexpr qsizetype kMaxNameBytes = 63;

// The limit counts UTF-8 bytes, not characters: 22 Chinese characters of 3 bytes make 66, so one
// is dropped to reach 63.
QString fitName(const QString &name)
{
    QString fitted = name.trimmed();
    // A surrogate pair goes as a whole, since half of one is no valid character.
    while (fitted.toUtf8().size() > kMaxNameBytes)
        fitted.chop(fitted.size() >= 2 && fitted.at(fitted.size() - 1).isLowSurrogate() ? 2 : 1);
    return fitted.isEmpty() ? QStringLiteral("Tamsi") : fitted;
}
} // namespace

DnsSd::Announcement announcement(const QString &hostName, quint16 port, const QHostAddress &bind)
{
    return {fitName(hostName), port, bind, {QByteArrayLiteral("version=") + QByteArrayLiteral(TAMSI_VERSION)}};
}

QList<Offer> offers(const QList<DnsSd::Found> &found)
{
    QList<Offer> result;
    for (const DnsSd::Found &service : found) {
        bool ok = false;
        const quint32 ip = service.address.toIPv4Address(&ok);
        if (!ok || ip == 0 || service.port == 0)
            continue;
        const QString address = QHostAddress(ip).toString();
        const Offer offer{QStringLiteral("%1 — %2:%3").arg(service.name, address).arg(service.port), address,
                          service.port};
        // A service reported again with the same name, address and port adds nothing.
        if (!result.contains(offer))
            result << offer;
    }
    // Stable, so texts that differ only in case keep the order they were found in.
    std::stable_sort(result.begin(), result.end(), [](const Offer &a, const Offer &b) {
        return QString::compare(a.text, b.text, Qt::CaseInsensitive) < 0;
    });
    return result;
}

} // namespace PeerDiscovery
