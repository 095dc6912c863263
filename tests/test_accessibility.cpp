// SPDX-License-Identifier: GPL-3.0-or-later
// What a screen reader sees of the program and what a keyboard alone does
// with it: two copies on an X server of the test's own, with a session bus
// and the accessibility bus of their own, read over AT-SPI as Orca reads
// them, driven by key presses sent through the X server. The copies speak
// the language of the test's environment; the names are checked in it.

#include "peerprocess.h"
#include "testfiles.h"
#include "x11watch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

// Debian's own Python, where python3-pyatspi is, before any other on the path.
QString python()
{
    const QString system = u"/usr/bin/python3"_s;
    return QFileInfo::exists(system) ? system : u"python3"_s;
}

struct Node {
    QString window, role, name, description;
    QStringList states;
};


} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

    QProcess m_bus;
    QTemporaryDir m_dir;
    std::unique_ptr<CopyNet> m_net;
    std::unique_ptr<PeerProcess> m_copy[2];
    QList<Node> m_tree;
    bool m_english = false;

    // A name as the copies show it.
    QString t(const QString &chinese, const QString &english) const { return m_english ? english : chinese; }

    // The accessible objects of a copy (copy 0 unless told), as AT-SPI gives them.
    QList<Node> readTree(PeerProcess *copy = nullptr)
    {
        QProcess reader;
        reader.start(python(), {QStringLiteral(TAMSI_A11Y_TREE),
                                QString::number((copy ? copy : m_copy[0].get())->process().processId())});
        if (!reader.waitForFinished(60000))
            return {};
        const QJsonDocument doc = QJsonDocument::fromJson(reader.readAllStandardOutput());
        QList<Node> nodes;
        for (const QJsonValue v : doc.array()) {
            const QJsonObject o = v.toObject();
            QStringList states;
            for (const QJsonValue s : o[u"states"].toArray())
                states << s.toString();
            nodes.append({o[u"window"].toString(), o[u"role"].toString(), o[u"name"].toString(),
                          o[u"description"].toString(), states});
        }
        if (nodes.isEmpty())
            qWarning() << "tree not read:" << doc.toJson() << reader.readAllStandardError();
        return nodes;
    }

    static bool key(const QStringList &keys)
    {
        return QProcess::execute(u"xdotool"_s, QStringList{u"key"_s, u"--delay"_s, u"50"_s} + keys) == 0;
    }

