// Control messages between this copy and a raw peer socket, in both roles:
// the bytes each action puts on the wire, and what each arriving message
// does to the windows.

#include "apptestkit.h"
#include "app/options.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "platform/cp950.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"

namespace {
const QHostAddress kLocal(QStringLiteral("127.0.0.25"));
const QHostAddress kPeer(QStringLiteral("127.0.0.26"));
const QHostAddress kPeer2(QStringLiteral("127.0.0.27"));
constexpr int kServerPort = 47030; // this copy as server
constexpr int kPeerPort = 47031;   // the raw peer as server
} // namespace

class TestDispatch : public QObject {
    Q_OBJECT

    QTcpServer m_rawServer;
    std::unique_ptr<QTcpSocket> m_peer; // the raw peer's end

    // Links this copy with the raw peer in the given role.
    void link(const QString &role)
    {
        kit::linkWithRawPeer(role, kLocal, kPeer, kServerPort, m_rawServer, m_peer);
    }

    // Sends one message from the peer and lets this copy handle it.
    void peerSends(const QByteArray &bytes)
    {
        m_peer->write(bytes);
        QVERIFY(m_peer->waitForBytesWritten(5000));
        QTest::qWait(50);
    }

    static QStringList lastLines(int n)
    {
        const QStringList lines = MessageForm->Memo1->toPlainText().split(u'\n');
        return lines.sliced(std::max<qsizetype>(0, lines.size() - n));
    }

    static void addRoles()
    {
        QTest::addColumn<QString>("role");
        QTest::newRow("server") << u"server"_qs;
        QTest::newRow("client") << u"client"_qs;
    }

    static void hideAll()
    {
        for (TForm *form : QList<TForm *>{MessageForm, SendForm, ReceiveForm, CaptureForm, GetCaptureForm})
            form->hide();
    }

private slots:
    void initTestCase()
    {
        AppOptions::current().camera = u"test"_qs;
        kit::createWindows(kLocal);
        QVERIFY(m_rawServer.listen(kPeer, kPeerPort));
    }

    void init()
    {
        m_peer.reset();
        hideAll();
        CaptureForm->Timer1->setEnabled(false);
        kit::resetConnection();
    }

    void cleanupTestCase()
    {
        DestroyForms();
    }

