// SPDX-License-Identifier: GPL-3.0-or-later
// The task-bar entry of each copy, as a dock reads it on the session bus
// (com.canonical.Unity.LauncherEntry Update and Query): a file's fraction
// rises on both ends and is cleared at the end; a batch's is the whole
// batch's; a transfer broken off while the user is in another program asks
// for the user until the user is back, and not while the user is at work.
// Two copies on a session bus of the test's own, read by a listener here.

#include "peerprocess.h"
#include "privatebus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

const QString kInterface = u"com.canonical.Unity.LauncherEntry"_s;

struct Shown {
    double progress = 0;
    bool visible = false;
    bool urgent = false;
};

Shown shownFrom(const QVariantMap &properties)
{
    return {properties.value(u"progress"_s).toDouble(), properties.value(u"progress-visible"_s).toBool(),
            properties.value(u"urgent"_s).toBool()};
}

// Every Update on the bus, by the process that sent it.
class Listener : public QObject {
    Q_OBJECT

public:
    struct Update {
        qint64 pid;
        QString service, path, uri;
        Shown shown;
    };
    QList<Update> updates;

    bool listen()
    {
        return QDBusConnection::sessionBus().connect(QString(), QString(), kInterface, u"Update"_s, this,
                                                     SLOT(update(QDBusMessage)));
    }

    QList<Update> of(qint64 pid) const
    {
        QList<Update> found;
        for (const Update &u : updates)
            if (u.pid == pid)
                found << u;
        return found;
    }

private slots:
    void update(const QDBusMessage &message)
    {
        const QVariantList args = message.arguments();
        const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(message.service());
        updates.append({pid.isValid() ? qint64(pid.value()) : -1, message.service(), message.path(), args.value(0).toString(),
                        shownFrom(qdbus_cast<QVariantMap>(args.value(1)))});
    }
};

QString describe(const QList<Listener::Update> &updates)
{
    QStringList out;
    for (const Listener::Update &u : updates)
        out << u"%1%2%3"_s.arg(u.shown.progress, 0, 'f', 3)
                   .arg(u.shown.visible ? u" shown"_s : u" hidden"_s)
                   .arg(u.shown.urgent ? u" urgent"_s : QString());
    return out.join(u", "_s);
}

} // namespace

class TestLauncherEntry : public QObject {
    Q_OBJECT

    CopyNet m_net;
    QTemporaryDir m_dirs[2];
    std::unique_ptr<PeerProcess> m_copies[2]; // 0 listens, 1 connects and sends
    qint64 m_pids[2] = {-1, -1};
    Listener m_listener;

    PeerProcess &receiver() { return *m_copies[0]; }
    PeerProcess &sender() { return *m_copies[1]; }
    QList<Listener::Update> updatesOf(int copy) const { return m_listener.of(m_pids[copy]); }

