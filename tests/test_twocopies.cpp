// SPDX-License-Identifier: GPL-3.0-or-later
// Two copies of the program, each in its own process on its own loopback
// address, linked and used as two people would.

#include "peerprocess.h"

#include "platform/cp950.h"

#include <QTcpSocket>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {
// Must stay first: the constants below are initialised from it, in the order they are written.
const CopyNet kNet;
const QString kServerAddress = kNet.address(0);
const QString kClientAddress = kNet.address(1);
const int kPort = kNet.controlPort;
} // namespace

// Each test drives two fresh processes by text commands and compares their replies. The two
// folders last as long as the test object, so whatever a copy leaves there is still present for
// the next test.
class TestTwoCopies : public QObject {
    Q_OBJECT

    QTemporaryDir m_serverDir, m_clientDir;
    // Declared after the folders and so destroyed before them: no process outlives the folder it
    // was given.
    std::unique_ptr<PeerProcess> m_server, m_client;

    // A state reply is a number, the other side's address and the encoded status text. The number
    // is 1 on the linked server, 0 on the linked client and 2 on either once the link is gone.
    void link()
    {
        QVERIFY(linkCopies(*m_server, *m_client, kServerAddress, kPort));
        QCOMPARE(m_server->call("state"), "1 " + kClientAddress.toLatin1() + ' ' + PeerProcess::enc(u"已連線！"_s));
        QCOMPARE(m_client->call("state"), "0 " + kServerAddress.toLatin1() + ' ' + PeerProcess::enc(u"已連線！"_s));
    }

    // The server copy linked with a raw peer in place of the client copy.
    void linkRawPeer(QTcpSocket &peer)
    {
        // The raw peer takes over the client's address, so the client copy is ended first.
        m_client.reset();
        QCOMPARE(m_server->call("server " + QByteArray::number(kPort)), QByteArray("ok"));
        // Port 0 lets the system pick a free port; only the address matters here.
        peer.bind(QHostAddress(kClientAddress), 0);
        peer.connectToHost(QHostAddress(kServerAddress), quint16(kPort));
        QVERIFY(peer.waitForConnected(5000));
        // A connected socket only shows that the system took the connection; the copy itself may
        // not have handled it yet.
        QCOMPARE(m_server->call("wait-link 1 10000"), QByteArray("ok"));
    }

private slots:
    void init()
    {
        m_server = std::make_unique<PeerProcess>(kNet, 0, m_serverDir.path());
        m_client = std::make_unique<PeerProcess>(kNet, 1, m_clientDir.path());
        QVERIFY(m_server->started());
        QVERIFY(m_client->started());
    }

    // Runs after a failed test too. The client may already be gone when a raw peer took its place,
    // and resetting an empty pointer does nothing.
    void cleanup()
    {
        m_client.reset();
        m_server.reset();
    }

    // The side that stops shows itself unlinked, while the server left behind goes back to
    // waiting. Here both sides get the box.
    void clientUnlinks()
    {
        link();
        QCOMPARE(m_client->call("disconnect"), QByteArray("ok"));
        QCOMPARE(m_client->call("state"), "2 " + kServerAddress.toLatin1() + ' ' + PeerProcess::enc(u"未連線！"_s));
        QCOMPARE(m_client->call("boxes"), "boxes " + PeerProcess::enc(u"錯誤|連線中斷！"_s));
        // The client's reply says nothing of the server, which learns of the end over the network,
        // so its state is read only after this wait.
        QCOMPARE(m_server->call("wait-link 2 10000"), QByteArray("ok"));
        QCOMPARE(m_server->call("state"), "2 " + kClientAddress.toLatin1() + ' ' + PeerProcess::enc(u"等待連線..."_s));
        QCOMPARE(m_server->call("boxes"), "boxes " + PeerProcess::enc(u"錯誤|連線中斷！"_s));
        // The server listens on: the client links again without the server's user.
        QCOMPARE(m_client->call("client " + kServerAddress.toLatin1() + ' ' + QByteArray::number(kPort)), QByteArray("ok"));
        QCOMPARE(m_client->call("wait-link 0 10000"), QByteArray("ok"));
        QCOMPARE(m_server->call("wait-link 1 10000"), QByteArray("ok"));
    }

    // Unlike a server whose client left, one that stops by itself ends up unlinked rather than
    // waiting.
    void serverUnlinks()
    {
        link();
        QCOMPARE(m_server->call("disconnect"), QByteArray("ok"));
        QCOMPARE(m_client->call("wait-link 2 10000"), QByteArray("ok"));
        QCOMPARE(m_client->call("state"), "2 " + kServerAddress.toLatin1() + ' ' + PeerProcess::enc(u"未連線！"_s));
        QCOMPARE(m_client->call("boxes"), "boxes " + PeerProcess::enc(u"錯誤|連線中斷！"_s));
        QCOMPARE(m_server->call("boxes"), QByteArray("boxes")); // no box on the side that stopped
        QCOMPARE(m_server->call("state"), "2 " + kClientAddress.toLatin1() + ' ' + PeerProcess::enc(u"未連線！"_s));
    }