private slots:
    void initTestCase()
    {
        if (QProcess::execute(python(), {u"-c"_s, u"import pyatspi"_s}) != 0)
            QSKIP("python3-pyatspi missing (tools/install-deps.sh)");
        if (!QFileInfo::exists(u"/usr/libexec/at-spi-bus-launcher"_s))
            QSKIP("at-spi2-core missing (tools/install-deps.sh)");
        if (QStandardPaths::findExecutable(u"xdotool"_s).isEmpty())
            QSKIP("xdotool missing (tools/install-deps.sh)");
        if (qgetenv("QT_QPA_PLATFORM") != "xcb")
            QSKIP("no X server of the test's own (package xvfb, tools/install-deps.sh)");

        // A session bus of the test's own; it starts the accessibility bus on demand.
        m_bus.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address=1"_s});
        QVERIFY2(m_bus.waitForStarted(), "dbus-daemon (package dbus-daemon) could not be started");
        QTRY_VERIFY(m_bus.canReadLine());
        const QByteArray address = m_bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        qunsetenv("AT_SPI_BUS_ADDRESS");

        m_net = std::make_unique<CopyNet>();
        const QStringList launcher{u"env"_s, u"QT_QPA_PLATFORM=xcb"_s, u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"_s};
        for (int copy = 0; copy < 2; ++copy) {
            m_copy[copy] = std::make_unique<PeerProcess>(
                m_dir.path(),
                QStringList{u"--bind"_s, m_net->address(copy), u"--camera"_s, u"test"_s, u"--no-announce"_s}
                    + m_net->arguments(),
                launcher);
            QVERIFY(m_copy[copy]->started());
        }
        // Copy 0 shows every window and a box, as a user would meet them.
        PeerProcess &shown = *m_copy[0];
        m_english = shown.call("language").startsWith("Error ");
        QCOMPARE(m_english, qEnvironmentVariable("LANG").startsWith(u"en"));
        QCOMPARE(shown.call("real-boxes"), "ok");
        for (const char *form : {"EstablishForm", "MessageForm", "SendForm", "ReceiveForm", "CaptureForm",
                                 "GetCaptureForm"})
            QCOMPARE(shown.call(QByteArray("show ") + form), "ok");
        QCOMPARE(shown.call("click-main Message"), "ok"); // refused without a link: a box
        QCOMPARE(shown.waitFor("open-boxes", "1"), "1");
        m_tree = readTree();
        QVERIFY(!m_tree.isEmpty());
    }

    void cleanupTestCase()
    {
        for (auto &copy : m_copy)
            copy.reset();
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.terminate();
            m_bus.waitForFinished(5000);
        }
    }

    void windows()
    {
        const QStringList captions{u"Tamsi"_s,
                                   t(u"建立連線"_s, u"Connection"_s),
                                   t(u"傳送訊息"_s, u"Messages"_s),
                                   t(u"傳送檔案"_s, u"Send Files"_s),
                                   t(u"接收檔案"_s, u"Receive File"_s),
                                   t(u"傳送畫面"_s, u"Show My Camera"_s),
                                   t(u"接收畫面"_s, u"Peer's Camera"_s)};
        for (const QString &caption : captions) {
            const auto at = std::find_if(m_tree.cbegin(), m_tree.cend(), [&](const Node &n) {
                return n.role == u"frame" && n.name == caption;
            });
            QVERIFY2(at != m_tree.cend(), qPrintable(u"no frame named "_s + caption));
        }
        const auto box = std::find_if(m_tree.cbegin(), m_tree.cend(), [](const Node &n) { return n.role == u"alert"; });
        QVERIFY2(box != m_tree.cend(), "the box is no alert");
        QCOMPARE(box->name, t(u"目前並未連線！"_s, u"Not connected!"_s));
        QCOMPARE(box->description, t(u"錯誤"_s, u"Error"_s));
    }

    void inputNames_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        const QString text = u"text"_s, bar = u"progress bar"_s, status = u"status bar"_s;
        const QString establish = t(u"建立連線"_s, u"Connection"_s), chat = t(u"傳送訊息"_s, u"Messages"_s),
                      send = t(u"傳送檔案"_s, u"Send Files"_s), receive = t(u"接收檔案"_s, u"Receive File"_s),
                      capture = t(u"傳送畫面"_s, u"Show My Camera"_s);
        const QString state = t(u"狀態"_s, u"Status"_s), file = t(u"檔 名"_s, u"File"_s),
                      progress = t(u"傳輸進度"_s, u"Transfer progress"_s);
        QTest::newRow("peer address") << establish << text << t(u"遠端IP"_s, u"Peer IP"_s);
        QTest::newRow("port") << establish << text << u"Port"_s;
        QTest::newRow("link status") << establish << text << state;
        QTest::newRow("own address") << establish << text << t(u"本機IP"_s, u"My IP"_s);
        QTest::newRow("conversation") << chat << text << t(u"接收"_s, u"Received"_s);
        QTest::newRow("chat input") << chat << text << t(u"傳送"_s, u"Write"_s);
        QTest::newRow("file to send") << send << text << file;
        QTest::newRow("send progress") << send << bar << progress;
        QTest::newRow("send status") << send << status << state;
        QTest::newRow("file received") << receive << text << file;
        QTest::newRow("receive progress") << receive << bar << progress;
        QTest::newRow("receive status") << receive << status << state;
        const QString speed = t(u"傳輸速度"_s, u"Transfer speed"_s);
        QTest::newRow("send speed") << send << u"label"_s << speed;
        QTest::newRow("receive speed") << receive << u"label"_s << speed;
        QTest::newRow("pictures per second") << capture << text << t(u"每秒張數"_s, u"Pictures/s"_s);
    }

    void inputNames()
    {
        QFETCH(QString, window);
        QFETCH(QString, role);
        QFETCH(QString, name);
        const bool found = std::any_of(m_tree.cbegin(), m_tree.cend(), [&](const Node &n) {
            return n.window == window && n.role == role && n.name == name;
        });
        if (!found) {
            for (const Node &n : m_tree)
                if (n.window == window)
                    qWarning() << n.role << n.name << n.description;
        }
        QVERIFY(found);
    }

    // Nothing a user types into or reads progress from goes without a name.
    void noNamelessInput()
    {
        for (const Node &n : m_tree) {
            if (n.role == u"text" || n.role == u"entry" || n.role == u"progress bar" || n.role == u"status bar"
                || n.role == u"password text")
                QVERIFY2(!n.name.isEmpty(), qPrintable(n.window + u": nameless "_s + n.role));
        }
        const bool picture = std::any_of(m_tree.cbegin(), m_tree.cend(), [this](const Node &n) {
            return n.window == t(u"接收畫面"_s, u"Peer's Camera"_s) && n.name == t(u"畫面"_s, u"Picture"_s);
        });
        QVERIFY2(picture, "the peer's picture has no name");
    }

    void escapeClosesBox()
    {
        PeerProcess &shown = *m_copy[0];
        // A repeat leaves the keyboard where it is: a box new to the screen takes it.
        QCOMPARE(shown.call("close-box 0"), "ok");
        QCOMPARE(shown.waitFor("open-boxes", "0"), "0");
        QCOMPARE(shown.call("click-main Message"), "ok");
        QCOMPARE(shown.waitFor("open-boxes", "1"), "1");
        QTest::qWait(300); // the box is at the front and has the focus
        QVERIFY(key({u"Escape"_s}));
        QCOMPARE(shown.waitFor("open-boxes", "0"), "0");
    }

    // The mode buttons by Space and the arrow keys, then a chat typed and sent.
    void chatByKeyboard()
    {
        PeerProcess &client = *m_copy[1];
        PeerProcess &server = *m_copy[0];
        QCOMPARE(client.call("show EstablishForm"), "ok");
        QTest::qWait(300);
        QVERIFY(key({u"space"_s}));
        QCOMPARE(client.waitFor("modes", "1 0"), "1 0");
        QVERIFY(key({u"Right"_s}));
        QCOMPARE(client.waitFor("modes", "0 1"), "0 1");
        QVERIFY(key({u"Left"_s}));
        QCOMPARE(client.waitFor("modes", "1 0"), "1 0");
        QVERIFY(key({u"Right"_s}));
        QCOMPARE(client.waitFor("modes", "0 1"), "0 1");

        const int port = m_net->controlPort;
        QVERIFY(linkCopies(server, client, m_net->address(0), port));

        // From the main window: Tab to "傳 送 訊 息", Space; the chat window
        // opens with the input focused; type, Tab to "送出", Space.
        QCOMPARE(client.call("show MainForm"), "ok");
        QTest::qWait(300);
        QVERIFY(key({u"Tab"_s, u"space"_s}));
        QCOMPARE(client.waitFor("visible MessageForm", "1"), "1");
        QTest::qWait(300);
        QCOMPARE(QProcess::execute(u"xdotool"_s, {u"type"_s, u"--delay"_s, u"50"_s, u"hello there"_s}), 0);
        QVERIFY(key({u"Tab"_s, u"space"_s}));
        const QByteArray shownThere = PeerProcess::enc(t(u"<接收>"_s, u"<Received>"_s) + u"\nhello there"_s);
        QElapsedTimer timer;
        timer.start();
        QByteArray memo;
        while ((memo = server.call("memo1")).indexOf(shownThere) < 0 && timer.elapsed() < 20000)
            QTest::qWait(50);
        QVERIFY2(memo.contains(shownThere), (memo + " / here: " + client.call("memo1")).constData());
    }

    // From the main window to the file-sending window, the file dialog and
    // the send, by keys alone; the file arrives at the peer.
    void fileByKeyboard()
    {
        PeerProcess &client = *m_copy[1];
        const QString folder = m_dir.filePath(u"out"_s); // the peer saves in m_dir: not the same file
        QVERIFY(QDir().mkpath(folder));
        QFile source(folder + u"/note.txt"_s);
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write("sent by keyboard");
        source.close();

        // The focus is still on "傳 送 訊 息": Tab to "傳 送 檔 案", Space.
        QCOMPARE(client.call("show MainForm"), "ok");
        QTest::qWait(300);
        QVERIFY(key({u"Tab"_s, u"space"_s}));
        QCOMPARE(client.waitFor("visible SendForm", "1"), "1");
        QTest::qWait(300);
        // The window opens on the path box: Tab to "選取檔案", Space; the
        // dialog opens on its file name box.
        QVERIFY(key({u"Tab"_s, u"space"_s}));
        QTest::qWait(1000);
        QCOMPARE(QProcess::execute(u"xdotool"_s, {u"type"_s, u"--delay"_s, u"20"_s, source.fileName()}), 0);
        QVERIFY(key({u"Return"_s}));
        QTRY_COMPARE_WITH_TIMEOUT(PeerProcess::dec(client.call("cwd")), folder, 10000);
        QTest::qWait(300);
        const QByteArray onPick = PeerProcess::enc(t(u"傳送檔案"_s, u"Send Files"_s)) + ' '
            + PeerProcess::enc(t(u"選取檔案"_s, u"Choose..."_s));
        QCOMPARE(client.waitFor("focus", onPick), onPick);
        // Back on "選取檔案": Tab to "傳送檔案", Space.
        QVERIFY(key({u"Tab"_s, u"space"_s}));
        const auto arrived = [this] {
            QFile file(m_dir.filePath(u"note.txt"_s));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(arrived(), QByteArray("sent by keyboard"), 20000);
    }

    // What a transfer's speed lines say reaches a screen reader on both
    // ends: the rate while it goes, the figures once it is done.
    void speedLinesHeard()
    {
        PeerProcess &sender = *m_copy[1];
        PeerProcess &receiver = *m_copy[0];
        const QString path = m_dir.filePath(u"out/speed.bin"_s);
        QVERIFY(writeFile(path, pattern(8 << 20)));
        QCOMPARE(sender.call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
        QCOMPARE(sender.call("pause-send 1048576"), "ok");
        QCOMPARE(sender.call("send"), "ok");
        QCOMPARE(sender.waitFor("paused", "1"), "1");

        const QString speed = t(u"傳輸速度"_s, u"Transfer speed"_s);
        struct End {
            PeerProcess *copy;
            QString window;
            QByteArray command;
        };
        const End ends[]{{&sender, t(u"傳送檔案"_s, u"Send Files"_s), "send-speed"},
                         {&receiver, t(u"接收檔案"_s, u"Receive File"_s), "receive-speed"}};
        // The speed line's node as a screen reader finds it in the end's window.
        const auto heard = [&](const End &end) {
            const QList<Node> tree = readTree(end.copy);
            const auto at = std::find_if(tree.cbegin(), tree.cend(), [&](const Node &n) {
                return n.window == end.window && n.role == u"label" && n.name == speed;
            });
            return at == tree.cend() ? u"<no speed line>"_s : at->description;
        };
        const QRegularExpression going(t(u"^\\d+(\\.\\d)? (B|KB|MB|GB)/s，剩餘"_s, u"^\\d+(\\.\\d)? (B|KB|MB|GB)/s, "_s));
        for (const End &end : ends) {
            QTRY_VERIFY_WITH_TIMEOUT(going.match(PeerProcess::dec(end.copy->call(end.command))).hasMatch(), 10000);
            const QString read = heard(end);
            QVERIFY2(going.match(read).hasMatch(), qPrintable(end.window + u": "_s + read));
        }

        QCOMPARE(sender.call("resume-send"), "ok");
        const QRegularExpression done(t(u"^8\\.0 MB，.+，平均 "_s, u"^8\\.0 MB in .+, average "_s));
        for (const End &end : ends) {
            QTRY_VERIFY_WITH_TIMEOUT(done.match(PeerProcess::dec(end.copy->call(end.command))).hasMatch(), 20000);
            QCOMPARE(heard(end), PeerProcess::dec(end.copy->call(end.command)));
        }
    }
};

int main(int argc, char *argv[])
{
    return x11watch::execOnOwnServer<QCoreApplication, TestAccessibility>(argc, argv, [] {});
}
#include "test_accessibility.moc"