    // The last Update of `copy` once it satisfies `test`.
    template <typename Test>
    bool lastOf(int copy, Test test, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] {
            const QList<Listener::Update> u = updatesOf(copy);
            return !u.isEmpty() && test(u.last().shown);
        }, timeoutMs);
    }

    QString file(int copy, const QString &name, qsizetype size)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        const QString path = m_dirs[copy].filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != size)
            return {};
        return path;
    }

    // What the entry that sent `update` answers a dock that asks.
    static std::optional<std::pair<QString, Shown>> query(const Listener::Update &update)
    {
        const QDBusMessage call = QDBusMessage::createMethodCall(update.service, update.path, kInterface, u"Query"_s);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return std::nullopt;
        return std::pair{reply.arguments()[0].toString(), shownFrom(qdbus_cast<QVariantMap>(reply.arguments()[1]))};
    }

    // Sends `paths` from the sender, standing still at `pauseAt` bytes of a
    // file; true once it stands there.
    bool sendPaused(const QStringList &paths, qint64 pauseAt)
    {
        QByteArray pick = "pick";
        for (const QString &p : paths)
            pick += ' ' + PeerProcess::enc(p);
        return sender().call(pick).startsWith("ok ") && sender().call("pause-send " + QByteArray::number(pauseAt)) == "ok"
            && sender().call("send") == "ok" && sender().waitFor("paused", "1") == "1";
    }

    // Both entries back to nothing shown; each copy's boxes taken.
    bool settled()
    {
        sender().call("resume-send"); // after a case that failed midway
        // Both users at work: a window the peer opens asks for one who is away.
        for (auto &copy : m_copies)
            copy->call("back"); // a desktop without a seat has no focus to give
        const auto cleared = [](const Shown &s) { return !s.visible && !s.urgent; };
        const bool done = (updatesOf(0).isEmpty() || lastOf(0, cleared)) && (updatesOf(1).isEmpty() || lastOf(1, cleared))
            && sender().waitFor("sending", "0") == "0" && receiver().waitFor("receiving", "0") == "0";
        receiver().call("boxes");
        sender().call("boxes");
        m_listener.updates.clear();
        return done;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(privatebus::pid > 0, "dbus-daemon (package dbus-daemon) could not be started");
        QVERIFY(m_listener.listen());
        for (int copy : {0, 1}) {
            QVERIFY(m_dirs[copy].isValid());
            m_copies[copy] = std::make_unique<PeerProcess>(m_net, copy, m_dirs[copy].path());
            QVERIFY(m_copies[copy]->started());
            m_pids[copy] = m_copies[copy]->call("pid").toLongLong();
            QVERIFY(m_pids[copy] > 0);
        }
        QVERIFY(linkCopies(receiver(), sender(), m_net.address(0), m_net.controlPort));
    }

    void cleanupTestCase()
    {
        for (auto &copy : m_copies)
            copy.reset();
    }

    // 4 MiB that stands still at a quarter and at 5/8: each end shows it
    // rising, answers a dock that asks, and is cleared once the file is kept.
    void fractionRises()
    {
        QVERIFY(settled());
        const qint64 size = 4 << 20;
        const QString path = file(1, u"rising.bin"_s, size);
        QVERIFY(!path.isEmpty());
        QVERIFY(sendPaused({path}, size / 4));
        const auto atLeast = [](double f) { return [f](const Shown &s) { return s.visible && s.progress >= f; }; };
        for (int copy : {0, 1})
            QVERIFY2(lastOf(copy, atLeast(0.25)), qPrintable(describe(updatesOf(copy))));

        // A dock started now asks each entry.
        for (int copy : {0, 1}) {
            const Listener::Update last = updatesOf(copy).last();
            QVERIFY(last.path.startsWith(u"/com/canonical/unity/launcherentry/"_s));
            const auto answer = query(last);
            QVERIFY(answer);
            QCOMPARE(answer->first, u"application://tamsi.desktop"_s);
            QCOMPARE(answer->first, last.uri);
            QVERIFY(answer->second.visible && !answer->second.urgent);
            QVERIFY2(answer->second.progress >= 0.25 && answer->second.progress < 0.5,
                     qPrintable(QString::number(answer->second.progress)));
        }

        QCOMPARE(sender().call("pause-send " + QByteArray::number(size * 5 / 8)), QByteArray("ok"));
        QCOMPARE(sender().call("resume-send"), QByteArray("ok"));
        QCOMPARE(sender().waitFor("paused", "1"), QByteArray("1"));
        for (int copy : {0, 1})
            QVERIFY2(lastOf(copy, atLeast(0.625)), qPrintable(describe(updatesOf(copy))));
        QCOMPARE(sender().call("resume-send"), QByteArray("ok"));

        for (int copy : {0, 1}) {
            QVERIFY2(lastOf(copy, [](const Shown &s) { return !s.visible; }), qPrintable(describe(updatesOf(copy))));
            const QList<Listener::Update> updates = updatesOf(copy);
            const QString seen = describe(updates);
            QCOMPARE(updates.last().shown.progress, 0.0);
            QVERIFY(!updates.last().shown.urgent);
            // Rising, by 1% at least (full excepted), never urgent.
            QSet<double> between;
            for (qsizetype i = 0; i + 1 < updates.size(); ++i) {
                const Shown &s = updates[i].shown;
                QVERIFY2(s.visible && !s.urgent, qPrintable(seen));
                if (s.progress > 0 && s.progress < 1)
                    between.insert(s.progress);
                if (i > 0) {
                    const double step = s.progress - updates[i - 1].shown.progress;
                    QVERIFY2(step >= 0.01 - 1e-9 || (s.progress == 1 && step > 0), qPrintable(seen));
                }
            }
            QVERIFY2(between.size() >= 2, qPrintable(seen));
            QVERIFY(!query(updates.last())->second.visible);
        }
        QCOMPARE(QFile(m_dirs[0].filePath(u"rising.bin"_s)).size(), size);
    }

    // Three files picked together: the sender's fraction is the batch's, as
    // its window's bar; that of the file under way would be another.
    void batchFraction()
    {
        QVERIFY(settled());
        const QStringList paths{file(1, u"b1.bin"_s, 4 << 20), file(1, u"b2.bin"_s, 8 << 20),
                                file(1, u"b3.bin"_s, 2 << 20)};
        QVERIFY(!paths.contains(QString()));
        // Only the second file reaches 6 MiB: (4 + 6..8) of 14 MiB is 71..86%,
        // 75..100% of the file. The bar catches up with the pause by and by.
        QVERIFY(sendPaused(paths, 6 << 20));
        double bar = -1;
        const bool same = QTest::qWaitFor([&] {
            const QList<QByteArray> state = sender().call("send-state").split(' ').value(0).split('/');
            bar = state.value(0).toDouble() / std::max(1.0, state.value(1).toDouble());
            const QList<Listener::Update> u = updatesOf(1);
            return bar > 0.71 && bar < 0.86 && !u.isEmpty() && u.last().shown.visible
                && qAbs(u.last().shown.progress - bar) < 0.011;
        }, 20000);
        QVERIFY2(same, qPrintable(QString::number(bar) + u" | "_s + describe(updatesOf(1))));
        QCOMPARE(sender().call("resume-send"), QByteArray("ok"));
        QVERIFY2(lastOf(1, [](const Shown &s) { return !s.visible; }), qPrintable(describe(updatesOf(1))));
        const QList<Listener::Update> updates = updatesOf(1);
        for (qsizetype i = 1; i + 1 < updates.size(); ++i)
            QVERIFY2(updates[i].shown.progress >= updates[i - 1].shown.progress, qPrintable(describe(updates)));
        for (const QString &name : {u"b1.bin"_s, u"b2.bin"_s, u"b3.bin"_s})
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dirs[0].filePath(name)), 20000);
    }

    // One end breaks the transfer off; the other end's user is in another
    // program, or at work. Urgent only on an end whose user is away, until
    // that user comes back; the transfer is cleared on both.
    void urgentWhenAway_data()
    {
        QTest::addColumn<int>("away");    // the copy whose user is away, -1 none
        QTest::addColumn<int>("aborter"); // the copy that breaks it off, -1 none
        QTest::addColumn<int>("urgent");  // the copy that asks for its user, -1 none
        QTest::newRow("receiver away, the sender aborts") << 0 << 1 << 0;
        QTest::newRow("sender away, the receiver aborts") << 1 << 0 << 1;
        QTest::newRow("receiver at work, the sender aborts") << -1 << 1 << -1;
        QTest::newRow("sender at work, the receiver aborts") << -1 << 0 << -1;
        QTest::newRow("attention asked, while away") << 1 << -1 << 1;
    }

    void urgentWhenAway()
    {
        QFETCH(int, away);
        QFETCH(int, aborter);
        QFETCH(int, urgent);
        QVERIFY(settled());
        if (aborter < 0) {
            QCOMPARE(m_copies[away]->call("away"), QByteArray("ok"));
            QCOMPARE(m_copies[urgent]->call("attention"), QByteArray("ok"));
        } else {
            const QString path = file(1, u"broken.bin"_s, 8 << 20);
            QVERIFY(sendPaused({path}, 1 << 20));
            for (int copy : {0, 1}) // each window the transfer opened has had the focus
                QVERIFY2(lastOf(copy, [](const Shown &s) { return s.visible; }), qPrintable(describe(updatesOf(copy))));
            for (int copy : {0, 1}) // each user at work in the program, or away
                QCOMPARE(m_copies[copy]->call(copy == away ? "away" : "back"), QByteArray("ok"));
            QCOMPARE(m_copies[aborter]->call(aborter == 1 ? "abort-send" : "abort-receive"), QByteArray("ok"));
            for (int copy : {0, 1})
                QVERIFY2(lastOf(copy, [](const Shown &s) { return !s.visible; }), qPrintable(describe(updatesOf(copy))));
            // A sender held still hears of the broken stream once it goes on.
            QCOMPARE(sender().call("resume-send"), QByteArray("ok"));
        }
        if (urgent >= 0) {
            QVERIFY2(lastOf(urgent, [](const Shown &s) { return s.urgent && !s.visible; }),
                     qPrintable(describe(updatesOf(urgent))));
            const Listener::Update last = updatesOf(urgent).last();
            QVERIFY(query(last)->second.urgent);
            QCOMPARE(m_copies[urgent]->call("back"), QByteArray("ok"));
            QVERIFY2(lastOf(urgent, [](const Shown &s) { return !s.urgent; }), qPrintable(describe(updatesOf(urgent))));
        }
        // Whatever has come by now: the end at work never asked for its user.
        QCOMPARE(sender().waitFor("sending", "0"), QByteArray("0"));
        QCOMPARE(receiver().waitFor("receiving", "0"), QByteArray("0"));
        for (int copy : {0, 1}) {
            if (copy == urgent)
                continue;
            for (const Listener::Update &u : updatesOf(copy))
                QVERIFY2(!u.shown.urgent, qPrintable(describe(updatesOf(copy))));
        }
        if (away >= 0 && away != urgent)
            QCOMPARE(m_copies[away]->call("back"), QByteArray("ok"));
    }

    // A file offered while its user works elsewhere: the window it opens
    // can't come to the front and, away from X11, nothing flags it but the
    // entry, which asks for the user until the user comes back.
    void offerWhileAway()
    {
        if (PeerProcess::platform() == u"offscreen")
            QSKIP("the offscreen platform gives a window the focus as it opens");
        QVERIFY(settled());
        QCOMPARE(receiver().call("away"), QByteArray("ok"));
        const QString path = file(1, u"offered.bin"_s, 64 << 10);
        QVERIFY(sender().call("pick " + PeerProcess::enc(path)).startsWith("ok "));
        QCOMPARE(sender().call("send"), QByteArray("ok"));
        QVERIFY2(lastOf(0, [](const Shown &s) { return s.urgent; }), qPrintable(describe(updatesOf(0))));
        const QString done = u"Tamsi|檔案傳輸完畢！"_s;
        QVERIFY(boxesUntil(receiver(), done).contains(done));
        QVERIFY2(lastOf(0, [](const Shown &s) { return s.urgent && !s.visible; }), qPrintable(describe(updatesOf(0))));
        for (const Listener::Update &u : updatesOf(1))
            QVERIFY2(!u.shown.urgent, qPrintable(describe(updatesOf(1))));
        // A headless Wayland desktop has no seat: nobody can come back to it.
        if (PeerProcess::platform() == u"wayland")
            return;
        QCOMPARE(receiver().call("back"), QByteArray("ok"));
        QVERIFY2(lastOf(0, [](const Shown &s) { return !s.urgent; }), qPrintable(describe(updatesOf(0))));
    }
};

int main(int argc, char *argv[])
{
    privatebus::start();
    QCoreApplication app(argc, argv);
    TestLauncherEntry test;
    const int result = QTest::qExec(&test, argc, argv);
    privatebus::stop();
    return result;
}
#include "test_launcherentry.moc"
