// SPDX-License-Identifier: GPL-3.0-or-later
// The connection window and the connection events, against real sockets on
// loopback: every transition and failure the user can meet.

#include "apptestkit.h"
#include "picture/captureform.h"
#include "desktop/keepalive.h"
#include "testnet.h"

#include <QEventLoop>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
// These constants are initialised from top to bottom, so kAddresses has to stay first: the
// addresses index it, and the ports are looked for on those addresses.
const QList<QHostAddress> kAddresses = testnet::freeLoopbacks(3);
const QHostAddress kLocal = kAddresses[0];
const QHostAddress kPeerA = kAddresses[1];
const QHostAddress kPeerB = kAddresses[2];
const int kPort = testnet::freePort({kLocal});                    // this copy's server
const int kPeerPort = testnet::freePort({kPeerA});                // the raw peer's server, on kPeerA
// kPeerPort is passed along because the raw server starts listening on it later, in
// initTestCase(); at this point that port still looks free and could be picked twice.
const int kClosedPort = testnet::freePort({kPeerA}, {quint16(kPeerPort)}); // nobody listens there

// Runs iptables quietly; its exit code, or -1 when it can't run.
int iptables(const QStringList &arguments)
{
    // A program that can't start, runs past ten seconds or crashes gives -1, so callers that
    // compare with 0 treat it like a refusal by iptables.
    QProcess run;
    run.start(u"iptables"_s, arguments);
    if (!run.waitForFinished(10000) || run.exitStatus() != QProcess::NormalExit)
        return -1;
    return run.exitCode();
}

int socketOption(qintptr fd, int level, int name)
{
    // The -1 remains when getsockopt fails, which tells a failed call from an option that is
    // switched off and reads 0.
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(int(fd), level, name, &value, &size);
    return value;
}
} // namespace

// The copy under test and its peers live in one thread, so both ends move on just while the event
// loop runs. That is why steps wait with QTRY macros instead of blocking, and why a step returns
// after the copy's own side has caught up, not merely the peer's.
class TestConnection : public QObject {
    Q_OBJECT

    QTcpServer m_rawServer;
    // m_peer1 and m_peer2 dial in to the copy's server. m_accepted is the far end of the copy's
    // client connection, taken from m_rawServer by the "raw-accept" step, so steps that use it
    // must come after that one.
    std::unique_ptr<QTcpSocket> m_peer1, m_peer2, m_accepted;

