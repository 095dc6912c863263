// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// DNS-SD through the system's mDNS daemon (Avahi): announcing one service
// of this program and browsing for the others. It talks to the daemon from
// a thread of its own, so a slow or hung daemon never holds up the windows;
// every call returns at once and every signal comes on the caller's thread.
// Without a daemon nothing is announced or found, and nothing is said.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QThread;

namespace DnsSd {

struct Announcement {
    QString name;            // the instance name; renamed "name #2"… when taken
    quint16 port = 0;
    QHostAddress only;       // null: every address of every interface
    QList<QByteArray> txt;   // "key=value" items
    bool operator==(const Announcement &) const = default;
};

// One resolved service; only IPv4 ones are reported.
struct Found {
    QString name;
    QString host;
    QHostAddress address;
    quint16 port = 0;
    QList<QByteArray> txt;
    bool operator==(const Found &) const = default;
};

class Engine;

class ServiceDiscovery : public QObject {
    Q_OBJECT

public:
    // `type` such as "_tamsi._tcp".
    explicit ServiceDiscovery(const QByteArray &type, QObject *parent = nullptr);
    ~ServiceDiscovery() override; // withdraws the announcement

    // Announces `wanted` in place of what was announced before; nullopt withdraws.
    void announce(const std::optional<Announcement> &wanted);
    // What the network holds now: each service once per interface it was found on.
    const QList<Found> &found() const { return m_found; }

signals:
    void foundChanged();

private:
    void setFound(const QList<Found> &found);

    QThread *m_thread;
    Engine *m_engine;
    QList<Found> m_found;
    friend class Engine;
};

} // namespace DnsSd
