// SPDX-License-Identifier: GPL-3.0-or-later
// Finding each other on the LAN: what a listening copy announces, how the
// found copies are offered, and two copies on a little LAN of their own (two
// network namespaces joined by a veth pair, each with its own message bus and
// mDNS daemon) that find each other through the daemons and link. Without a
// daemon, everything works as before and nothing is said.

#include "peerprocess.h"

#include "link/peerdiscovery.h"
#include "desktop/avahipoll.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/time.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace PeerDiscovery {
char *toString(const Offer &offer)
{
    return QTest::toString(QStringLiteral("%1 [%2 %3]").arg(offer.text, offer.address).arg(offer.port));
}
} // namespace PeerDiscovery

namespace {

using PeerDiscovery::Offer;

QByteArray enc(const QString &text)
{
    return PeerProcess::enc(text);
}

QString findTool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s, u"/bin"_s});
}

// A private message bus that no mDNS daemon is on: for a copy that must find none.
struct EmptyBus {
    QTemporaryDir dir;
    QProcess daemon;
    QString address;

    bool start()
    {
        const QString path = dir.filePath(u"bus"_s);
        QFile config(dir.filePath(u"bus.conf"_s));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(QStringLiteral("<busconfig><type>system</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                                    "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                    "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>")
                         .arg(path)
                         .toUtf8());
        config.close();
        daemon.setStandardErrorFile(QProcess::nullDevice());
        daemon.start(findTool(u"dbus-daemon"_s), {u"--config-file"_s, config.fileName(), u"--nofork"_s, u"--nopidfile"_s});
        address = u"unix:path="_s + path;
        return daemon.waitForStarted() && QTest::qWaitFor([&] { return QFileInfo(path).exists(); }, 5000);
    }

    ~EmptyBus()
    {
        daemon.kill();
        daemon.waitForFinished();
    }
};

// Two computers on a link of their own, made of namespaces that end with the
// test: nothing of it is seen by the machine's network or its mDNS daemon.
class Lan {
public:
    struct Side {
        QProcess holder;
        QTemporaryDir dir;
        QString host;
        QString interface;
        QString address;
        int daemonStarts = 0;

        QString bus() const { return u"unix:path="_s + dir.filePath(u"bus"_s); }
        // Runs the rest of a command line on this computer: its network and host name.
        QStringList launcher() const
        {
            const QString ns = QStringLiteral("/proc/%1/ns/").arg(holder.processId());
            return {findTool(u"nsenter"_s), u"--net="_s + ns + u"net"_s, u"--uts="_s + ns + u"uts"_s, u"--"_s};
        }
    };

    // Empty when the LAN is up, else why it cannot be.
    QString start()
    {
        if (::geteuid() != 0)
            return u"needs root, to make network namespaces"_s;
        for (const QString &tool : {u"avahi-daemon"_s, u"dbus-daemon"_s, u"unshare"_s, u"nsenter"_s, u"ip"_s})
            if (findTool(tool).isEmpty())
                return tool + u" missing (tools/install-deps.sh installs it)"_s;
        const QString tag = QString::number(::getpid());
        const char *names[] = {"a", "b"};
        for (int i = 0; i < 2; ++i) {
            Side &side = m_sides[i];
            side.host = QStringLiteral("tamsi-%1-%2").arg(QLatin1String(names[i]), tag);
            side.interface = QStringLiteral("tm%1%2").arg(tag, QLatin1String(names[i]));
            side.address = QStringLiteral("10.71.0.%1").arg(i + 1);
            side.holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            side.holder.start(findTool(u"unshare"_s),
                              {u"--net"_s, u"--mount"_s, u"--uts"_s, u"--pid"_s, u"--fork"_s, u"--kill-child"_s,
                               u"--mount-proc"_s, u"--propagation"_s, u"private"_s, u"sh"_s,
                               QStringLiteral(TAMSI_MDNS_SIDE), side.host, side.dir.path()});
            if (!waitForLine(side.holder, "ready"))
                return u"could not make namespaces with unshare"_s;
        }
        QProcess link;
        link.setProcessChannelMode(QProcess::ForwardedChannels);
        link.start(findTool(u"ip"_s), {u"link"_s, u"add"_s, u"name"_s, m_sides[0].interface, u"netns"_s,
                                        QString::number(m_sides[0].holder.processId()), u"type"_s, u"veth"_s, u"peer"_s,
                                        u"name"_s, m_sides[1].interface, u"netns"_s,
                                        QString::number(m_sides[1].holder.processId())});
        if (!link.waitForFinished() || link.exitCode() != 0)
            return u"could not make a veth pair"_s;
        for (Side &side : m_sides) {
            side.holder.write(side.interface.toLatin1() + ' ' + side.address.toLatin1() + "/24\n");
            if (!waitForLine(side.holder, "up"))
                return u"the message bus did not start"_s;
        }
        for (Side &side : m_sides)
            if (!waitForDaemon(side, ++side.daemonStarts))
                return u"the mDNS daemon did not start: "_s + QString::fromLocal8Bit(daemonLog(side).trimmed());
        return {};
    }