    // A failing check in here returns from this helper alone, not from the test that called it;
    // transitions() therefore asks currentTestFailed() after each step.
    void runStep(const QString &step)
    {
        auto *client = MainForm->ClientSocket1;
        auto *server = MainForm->ServerSocket1;
        if (step == u"server") {
            kit::listenAsServer(kPort);
        } else if (step == u"client") {
            kit::connectAsClient(kPeerA.toString(), kPeerPort);
        } else if (step == u"client-closed") {
            kit::connectAsClient(kPeerA.toString(), kClosedPort);
        } else if (step == u"wait-attempt") {
            QTRY_VERIFY(!client->pending());
        } else if (step == u"raw-accept") {
            // The raw server may see the connection before the client has handled its own success,
            // so the step waits for both ends. Without the second wait the next check could still
            // find the attempt pending.
            QTRY_VERIFY(m_rawServer.hasPendingConnections());
            m_accepted.reset(m_rawServer.nextPendingConnection());
            // The socket comes as a child of the server. Clearing the parent leaves the unique_ptr
            // as its one owner.
            m_accepted->setParent(nullptr);
            QTRY_VERIFY(!client->pending());
        } else if (step == u"raw-close") {
            m_accepted->disconnectFromHost();
            QTRY_VERIFY(!client->Active());
        } else if (step == u"peer-connect" || step == u"peer2-connect") {
            // The count is taken before dialling, so the step waits for one more connection
            // whatever number was there already.
            const qsizetype before = server->Connections().size();
            auto &peer = step == u"peer-connect" ? m_peer1 : m_peer2;
            peer = kit::connectPeer(step == u"peer-connect" ? kPeerA : kPeerB, kLocal, kPort);
            QVERIFY(peer);
            QTRY_COMPARE(server->Connections().size(), before + 1);
        } else if (step == u"peer2-refused") {
            // The refused peer does get connected first, since the listening socket accepts it,
            // and is then dropped. So connectPeer must succeed and the state must fall back to
            // unconnected afterwards.
            m_peer2 = kit::connectPeer(kPeerB, kLocal, kPort);
            QVERIFY(m_peer2);
            QTRY_COMPARE(m_peer2->state(), QAbstractSocket::UnconnectedState);
        } else if (step == u"peer-close") {
            const qsizetype before = server->Connections().size();
            m_peer1->disconnectFromHost();
            QTRY_COMPARE(server->Connections().size(), before - 1);
        } else if (step == u"peer-reset" || step == u"raw-reset") {
            // An abortive close: the copy sees a reset, not an orderly end.
            QTcpSocket *end = step == u"peer-reset" ? m_peer1.get() : m_accepted.get();
            // Lingering switched on with a time of 0 makes the close send a reset. It has to be
            // set before abort(), which gives up the descriptor.
            const linger abortive{1, 0};
            ::setsockopt(int(end->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            end->abort();
            // The wait is on the copy's side, because that is where the reset has to be noticed.
            QTRY_VERIFY(step == u"peer-reset" ? server->Connections().isEmpty() : !client->Active());
        } else if (step == u"button2") {
            EstablishForm->Button2->click();
        } else {
            // A misspelt step in a table fails its row instead of passing as a step that did
            // nothing.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }

    static QStringList boxTexts()
    {
        // Taking the records empties them, so a later call returns just the boxes shown since. A
        // box with another caption or icon gets a prefix, which makes the comparison with the
        // plain expected text fail and show why.
        QStringList texts;
        for (const auto &box : MessageBox::takeRecorded()) {
            const bool errorBox = box.caption == MessageBox::errorCaption() && box.icon == MessageBox::Icon::Error;
            texts << (errorBox ? box.text : u"not an error box: "_s + box.text);
        }
        return texts;
    }

    static QString controlsState()
    {
        const auto *f = EstablishForm;
        QString s;
        // One digit for each control in this order, 1 when enabled: "11111" is the idle window and
        // "00000" one that is listening, connecting or linked. The casts give the braces a single
        // element type, which the loop needs.
        for (const QWidget *w : {static_cast<const QWidget *>(f->RadioButton1), static_cast<const QWidget *>(f->RadioButton2),
                                 static_cast<const QWidget *>(f->Button1), static_cast<const QWidget *>(f->Edit1),
                                 static_cast<const QWidget *>(f->Edit2)})
            s += w->isEnabled() ? u'1' : u'0';
        return s;
    }

private slots:
    void initTestCase()
    {
        kit::createWindows(kLocal);
        CaptureForm->Timer1->setInterval(1000000); // enabled here, but never due
        // Once this listens, the system completes connections to kPeerPort even before a step
        // accepts them. A client attempt can thus succeed with no "raw-accept" in the row.
        QVERIFY(m_rawServer.listen(kPeerA, quint16(kPeerPort)));
    }

    void init()
    {
        // Runs before each test function and each table row. The forms are shared by the whole
        // class, so a row starts from Idle because of this reset, not because of the row before
        // it.
        m_peer1.reset();
        m_peer2.reset();
        m_accepted.reset();
        kit::resetConnection();
        // A row such as "connecting" ends without accepting its connection. Left in the queue,
        // that one would be handed to the next "raw-accept" in place of the right one.
        while (m_rawServer.hasPendingConnections())
            delete m_rawServer.nextPendingConnection();
    }

    void cleanupTestCase()
    {
        // The forms go while the application object still exists, which widgets need.
        DestroyForms();
    }

    // Each row: steps taken from Idle, then the boxes shown (in order) and the
    // window's state. Controls: RadioButton1, RadioButton2, Button1, Edit1, Edit2.
    void transitions_data()
    {
        // Edit1 holds the mode or the peer's address and Edit3 the status. The address outlives
        // the link: after "peer leaves" Edit1 still shows that peer, while linkMode is back to
        // lmNone.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<int>("linkMode");
        QTest::addColumn<QString>("edit1");
        QTest::addColumn<QString>("edit3");
        QTest::addColumn<QString>("controls");

        const QString a = kPeerA.toString(), b = kPeerB.toString();
        const QString lost = QStringLiteral("連線中斷！"), failed = QStringLiteral("無法連線！");
        using QSL = QStringList;
        QTest::newRow("idle, disconnect") << QSL{u"button2"_s} << QSL{} << int(lmNone) << QString() << u"未連線！"_s << u"11111"_s;
        QTest::newRow("listen") << QSL{u"server"_s} << QSL{} << int(lmNone) << u"Server Mode"_s << u"等待連線..."_s << u"00000"_s;
        QTest::newRow("peer accepted") << QSL{u"server"_s, u"peer-connect"_s} << QSL{} << int(lmServer) << a << u"已連線！"_s << u"00000"_s;
        // The second peer must leave no trace: the mode, the address and the status remain those
        // of the first.
        QTest::newRow("second peer refused") << QSL{u"server"_s, u"peer-connect"_s, u"peer2-refused"_s} << QSL{} << int(lmServer) << a << u"已連線！"_s << u"00000"_s;
        // The server goes on listening after a loss, so the status returns to waiting and the
        // controls stay disabled. A client that loses its link returns to Idle instead, as
        // "connected, peer closes" expects.
        QTest::newRow("peer leaves") << QSL{u"server"_s, u"peer-connect"_s, u"peer-close"_s} << QSL{lost} << int(lmNone) << a << u"等待連線..."_s << u"00000"_s;
        QTest::newRow("peer leaves, next peer") << QSL{u"server"_s, u"peer-connect"_s, u"peer-close"_s, u"peer2-connect"_s} << QSL{lost} << int(lmServer) << b << u"已連線！"_s << u"00000"_s;
        QTest::newRow("peer resets") << QSL{u"server"_s, u"peer-connect"_s, u"peer-reset"_s} << QSL{lost} << int(lmNone) << a << u"等待連線..."_s << u"00000"_s;
        // Stopping as a server shows no box, while "connected, disconnect" expects the box of a
        // lost link for the same button. The two ends differ here, and both rows hold that
        // difference.
        QTest::newRow("serving, disconnect") << QSL{u"server"_s, u"peer-connect"_s, u"button2"_s} << QSL{} << int(lmNone) << a << u"未連線！"_s << u"11111"_s;
        QTest::newRow("listening, disconnect") << QSL{u"server"_s, u"button2"_s} << QSL{} << int(lmNone) << u"Server Mode"_s << u"未連線！"_s << u"11111"_s;
        QTest::newRow("connecting") << QSL{u"client"_s} << QSL{} << int(lmNone) << a << u"連線中..."_s << u"00000"_s;
        QTest::newRow("connected") << QSL{u"client"_s, u"raw-accept"_s} << QSL{} << int(lmClient) << a << u"已連線！"_s << u"00000"_s;
        QTest::newRow("attempt fails") << QSL{u"client-closed"_s, u"wait-attempt"_s} << QSL{failed} << int(lmNone) << a << u"未連線！"_s << u"11111"_s;
        QTest::newRow("connected, peer closes") << QSL{u"client"_s, u"raw-accept"_s, u"raw-close"_s} << QSL{lost} << int(lmNone) << a << u"未連線！"_s << u"11111"_s;
        QTest::newRow("connected, peer resets") << QSL{u"client"_s, u"raw-accept"_s, u"raw-reset"_s} << QSL{lost} << int(lmNone) << a << u"未連線！"_s << u"11111"_s;
        QTest::newRow("connected, disconnect") << QSL{u"client"_s, u"raw-accept"_s, u"button2"_s} << QSL{lost} << int(lmNone) << a << u"未連線！"_s << u"11111"_s;
        // The button resets the window but does not call off an attempt under way. If that attempt
        // then succeeds, the link stands with the status of a connected client while the controls
        // remain enabled, hence "11111" beside lmClient.
        QTest::newRow("connecting, disconnect, succeeds") << QSL{u"client"_s, u"button2"_s, u"raw-accept"_s} << QSL{} << int(lmClient) << a << u"已連線！"_s << u"11111"_s;
        // Likewise, an attempt that outlives the button still reports its own failure.
        QTest::newRow("connecting, disconnect, fails") << QSL{u"client-closed"_s, u"button2"_s, u"wait-attempt"_s} << QSL{failed} << int(lmNone) << a << u"未連線！"_s << u"11111"_s;
    }

    void transitions()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, boxes);
        QFETCH(int, linkMode);
        QFETCH(QString, edit1);
        QFETCH(QString, edit3);
        QFETCH(QString, controls);

        for (const QString &step : steps) {
            runStep(step);
            // Going on after a failed step could use a peer that was never made.
            if (QTest::currentTestFailed())
                return;
        }
        // last() needs a list that isn't empty, so each row must have at least one step.
        if (steps.last() != u"client") // a loopback attempt would succeed meanwhile
            QTest::qWait(20);        // let late events show up if there were any
        QCOMPARE(boxTexts(), boxes);
        QCOMPARE(int(LinkMode), linkMode);
        QCOMPARE(EstablishForm->Edit1->text(), edit1);
        QCOMPARE(EstablishForm->Edit3->text(), edit3);
        QCOMPARE(controlsState(), controls);
    }

    void failures_data()
    {
        // Each row lacks or spoils one thing, so its box can have just one cause: "no mode" has
        // both an address and a port. A port that isn't a number is expected through
        // kit::displayedError, with the typed text quoted in the message.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<kit::BoxList>("boxes");

        const auto e = kit::errorBox;
        QTest::newRow("no mode") << QString() << u"1.2.3.4"_s << u"80"_s << kit::BoxList{e(u"請先選擇連線模式！"_s)};
        QTest::newRow("server, no port") << u"server"_s << QString() << QString() << kit::BoxList{e(u"請輸入Port！"_s)};
        QTest::newRow("client, no address") << u"client"_s << QString() << u"80"_s << kit::BoxList{e(u"請輸入IP和Port！"_s)};
        QTest::newRow("client, no port") << u"client"_s << u"127.0.0.22"_s << QString() << kit::BoxList{e(u"請輸入IP和Port！"_s)};
        QTest::newRow("server, port not a number") << u"server"_s << QString() << u"12a"_s
                                                  << kit::BoxList{kit::displayedError(u"'12a' is not a valid integer value"_s)};
        QTest::newRow("client, port not a number") << u"client"_s << u"127.0.0.22"_s << u"x"_s
                                                  << kit::BoxList{kit::displayedError(u"'x' is not a valid integer value"_s)};
    }

    // A refused connect click changes nothing but shows its box.
    void failures()
    {
        QFETCH(QString, mode);
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(kit::BoxList, boxes);

        // An empty mode clicks neither button.
        if (mode == u"server")
            EstablishForm->RadioButton1->click();
        else if (mode == u"client")
            EstablishForm->RadioButton2->click();
        EstablishForm->Edit1->setText(address);
        EstablishForm->Edit2->setText(port);
        // A marker the program would not write itself: finding it again proves that the status was
        // left alone, which an empty box could not show.
        EstablishForm->Edit3->setText(u"before"_s);
        EstablishForm->Button1->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText(boxes));
        QCOMPARE(EstablishForm->Edit3->text(), u"before"_s);
        QCOMPARE(EstablishForm->Edit1->text(), address);
        QVERIFY(EstablishForm->Button1->isEnabled());
        QVERIFY(!MainForm->ServerSocket1->Active());
        QVERIFY(!MainForm->ClientSocket1->pending());
        QCOMPARE(int(LinkMode), int(lmNone));
    }

    void portInUse()
    {
        QTcpServer squatter;
        // kPort is passed along so that the squatter stays off the port the other tests listen on.
        const quint16 taken = testnet::freePort({kLocal}, {quint16(kPort)});
        QVERIFY(squatter.listen(kLocal, taken));
        EstablishForm->RadioButton1->click();
        EstablishForm->Edit2->setText(QString::number(taken));
        EstablishForm->Edit3->setText(u"before"_s);
        EstablishForm->Button1->click();
        const auto boxes = MessageBox::takeRecorded();
        // The count is checked first, as boxes[0] on an empty list would be invalid.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].caption, MessageBox::kNoticeCaption);
        QCOMPARE(boxes[0].text, u"網路錯誤：通訊埠已被使用"_s);
        QCOMPARE(EstablishForm->Edit3->text(), u"before"_s);
        QCOMPARE(EstablishForm->Edit1->text(), QString()); // no "Server Mode": OnListen never ran
        QVERIFY(EstablishForm->Button1->isEnabled());
        // The port was handed to the server before listening failed, so it keeps the new number
        // although it isn't active.
        QCOMPARE(MainForm->ServerSocket1->Port, int(taken));
        QVERIFY(!MainForm->ServerSocket1->Active());
    }

    // "斷線" on a connected client: the close runs the disconnect handler
    // inside it, which clicks "斷線" again; one box, one consistent reset,
    // and the peer sees the connection go.
    void nestedDisconnectOfClient()
    {
        // Switched on so that the disconnect has something to stop; the check below would
        // otherwise pass on a timer that never ran.
        CaptureForm->Timer1->setEnabled(true);
        runStep(u"client"_s);
        runStep(u"raw-accept"_s);
        QCOMPARE(int(LinkMode), int(lmClient));

        int clicks = 0;
        // The outer click and the one made inside the disconnect handler both emit clicked, which
        // gives 2. A count of 1 would mean that the close no longer runs the handler inside it, a
        // higher one that the nesting repeats.
        const auto counter = connect(EstablishForm->Button2, &QPushButton::clicked, this, [&] { ++clicks; });
        QString statusDuringBox;
        // The answerer runs while the box is up, the one moment at which the order of box and
        // reset can be seen.
        MessageBox::setAnswerer([&](const MessageBox::Record &) { statusDuringBox = EstablishForm->Edit3->text(); });
        EstablishForm->Button2->click();
        // Both lambdas refer to locals of this function, so they are removed before the first
        // check that could return early and leave them behind.
        MessageBox::setAnswerer([](const MessageBox::Record &) {});
        disconnect(counter);

        QCOMPARE(boxTexts(), QStringList{u"連線中斷！"_s});
        QCOMPARE(statusDuringBox, u"已連線！"_s); // the box comes before the reset
        QCOMPARE(clicks, 2);
        QVERIFY(!CaptureForm->Timer1->Enabled());
        QCOMPARE(EstablishForm->Edit3->text(), u"未連線！"_s);
        QCOMPARE(controlsState(), u"11111"_s);
        QCOMPARE(int(LinkMode), int(lmNone));
        QTRY_COMPARE(m_accepted->state(), QAbstractSocket::UnconnectedState);
    }

    // A new attempt made while the box of a lost link is open is not undone
    // when the box closes: it ends by its own outcome.
    void reconnectDuringLostBox_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("attempt succeeds") << true;
        QTest::newRow("attempt fails") << false;
    }
    void reconnectDuringLostBox()
    {
        QFETCH(bool, succeeds);
        runStep(u"client"_s);
        runStep(u"raw-accept"_s);
        // Held boxes stay open until they are closed by hand, which leaves time for a new attempt
        // under the open box.
        MessageBox::setHeld(true);
        // A failing check returns from the middle of the test; the guard then still lets boxes be
        // answered again and closes the open ones for the tests that follow.
        const auto answerAgain = qScopeGuard([] { MessageBox::setHeld(false); MessageBox::closeAll(); });
        m_accepted->disconnectFromHost();
        QTRY_COMPARE(MessageBox::openCount(), 1);
        // The link is lost but its box still blocks the usual reset. This click resets the window
        // so that connecting is possible again.
        EstablishForm->Button2->click();
        kit::connectAsClient(kPeerA.toString(), succeeds ? kPeerPort : kClosedPort);
        QTRY_VERIFY(!MainForm->ClientSocket1->pending());
        QVERIFY(MessageBox::close(0)); // the box of the lost link, closed last
        QStringList boxes;
        const QStringList expected = succeeds ? QStringList{u"連線中斷！"_s} : QStringList{u"連線中斷！"_s, u"無法連線！"_s};
        // QTRY_COMPARE evaluates its expression again and again, and boxTexts() empties the
        // records, so the texts are added up across the tries. In the failing case the two boxes
        // may turn up in different tries.
        QTRY_COMPARE((boxes += boxTexts()), expected);
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        QTRY_VERIFY(!MainForm->ClientSocket1->pending());
        QTest::qWait(50);
        // Nothing may come late: closing the old box must neither show a second one nor touch the
        // new attempt.
        QCOMPARE(boxTexts(), QStringList());
        if (succeeds) {
            // No step accepted the second connection, so it must still be queued at the raw
            // server. That proves a fresh link was made and not the old one kept.
            QVERIFY(m_rawServer.hasPendingConnections());
            QCOMPARE(int(LinkMode), int(lmClient));
            QCOMPARE(EstablishForm->Edit3->text(), u"已連線！"_s);
            QVERIFY(MainForm->ClientSocket1->Active());
        } else {
            QCOMPARE(int(LinkMode), int(lmNone));
            QCOMPARE(EstablishForm->Edit3->text(), u"未連線！"_s);
        }
    }

