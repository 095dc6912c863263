// Two copies of the program, each in its own process on its own loopback
// address, linked and used as two people would.

#include "peerprocess.h"

#include <QTemporaryDir>

namespace {
const QString kServerAddress = QStringLiteral("127.0.0.2");
const QString kClientAddress = QStringLiteral("127.0.0.3");
constexpr int kPort = 47100;
} // namespace

class TestTwoCopies : public QObject {
    Q_OBJECT

    QTemporaryDir m_serverDir, m_clientDir;
    std::unique_ptr<PeerProcess> m_server, m_client;

    void link()
    {
        QVERIFY(linkCopies(*m_server, *m_client, kServerAddress, kPort));
        QCOMPARE(m_server->call("state"), "1 " + kClientAddress.toLatin1() + ' ' + PeerProcess::enc(u"已連線！"_qs));
        QCOMPARE(m_client->call("state"), "0 " + kServerAddress.toLatin1() + ' ' + PeerProcess::enc(u"已連線！"_qs));
    }

private slots:
    void init()
    {
        m_server = std::make_unique<PeerProcess>(kServerAddress, m_serverDir.path());
        m_client = std::make_unique<PeerProcess>(kClientAddress, m_clientDir.path());
        QVERIFY(m_server->started());
        QVERIFY(m_client->started());
    }

    void cleanup()
    {
        m_client.reset();
        m_server.reset();
    }

    void clientUnlinks()
    {
        link();
        QCOMPARE(m_client->call("disconnect"), QByteArray("ok"));
        QCOMPARE(m_client->call("state"), "2 " + kServerAddress.toLatin1() + ' ' + PeerProcess::enc(u"未連線！"_qs));
        QCOMPARE(m_client->call("boxes"), "boxes " + PeerProcess::enc(u"錯誤|連線中斷！"_qs));
        QCOMPARE(m_server->call("wait-link 2 10000"), QByteArray("ok"));
        QCOMPARE(m_server->call("state"), "2 " + kClientAddress.toLatin1() + ' ' + PeerProcess::enc(u"等待連線..."_qs));
        QCOMPARE(m_server->call("boxes"), "boxes " + PeerProcess::enc(u"錯誤|連線中斷！"_qs));
        // The server listens on: the client links again without the server's user.
        QCOMPARE(m_client->call("client " + kServerAddress.toLatin1() + ' ' + QByteArray::number(kPort)), QByteArray("ok"));
        QCOMPARE(m_client->call("wait-link 0 10000"), QByteArray("ok"));
        QCOMPARE(m_server->call("wait-link 1 10000"), QByteArray("ok"));
    }

    void serverUnlinks()
    {
        link();
        QCOMPARE(m_server->call("disconnect"), QByteArray("ok"));
        QCOMPARE(m_client->call("wait-link 2 10000"), QByteArray("ok"));
        QCOMPARE(m_client->call("state"), "2 " + kServerAddress.toLatin1() + ' ' + PeerProcess::enc(u"未連線！"_qs));
        QCOMPARE(m_client->call("boxes"), "boxes " + PeerProcess::enc(u"錯誤|連線中斷！"_qs));
        QCOMPARE(m_server->call("boxes"), QByteArray("boxes")); // no box on the side that stopped
        QCOMPARE(m_server->call("state"), "2 " + kClientAddress.toLatin1() + ' ' + PeerProcess::enc(u"未連線！"_qs));
    }

    void chatBothWays()
    {
        link();
        const QString chinese = u"你好，許先生"_qs; // 許 ends in the byte 0x5C
        const QString lines = u"第一行\n second line\n\n第四行"_qs;
        QCOMPARE(m_client->call("chat " + PeerProcess::enc(chinese)), QByteArray("ok"));
        const QByteArray expectServer = PeerProcess::enc(u"<接收>\n"_qs + chinese);
        QCOMPARE(m_server->waitFor("memo1", expectServer), expectServer);
        QCOMPARE(m_server->call("visible MessageForm"), QByteArray("1"));
        QCOMPARE(m_server->call("chat " + PeerProcess::enc(lines)), QByteArray("ok"));
        const QByteArray expectClient = PeerProcess::enc(u"<傳送>\n"_qs + chinese + u"\n<接收>\n"_qs + lines);
        QCOMPARE(m_client->waitFor("memo1", expectClient), expectClient);
        QCOMPARE(m_server->call("memo1"), PeerProcess::enc(u"<接收>\n"_qs + chinese + u"\n<傳送>\n"_qs + lines));
    }
};

QTEST_GUILESS_MAIN(TestTwoCopies)
#include "test_twocopies.moc"