    // Stops computer `i`'s mDNS daemon and starts it again.
    bool restartDaemon(int i)
    {
        Side &side = m_sides[i];
        side.holder.write("restart-avahi\n");
        return waitForLine(side.holder, "restarted") && waitForDaemon(side, ++side.daemonStarts);
    }

    ~Lan()
    {
        for (Side &side : m_sides) {
            side.holder.closeWriteChannel(); // its first process ends, and everything in it with it
            if (!side.holder.waitForFinished(5000))
                side.holder.kill();
            side.holder.waitForFinished();
        }
    }

    const Side &side(int i) const { return m_sides[i]; }

    // A copy on one computer, talking to that computer's daemon.
    std::unique_ptr<PeerProcess> copy(int i, const QString &folder, const QStringList &arguments = {}) const
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, m_sides[i].bus());
        return std::make_unique<PeerProcess>(folder, arguments, m_sides[i].launcher(), env);
    }

    // Gives computer `i` one more address on its interface.
    bool addAddress(int i, const QString &address) const
    {
        QProcess ip;
        ip.start(findTool(u"nsenter"_s), {u"--net=/proc/"_s + QString::number(m_sides[i].holder.processId()) + u"/ns/net"_s,
                                           findTool(u"ip"_s), u"addr"_s, u"add"_s, address + u"/24"_s, u"dev"_s,
                                           m_sides[i].interface});
        return ip.waitForFinished() && ip.exitCode() == 0;
    }

private:
    static QByteArray daemonLog(const Side &side)
    {
        QFile file(side.dir.filePath(u"avahi.log"_s));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Until the daemon has said `starts` times that it is up.
    static bool waitForDaemon(const Side &side, int starts)
    {
        return QTest::qWaitFor([&] { return daemonLog(side).count("startup complete") >= starts; }, 10000);
    }

    // False as soon as the process has ended without it.
    static bool waitForLine(QProcess &process, const QByteArray &line)
    {
        bool seen = false;
        (void)QTest::qWaitFor([&] {
            while (process.canReadLine())
                seen = seen || process.readLine().trimmed() == line;
            return seen || process.state() == QProcess::NotRunning;
        }, 10000);
        return seen;
    }

    Side m_sides[2];
};

QByteArray offerList(const QStringList &texts)
{
    QByteArray out = "offers";
    for (const QString &text : texts)
        out += ' ' + enc(text);
    return out;
}

QString entry(const QString &host, const QString &address, int port)
{
    return QStringLiteral("%1 — %2:%3").arg(host, address).arg(port);
}

} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT

    std::unique_ptr<Lan> m_lan;
    QTemporaryDir m_folderA, m_folderA2, m_folderB;

    QString m_lanMissing; // why there is no LAN, once it was tried

    // Makes the LAN the first time; empty when it is up, else why it is not.
    QString lanMissing()
    {
        if (!m_lan && m_lanMissing.isEmpty()) {
            m_lan = std::make_unique<Lan>();
            if (const QString why = m_lan->start(); !why.isEmpty()) {
                m_lan.reset();
                m_lanMissing = u"no DNS-SD test LAN: "_s + why;
            }
        }
        return m_lanMissing;
    }