    // A peer that vanishes without closing is noticed: both ends of the
    // control connection probe an idle link.
    void keepAlive()
    {
        runStep(u"server"_s);
        runStep(u"peer-connect"_s);
        const qintptr accepted = MainForm->ServerSocket1->Connections().first()->socket()->socketDescriptor();
        QCOMPARE(socketOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
        // TCP_KEEPIDLE counts in seconds. The system's usual value is two hours, so the limit of
        // 10 fails if keepalive is merely switched on without being shortened.
        QVERIFY(socketOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE) <= 10);
        // Back to Idle, so that the same copy can take the client's part next.
        runStep(u"button2"_s);
        runStep(u"client"_s);
        runStep(u"raw-accept"_s);
        const qintptr client = MainForm->ClientSocket1->Socket()->socket()->socketDescriptor();
        QCOMPARE(socketOption(client, SOL_SOCKET, SO_KEEPALIVE), 1);
        QVERIFY(socketOption(client, IPPROTO_TCP, TCP_KEEPIDLE) <= 10);
        MessageBox::takeRecorded();
    }

    // A peer whose packets stop coming (cable pulled, computer gone) ends like
    // one that left, on either end, once the shortened keepalive gives up; no
    // raw socket text. Needs root and iptables to drop the packets.
    void peerVanishes_data()
    {
        // The server goes back to waiting with one box. The client is expected to show two, the
        // failed connection first and the lost link second, and to end unconnected.
        QTest::addColumn<QString>("role");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("edit3");
        QTest::newRow("server") << u"server"_s << QStringList{u"連線中斷！"_s} << u"等待連線..."_s;
        QTest::newRow("client") << u"client"_s << QStringList{u"無法連線！"_s, u"連線中斷！"_s} << u"未連線！"_s;
    }