    void chatBothWays()
    {
        link();
        const QString chinese = u"你好，許先生"_s; // 許 ends in the byte 0x5C
        // The line breaks, the leading space and the empty line must all arrive unchanged.
        const QString lines = u"第一行\n second line\n\n第四行"_s;
        QCOMPARE(m_client->call("chat " + PeerProcess::enc(chinese)), QByteArray("ok"));
        const QByteArray expectServer = PeerProcess::enc(u"<接收>\n"_s + chinese);
        QCOMPARE(m_server->waitFor("memo1", expectServer), expectServer);
        // The chat window has come up on the receiving side without a command to open it.
        QCOMPARE(m_server->call("visible MessageForm"), QByteArray("1"));
        QCOMPARE(m_server->call("chat " + PeerProcess::enc(lines)), QByteArray("ok"));
        const QByteArray expectClient = PeerProcess::enc(u"<傳送>\n"_s + chinese + u"\n<接收>\n"_s + lines);
        QCOMPARE(m_client->waitFor("memo1", expectClient), expectClient);
        // The same two texts as on the client, with the headings swapped: what one side received,
        // the other sent.
        QCOMPARE(m_server->call("memo1"), PeerProcess::enc(u"<接收>\n"_s + chinese + u"\n<傳送>\n"_s + lines));
    }

    // The program's end sends nothing: a peer watching this copy's camera,
    // or waiting for its file, only sees the connection close.
    void quitSendsNothing()
    {
        QTcpSocket peer;
        linkRawPeer(peer);
        // A failed check inside the helper returns only from the helper, so the test has to stop
        // itself.
        if (QTest::currentTestFailed())
            return;
        peer.write("CommandRequest03");
        QVERIFY(peer.waitForBytesWritten(5000));
        // Waiting for the window before the next write keeps the two commands from arriving as one
        // piece, and makes sure the first is under way before the program quits.
        QCOMPARE(m_server->waitFor("visible GetCaptureForm", "1"), QByteArray("1"));
        peer.write("CommandRequest00x.bin");
        QVERIFY(peer.waitForBytesWritten(5000));
        QCOMPARE(m_server->waitFor("visible ReceiveForm", "1"), QByteArray("1"));

        QCOMPARE(m_server->call("quit"), QByteArray("ok"));
        QByteArray got;
        // Ends when the connection closes or after ten seconds without data. The read after the
        // loop collects bytes that came in together with the close.
        while (peer.state() == QAbstractSocket::ConnectedState && peer.waitForReadyRead(10000))
            got += peer.readAll();
        got += peer.readAll();
        QCOMPARE(got, QByteArray());
        QVERIFY(m_server->process().waitForFinished(10000));
    }

    // Chat that reaches the peer in several pieces is one entry; chats sent
    // apart are two; a command right behind a chat is still carried out.
    void chatSplitByTheNetwork()
    {
        QTcpSocket peer;
        linkRawPeer(peer);
        if (QTest::currentTestFailed())
            return;

        QString longChat;
        for (int i = 0; longChat.size() < 20000; ++i)
            longChat += (i % 2 ? u"許功蓋"_s : u"line "_s) + QString::number(i);
        longChat.truncate(20000);
        const QByteArray bytes = cp950::fromUnicode(longChat);
        // Rounded down, so the last piece takes the remainder: 20 bytes would go as 6, 6 and 8.
        // The cuts are made by bytes, without regard to where a character begins.
        const qsizetype third = bytes.size() / 3;
        for (const QByteArray &piece : {bytes.first(third), bytes.sliced(third, third), bytes.sliced(2 * third)}) {
            peer.write(piece);
            QVERIFY(peer.waitForBytesWritten(5000));
            // Short enough that the pieces must still be joined into one entry; the 200 ms further
            // down must be long enough to part two chats.
            QTest::qWait(5);
        }
        const QByteArray one = PeerProcess::enc(u"<接收>\n"_s + longChat);
        QCOMPARE(m_server->waitFor("memo1", one), one);

        peer.write("first");
        QVERIFY(peer.waitForBytesWritten(5000));
        QTest::qWait(200);
        // Chat and command leave in a single write, so the receiver has to find where the text
        // ends: the entry must read just "second", and the command must open its window.
        peer.write("second" + QByteArray("CommandRequest04"));
        QVERIFY(peer.waitForBytesWritten(5000));
        const QByteArray three = PeerProcess::enc(u"<接收>\n"_s + longChat + u"\n<接收>\nfirst\n<接收>\nsecond"_s);
        QCOMPARE(m_server->waitFor("memo1", three), three);
        QCOMPARE(m_server->waitFor("visible CaptureForm", "1"), QByteArray("1"));
    }
};

QTEST_GUILESS_MAIN(TestTwoCopies)
#include "test_twocopies.moc"