    void bytesOnTheWire_data() { addRoles(); }
    void bytesOnTheWire()
    {
        QFETCH(QString, role);
        link(role);

        // Chat: the input as the control holds it, lines joined by CR LF, nothing added.
        MessageForm->Memo2->setPlainText(u"許功\nab"_qs);
        MessageForm->Button1->click();
        QCOMPARE(kit::readFrom(*m_peer, 9, 500), QByteArray("\xB3\x5C\xA5\x5C\r\nab"));
        QCOMPARE(lastLines(3), (QStringList{u"<傳送>"_qs, u"許功"_qs, u"ab"_qs}));
        QVERIFY(MessageForm->Memo2->toPlainText().isEmpty());

        // "取得遠端畫面": the bare word, once per click.
        MainForm->GetCapture->click();
        MainForm->GetCapture->click();
        QCOMPARE(kit::readFrom(*m_peer, 32), QByteArray("CommandRequest04CommandRequest04"));

        // An empty chat puts nothing on the wire, but is entered as sent.
        MessageForm->Button1->click();
        QCOMPARE(kit::readFrom(*m_peer, 1, 200), QByteArray());
        QCOMPARE(lastLines(2), (QStringList{u"<傳送>"_qs, QString()}));
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    void chatNotLinked()
    {
        const QString before = MessageForm->Memo1->toPlainText();
        MessageForm->Memo2->setPlainText(u"lost"_qs);
        MessageForm->Button1->click();
        QCOMPARE(MessageForm->Memo1->toPlainText(), before);
        QVERIFY(MessageForm->Memo2->toPlainText().isEmpty());
    }

    void arriving_data() { addRoles(); }
    void arriving()
    {
        QFETCH(QString, role);
        link(role);

        peerSends(cp950::fromUnicode(u"你好\r\n第二行"));
        QVERIFY(MessageForm->isVisible());
        QCOMPARE(lastLines(3), (QStringList{u"<接收>"_qs, u"你好"_qs, u"第二行"_qs}));

        peerSends("commandrequest04"); // other letter case: chat
        QCOMPARE(lastLines(1), QStringList{u"commandrequest04"_qs});
        QVERIFY(!CaptureForm->isVisible());

        peerSends("CommandRequest00" + cp950::fromUnicode(u"C:\\docs\\許功蓋.txt"));
        QCOMPARE(ReceiveFileName, cp950::fromUnicode(u"許功蓋.txt"));
        QVERIFY(ReceiveForm->isVisible());
        QCOMPARE(ReceiveForm->Edit1->text(), u"許功蓋.txt"_qs);

        // A second offer while the window is open: the name changes, the field does not.
        peerSends("CommandRequest00other.bin");
        QCOMPARE(ReceiveFileName, QByteArray("other.bin"));
        QCOMPARE(ReceiveForm->Edit1->text(), u"許功蓋.txt"_qs);

        peerSends("CommandRequest011234 / 567890");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 567890);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), 1234);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"1,234 / 567,890 Bytes"_qs);

        peerSends("CommandRequest010 / 0");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 0);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), 0);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"0 / 0 Bytes"_qs);

        peerSends("CommandRequest03");
        QVERIFY(GetCaptureForm->isVisible());

        peerSends("CommandRequest04");
        QVERIFY(CaptureForm->isVisible());
        peerSends("CommandRequest05");
        QVERIFY(!CaptureForm->isVisible());
        QVERIFY(!CaptureForm->Timer1->Enabled());
        MessageBox::takeRecorded();
    }

    // The abort text is shown; the server then closes a transfer window once
    // the box is dismissed, the client only shows the box.
    void abort_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sendFormAfter");
        QTest::addColumn<bool>("receiveFormAfter");
        QTest::newRow("server, receiver aborted") << u"server"_qs << u"接收端中止檔案傳輸！"_qs << false << true;
        QTest::newRow("server, sender aborted") << u"server"_qs << u"傳送端中止檔案傳輸！"_qs << true << false;
        QTest::newRow("server, other text") << u"server"_qs << u"x"_qs << true << false;
        QTest::newRow("client, receiver aborted") << u"client"_qs << u"接收端中止檔案傳輸！"_qs << true << true;
        QTest::newRow("client, sender aborted") << u"client"_qs << u"傳送端中止檔案傳輸！"_qs << true << true;
    }
    void abort()
    {
        QFETCH(QString, role);
        QFETCH(QString, text);
        QFETCH(bool, sendFormAfter);
        QFETCH(bool, receiveFormAfter);
        link(role);
        SendForm->Show();
        ReceiveForm->Show();

        bool bothOpenDuringBox = false;
        MessageBox::setAnswerer([&](const MessageBox::Record &) {
            bothOpenDuringBox = SendForm->isVisible() && ReceiveForm->isVisible();
        });
        peerSends("CommandRequest02" + cp950::fromUnicode(text));
        MessageBox::setAnswerer([](const MessageBox::Record &) {});

        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(text)}));
        QVERIFY(bothOpenDuringBox);
        QCOMPARE(SendForm->isVisible(), sendFormAfter);
        QCOMPARE(ReceiveForm->isVisible(), receiveFormAfter);
    }

    // A message that arrives while a box waits is handled at once, not after.
    void messageWhileBoxIsOpen()
    {
        link(u"client"_qs);
        bool chatSeenInsideBox = false;
        MessageBox::setAnswerer([&](const MessageBox::Record &) {
            m_peer->write("later");
            m_peer->flush();
            chatSeenInsideBox = QTest::qWaitFor([] { return MessageForm->Memo1->toPlainText().endsWith(u"later"_qs); }, 5000);
        });
        peerSends("CommandRequest02" + cp950::fromUnicode(u"傳送端中止檔案傳輸！"));
        MessageBox::setAnswerer([](const MessageBox::Record &) {});
        QVERIFY(chatSeenInsideBox);
    }

    void sendToPeerRouting()
    {
        QVERIFY(!SendToPeer(QByteArray("x"))); // lmNone

        // Server with two peers: messages from either are handled, sends go to the oldest.
        link(u"server"_qs);
        auto second = kit::connectPeer(kPeer2, kLocal, kServerPort);
        QVERIFY(second);
        QTRY_COMPARE(MainForm->ServerSocket1->Connections().size(), 2);
        QCOMPARE(EstablishForm->Edit1->text(), kPeer2.toString());
        second->write("from the second");
        QTRY_VERIFY(MessageForm->Memo1->toPlainText().endsWith(u"from the second"_qs));
        QVERIFY(SendToPeer(QByteArray("to the first")));
        QCOMPARE(kit::readFrom(*m_peer, 12), QByteArray("to the first"));
        QCOMPARE(kit::readFrom(*second, 1, 200), QByteArray());

        // The oldest leaves: sends go to the next one still open.
        m_peer->disconnectFromHost();
        QTRY_COMPARE(MainForm->ServerSocket1->Connections().size(), 1);
        LinkMode = lmServer; // the departed peer's handler set lmNone; a server with a peer still sends
        QVERIFY(SendToPeer(QByteArray("next")));
        QCOMPARE(kit::readFrom(*second, 4), QByteArray("next"));

        // lmServer with no connection left: nothing sent, no error.
        second->disconnectFromHost();
        QTRY_COMPARE(MainForm->ServerSocket1->Connections().size(), 0);
        LinkMode = lmServer;
        QVERIFY(!SendToPeer(QByteArray("nobody")));
        LinkMode = lmNone;
        MessageBox::takeRecorded();
    }
};

QTEST_MAIN(TestDispatch)
#include "test_dispatch.moc"