    void peerVanishes()
    {
        QFETCH(QString, role);
        QFETCH(QStringList, boxes);
        QFETCH(QString, edit3);
        // -S lists the rules and changes nothing, so it tries out iptables without side effects.
        // For a user who isn't root the first test is enough and iptables isn't started.
        if (::geteuid() != 0 || iptables({u"-S"_s, u"INPUT"_s}) != 0)
            QSKIP("needs root and iptables to drop the peer's packets");

        // The limits come before the steps, so that the connection is set up under them; the guard
        // passes the default values again however the test ends.
        setKeepAliveLimits({1, 1, 2, 2000});
        const auto restore = qScopeGuard([] { setKeepAliveLimits({}); });
        if (role == u"server") {
            runStep(u"server"_s);
            runStep(u"peer-connect"_s);
        } else {
            runStep(u"client"_s);
            runStep(u"raw-accept"_s);
        }
        // Incoming packets from the peer to this copy are dropped without an answer, so neither a
        // close nor a reset arrives. One list serves both calls, because -D removes a rule that
        // matches the inserted one exactly.
        const QStringList rule{u"INPUT"_s, u"-s"_s, kPeerA.toString(), u"-d"_s, kLocal.toString(), u"-j"_s, u"DROP"_s};
        // -I puts the rule at the front, ahead of rules that might accept the packets. The guard
        // follows the check, so it removes the rule just when it was inserted.
        QCOMPARE(iptables(QStringList{u"-I"_s} + rule), 0);
        const auto unblock = qScopeGuard([&] { iptables(QStringList{u"-D"_s} + rule); });

        // The first wait covers the time until keepalive gives up, the second the handling in the
        // window after it.
        QTRY_COMPARE_WITH_TIMEOUT(int(LinkMode), int(lmNone), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(EstablishForm->Edit3->text(), edit3, 5000);
        QCOMPARE(boxTexts(), boxes);
    }

    // Stopping the server closes its peers silently here; the picture timer goes on.
    void serverStopClosesPeersSilently()
    {
        // Running beforehand, so that the check at the end can tell whether stopping the server
        // touched it. peerLeavingStopsPictureTimer() holds the opposite case.
        CaptureForm->Timer1->setEnabled(true);
        runStep(u"server"_s);
        runStep(u"peer-connect"_s);
        runStep(u"button2"_s);
        QTRY_COMPARE(m_peer1->state(), QAbstractSocket::UnconnectedState);
        QTest::qWait(20);
        QCOMPARE(boxTexts(), QStringList());
        QVERIFY(CaptureForm->Timer1->Enabled());
        // The form is shared, so the timer is not left running for later tests.
        CaptureForm->Timer1->setEnabled(false);
    }

    void peerLeavingStopsPictureTimer()
    {
        runStep(u"server"_s);
        runStep(u"peer-connect"_s);
        // Switched on after the link is up, so the peer's leaving is the one step left that can
        // stop it.
        CaptureForm->Timer1->setEnabled(true);
        runStep(u"peer-close"_s);
        QVERIFY(!CaptureForm->Timer1->Enabled());
    }

    void radioButtonsToggleAddressBox()
    {
        EstablishForm->RadioButton1->click();
        QVERIFY(!EstablishForm->Edit1->isEnabled());
        EstablishForm->RadioButton2->click();
        QVERIFY(EstablishForm->Edit1->isEnabled());
        // Server mode disables the address box first; otherwise the reset would have nothing to
        // enable and the check would prove nothing. The checked mode must survive the reset.
        EstablishForm->RadioButton1->click();
        EstablishForm->Button2->click(); // the reset enables it whatever mode is checked
        QVERIFY(EstablishForm->Edit1->isEnabled());
        QVERIFY(EstablishForm->RadioButton1->isChecked());
    }

    // The buttons that need a link refuse without one; "建 立 連 線" always works.
    void mainButtonsRefuseWhenNotLinked()
    {
        // The records are taken after each click, so each button has to show exactly one box of
        // its own.
        for (QPushButton *button : {MainForm->Message, MainForm->File, MainForm->Capture, MainForm->GetCapture}) {
            button->click();
            QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"目前並未連線！"_s)}));
        }
        // No refused button may have opened its window behind the box.
        for (const QWidget *w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible() || w == MainForm, qPrintable(w->windowTitle()));

        // Emptied first, so that the address found below must have come from this click.
        EstablishForm->Edit4->clear();
        MainForm->Establish->click();
        QVERIFY(EstablishForm->isVisible());
        QCOMPARE(EstablishForm->Edit4->text(), kLocal.toString()); // the bound address is the one to tell
        QVERIFY2(EstablishForm->Edit4->toolTip().contains(u"127.0.0.1"_s), qPrintable(EstablishForm->Edit4->toolTip()));
        MessageBox::takeRecorded();
        EstablishForm->hide();
    }
};

// This test drives real widgets, so it needs the full application and a platform to run on, unlike
// the tests with a guiless main.
QTEST_MAIN(TestConnection)
#include "test_connection.moc"