private slots:
    void cleanupTestCase() { m_lan.reset(); }

    void offers_data()
    {
        QTest::addColumn<QList<DnsSd::Found>>("found");
        QTest::addColumn<QList<Offer>>("expected");
        const DnsSd::Found a{u"alpha"_s, u"alpha.local"_s, QHostAddress(u"192.168.1.20"_s), 5000, {}};
        const DnsSd::Found b{u"Beta"_s, u"beta.local"_s, QHostAddress(u"192.168.1.7"_s), 6000, {}};
        const Offer offerA{u"alpha — 192.168.1.20:5000"_s, u"192.168.1.20"_s, 5000};
        const Offer offerB{u"Beta — 192.168.1.7:6000"_s, u"192.168.1.7"_s, 6000};
        DnsSd::Found v6 = a;
        v6.address = QHostAddress(u"fe80::1"_s);
        DnsSd::Found mapped = b;
        mapped.address = QHostAddress(u"::ffff:192.168.1.7"_s);
        DnsSd::Found noPort = a;
        noPort.port = 0;
        DnsSd::Found secondInterface = a;
        secondInterface.address = QHostAddress(u"10.0.0.3"_s);

        QTest::newRow("one") << QList{a} << QList{offerA};
        QTest::newRow("sorted by text") << QList{b, a} << QList{offerA, offerB};
        QTest::newRow("found on two interfaces alike: once") << QList{a, a} << QList{offerA};
        QTest::newRow("two addresses: both")
            << QList{a, secondInterface} << QList{Offer{u"alpha — 10.0.0.3:5000"_s, u"10.0.0.3"_s, 5000}, offerA};
        QTest::newRow("IPv6 left out") << QList{v6, b} << QList{offerB};
        QTest::newRow("IPv4 in IPv6 form: as IPv4") << QList{mapped} << QList{offerB};
        QTest::newRow("no port, no offer") << QList{noPort} << QList<Offer>{};
    }

    void offers()
    {
        QFETCH(QList<DnsSd::Found>, found);
        QFETCH(QList<Offer>, expected);
        QCOMPARE(PeerDiscovery::offers(found), expected);
    }

    void announcement_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("name");
        const QString long63 = QString(63, u'x');
        QTest::newRow("host name") << u"desk"_s << u"desk"_s;
        QTest::newRow("none: the program's") << QString() << u"Tamsi"_s;
        QTest::newRow("longer than a label: cut") << long63 + u"yz"_s << long63;
        // 21 Chinese characters are 63 bytes; one more does not fit whole.
        QTest::newRow("cut between characters") << QString(22, u'淡') << QString(21, u'淡');
        QTest::newRow("cut before a surrogate pair") << QString(62, u'x') + u"😀"_s << QString(62, u'x');
    }

    void announcement()
    {
        QFETCH(QString, host);
        QFETCH(QString, name);
        const QHostAddress bind(u"192.168.1.20"_s);
        const DnsSd::Announcement announced = PeerDiscovery::announcement(host, 5000, bind);
        QCOMPARE(announced.name, name);
        QCOMPARE(announced.port, quint16(5000));
        QCOMPARE(announced.only, bind);
        QCOMPARE(announced.txt, QList<QByteArray>{"version=" TAMSI_VERSION});
    }

    // The daemon's client library frees and changes its watches and timeouts
    // from inside their own callbacks.
    void pollWatches()
    {
        QtAvahiPoll adapter;
        const AvahiPoll *poll = adapter.poll();
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        struct Seen {
            const AvahiPoll *poll;
            QList<int> events;
        } seen{poll, {}};
        // Wants output first (a pipe's write end is writable at once), then
        // input on the read end it does not own; frees itself on the first read.
        AvahiWatch *writer = poll->watch_new(
            poll, fds[1], AVAHI_WATCH_OUT,
            [](AvahiWatch *w, int, AvahiWatchEvent event, void *data) {
                auto *s = static_cast<Seen *>(data);
                s->events << int(event) << int(s->poll->watch_get_events(w));
                s->poll->watch_update(w, AvahiWatchEvent(0)); // quiet now
            },
            &seen);
        AvahiWatch *reader = poll->watch_new(
            poll, fds[0], AVAHI_WATCH_IN,
            [](AvahiWatch *w, int fd, AvahiWatchEvent event, void *data) {
                auto *s = static_cast<Seen *>(data);
                char byte;
                QCOMPARE(::read(fd, &byte, 1), 1);
                s->events << int(event);
                s->poll->watch_free(w);
            },
            &seen);
        Q_UNUSED(reader);
        QTRY_COMPARE(seen.events, (QList<int>{AVAHI_WATCH_OUT, AVAHI_WATCH_OUT}));
        QCOMPARE(::write(fds[1], "xy", 2), 2);
        QTRY_COMPARE(seen.events.size(), 3);
        QTest::qWait(50); // a second byte waits, but the freed watch hears nothing more
        QCOMPARE(seen.events, (QList<int>{AVAHI_WATCH_OUT, AVAHI_WATCH_OUT, AVAHI_WATCH_IN}));
        poll->watch_free(writer);
        ::close(fds[0]);
        ::close(fds[1]);
    }

    void pollTimeouts()
    {
        QtAvahiPoll adapter;
        const AvahiPoll *poll = adapter.poll();
        struct Seen {
            const AvahiPoll *poll;
            int fired = 0;
        } seen{poll};
        const auto soon = [](int ms) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            tv.tv_usec += ms * 1000;
            tv.tv_sec += tv.tv_usec / 1000000;
            tv.tv_usec %= 1000000;
            return tv;
        };
        static timeval again;
        again = soon(0);
        // Fires, sets itself again from inside, fires again and frees itself.
        poll->timeout_new(poll, &again, [](AvahiTimeout *t, void *data) {
            auto *s = static_cast<Seen *>(data);
            if (++s->fired == 1)
                s->poll->timeout_update(t, &again);
            else
                s->poll->timeout_free(t);
        }, &seen);
        // Set, then put off for good: never fires.
        const timeval past{0, 0};
        AvahiTimeout *never = poll->timeout_new(poll, &past, [](AvahiTimeout *, void *data) {
            static_cast<Seen *>(data)->fired += 100;
        }, &seen);
        poll->timeout_update(never, nullptr);
        QTRY_COMPARE(seen.fired, 2);
        QTest::qWait(50);
        QCOMPARE(seen.fired, 2);
        poll->timeout_free(never);
    }

    // No daemon to be had: start-up, the drop-down and linking by a typed
    // address are as they were, and no box is shown.
    void noDaemon_data()
    {
        QTest::addColumn<bool>("bus");
        QTest::newRow("no message bus") << false;
        QTest::newRow("a bus without the daemon") << true;
    }

    void noDaemon()
    {
        QFETCH(bool, bus);
        EmptyBus emptyBus;
        QTemporaryDir none;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, u"unix:path="_s + none.filePath(u"bus"_s));
        if (bus) {
            if (findTool(u"dbus-daemon"_s).isEmpty())
                QSKIP("dbus-daemon missing (tools/install-deps.sh installs it)");
            QVERIFY(emptyBus.start());
            env.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, emptyBus.address);
        }
        const CopyNet net;
        PeerProcess server(m_folderA.path(), QStringList{u"--bind"_s, net.address(0)} + net.arguments(), {}, env);
        PeerProcess client(m_folderB.path(), QStringList{u"--bind"_s, net.address(1)} + net.arguments(), {}, env);
        QVERIFY(server.started());
        QVERIFY(client.started());
        QCOMPARE(server.call("server " + QByteArray::number(net.controlPort)), QByteArray("ok"));
        QCOMPARE(client.call("mode client"), QByteArray("ok"));
        QCOMPARE(client.call("open-offers"), QByteArray("0"));
        QVERIFY(linkCopies(server, client, net.address(0), net.controlPort));
        QCOMPARE(server.call("boxes"), QByteArray("boxes"));
        QCOMPARE(client.call("boxes"), QByteArray("boxes"));
        QCOMPARE(client.call("offers"), QByteArray("offers"));
    }

    // A listening copy is offered in the other's address box; choosing it and
    // pressing 連線 links the two. Linked, and after the disconnect procedure,
    // it is offered no more; between the two, listening again, it is.
    void foundAndLinked()
    {
        if (const QString missing = lanMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        const int port = 5123;
        const QString serverEntry = entry(m_lan->side(0).host, m_lan->side(0).address, port);
        auto server = m_lan->copy(0, m_folderA.path());
        auto client = m_lan->copy(1, m_folderB.path());
        QVERIFY(server->started());
        QVERIFY(client->started());
        QCOMPARE(client->call("mode client"), QByteArray("ok"));
        QCOMPARE(server->call("server " + QByteArray::number(port)), QByteArray("ok"));

        QCOMPARE(client->waitFor("offers", offerList({serverEntry})), offerList({serverEntry}));
        if (const QString shots = qEnvironmentVariable("TAMSI_SHOTS"); !shots.isEmpty()) {
            QDir().mkpath(shots);
            QCOMPARE(client->call("shot-offers " + enc(shots + u"/offers.png"_s)), QByteArray("ok"));
        }
        QCOMPARE(client->call("choose " + enc(serverEntry)), QByteArray("ok"));
        QCOMPARE(client->call("fields"), m_lan->side(0).address.toLatin1() + ' ' + QByteArray::number(port));
        QCOMPARE(client->call("state"), "2 " + m_lan->side(0).address.toLatin1() + ' '); // connecting is the user's
        QCOMPARE(client->call("connect"), QByteArray("ok"));
        QCOMPARE(client->call("wait-link 0 10000"), QByteArray("ok"));
        QCOMPARE(server->call("wait-link 1 10000"), QByteArray("ok"));
        QCOMPARE(server->call("state"),
                 "1 " + m_lan->side(1).address.toLatin1() + ' ' + enc(u"已連線！"_s));

        // One peer per link: a linked copy is not offered.
        QCOMPARE(client->waitFor("offers", "offers"), QByteArray("offers"));
        // The peer leaves; listening on, the copy is offered again.
        QCOMPARE(client->call("disconnect"), QByteArray("ok"));
        QCOMPARE(server->call("wait-link 2 10000"), QByteArray("ok"));
        QCOMPARE(client->waitFor("offers", offerList({serverEntry})), offerList({serverEntry}));
        // Its user stops listening.
        QCOMPARE(server->call("disconnect"), QByteArray("ok"));
        QCOMPARE(client->waitFor("offers", "offers"), QByteArray("offers"));
        QCOMPARE(client->call("boxes"), "boxes " + enc(u"錯誤|連線中斷！"_s));
        QCOMPARE(server->call("boxes"), "boxes " + enc(u"錯誤|連線中斷！"_s));
    }

    // The daemon goes and comes back (an upgrade restarts it): the listening
    // copy is offered again without its user.
    void daemonRestarts()
    {
        if (const QString missing = lanMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        const int port = 5126;
        const QByteArray offered = offerList({entry(m_lan->side(0).host, m_lan->side(0).address, port)});
        auto server = m_lan->copy(0, m_folderA.path(), {u"--bind"_s, m_lan->side(0).address});
        auto client = m_lan->copy(1, m_folderB.path());
        QVERIFY(server->started());
        QVERIFY(client->started());
        QCOMPARE(server->call("server " + QByteArray::number(port)), QByteArray("ok"));
        QCOMPARE(client->waitFor("offers", offered), offered);
        QVERIFY(m_lan->restartDaemon(0));
        QCOMPARE(client->waitFor("offers", "offers"), QByteArray("offers"));
        QCOMPARE(client->waitFor("offers", offered), offered);
        QCOMPARE(server->call("boxes"), QByteArray("boxes"));
    }

    // --no-announce keeps a listening copy off the list, while a copy beside
    // it, bound to one of the computer's two addresses, is offered at that
    // address only; a copy that ends is offered no more.
    void noAnnounceAndBind()
    {
        if (const QString missing = lanMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        const QString second = u"10.71.0.11"_s;
        QVERIFY(m_lan->addAddress(0, second));
        // Both daemons start afresh, so that nothing earlier tests announced
        // lingers in a cache.
        QVERIFY(m_lan->restartDaemon(0));
        QVERIFY(m_lan->restartDaemon(1));
        const int silentPort = 5124, boundPort = 5125;
        auto silent = m_lan->copy(0, m_folderA.path(), {u"--no-announce"_s});
        // Beside the first copy on the same computer: stream ports of its own.
        auto bound = m_lan->copy(0, m_folderA2.path(), {u"--bind"_s, second, u"--stream-ports"_s, u"6811,6812"_s});
        auto client = m_lan->copy(1, m_folderB.path());
        QVERIFY(silent->started());
        QVERIFY(bound->started());
        QVERIFY(client->started());
        QCOMPARE(client->call("mode client"), QByteArray("ok"));
        QCOMPARE(silent->call("server " + QByteArray::number(silentPort)), QByteArray("ok"));
        QCOMPARE(bound->call("server " + QByteArray::number(boundPort)), QByteArray("ok"));

        const QByteArray onlyBound = offerList({entry(m_lan->side(0).host, second, boundPort)});
        QCOMPARE(client->waitFor("offers", onlyBound), onlyBound);
        QTest::qWait(1500); // both copies asked the same daemon at the same time
        QCOMPARE(client->call("offers"), onlyBound);

        QCOMPARE(silent->call("state"), "2 " + enc(u"Server Mode"_s) + ' ' + enc(u"等待連線..."_s));

        // The drop-down is for client mode: the silent copy finds the bound
        // one too, but offers it only once "Client" is checked.
        QCOMPARE(silent->waitFor("offers", onlyBound), onlyBound);
        QCOMPARE(silent->call("disconnect"), QByteArray("ok"));
        QCOMPARE(silent->call("open-offers"), QByteArray("0"));
        QCOMPARE(silent->call("mode client"), QByteArray("ok"));
        QCOMPARE(silent->call("open-offers"), QByteArray("1"));
        // Typing keeps the entries that hold what was typed.
        QCOMPARE(silent->call("type-offers " + enc(second.left(7))), onlyBound);
        QCOMPARE(silent->call("type-offers " + enc(m_lan->side(0).host.toUpper())), onlyBound);
        QCOMPARE(silent->call("type-offers 10.99"), QByteArray("offers"));

        QCOMPARE(bound->call("quit"), QByteArray("ok"));
        QCOMPARE(client->waitFor("offers", "offers"), QByteArray("offers"));
    }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
