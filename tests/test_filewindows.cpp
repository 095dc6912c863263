// The two file windows against a raw peer on loopback: what the sending
// window puts on the control connection and the stream port, completion and
// both aborts, and how the receiving window saves what arrives.

#include "apptestkit.h"
#include "platform/cp950.h"
#include "platform/opendialog.h"
#include "transfer/nmstrmserv.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"
#include "transfer/streammessage.h"
#include "app/controlmessage.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTimer>

namespace {
const QHostAddress kLocal(QStringLiteral("127.0.0.30"));
const QHostAddress kPeer(QStringLiteral("127.0.0.31"));
const QHostAddress kStranger(QStringLiteral("127.0.0.32"));
constexpr int kPeerPort = 47040;
constexpr int kFilePort = 6711;

QByteArray pattern(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xFF);
    return data;
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}
} // namespace

class TestFileWindows : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QTcpServer m_rawServer;
    std::unique_ptr<QTcpSocket> m_control; // the peer's end of the control connection
    std::unique_ptr<TNMStrmServ> m_peerReceiver; // the peer's file port
    QList<std::pair<QByteArray, QByteArray>> m_peerGot; // name, data per message

    // Picks `path` in the sending window's file dialog.
    static void pick(const QString &path)
    {
        TOpenDialog::setAnswerer([path]() -> std::optional<QString> { return path; });
        SendForm->Button1->click();
        TOpenDialog::setAnswerer(nullptr);
    }

    // A stream message to this copy's file port, from `from`; returns the reply.
    static QByteArray streamTo(const QHostAddress &from, const QByteArray &name, const QByteArray &data)
    {
        auto socket = kit::connectPeer(from, kLocal, kFilePort);
        if (!socket)
            return "<no connection>";
        socket->write(StreamMessage::header(name, data.size()) + data);
        const QByteArray reply = kit::readFrom(*socket, StreamMessage::kReplySize);
        socket->disconnectFromHost();
        return reply;
    }

    QByteArray controlBytes(int timeoutMs = 300) { return kit::readFrom(*m_control, 1 << 30, timeoutMs); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir::setCurrent(m_dir.path());
        kit::createWindows(kLocal);
        QVERIFY(ReceiveForm->NMStrmServ1->isListening());
        QVERIFY(m_rawServer.listen(kPeer, kPeerPort));
        startPeerReceiver();
    }

    void init()
    {
        m_peerGot.clear();
        kit::resetConnection();
        kit::connectAsClient(kPeer.toString(), kPeerPort);
        QTRY_VERIFY(m_rawServer.hasPendingConnections());
        m_control.reset(m_rawServer.nextPendingConnection());
        m_control->setParent(nullptr);
        QTRY_COMPARE(int(LinkMode), int(lmClient));
        SendForm->hide();
        ReceiveForm->hide();
        MessageBox::takeRecorded();
    }

    void cleanupTestCase()
    {
        m_peerReceiver.reset();
        DestroyForms();
    }

    void sendAFile_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("one byte") << qsizetype(1);
        QTest::newRow("one piece") << qsizetype(65536);
        QTest::newRow("pieces and a rest") << qsizetype(3 * 65536 + 1000);
    }

    // The offer, one progress message per piece, the stream, the box, and
    // the window hidden once the box is dismissed.
    void sendAFile()
    {
        QFETCH(qsizetype, size);
        const QString path = m_dir.filePath(u"許功蓋 %1.bin"_qs.arg(size));
        const QByteArray data = pattern(size);
        writeFile(path, data);
        pick(path);
        QVERIFY(SendForm->FileChosen);
        QCOMPARE(SendForm->Edit1->text(), path);
        SendForm->Show();

        bool visibleDuringBox = false;
        MessageBox::setAnswerer([&](const MessageBox::Record &) { visibleDuringBox = SendForm->isVisible(); });
        SendForm->Button2->click(); // returns when the exchange is over
        MessageBox::setAnswerer([](const MessageBox::Record &) {});

        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_qs)}));
        QVERIFY(visibleDuringBox);
        QVERIFY(!SendForm->isVisible());

        QByteArray expected = "CommandRequest00" + cp950::fromUnicode(u"許功蓋 %1.bin"_qs.arg(size));
        for (qsizetype sent = 0; sent < size;) {
            sent = std::min<qsizetype>(sent + 65536, size);
            expected += "CommandRequest01" + QByteArray::number(sent) + " / " + QByteArray::number(size);
        }
        QCOMPARE(controlBytes(), expected);

        QTRY_COMPARE(m_peerGot.size(), 1);
        QCOMPARE(m_peerGot[0].first, cp950::fromUnicode(path));
        QVERIFY(m_peerGot[0].second == data);
        if (size > 0) {
            QCOMPARE(SendForm->ProgressBar1->maximum(), int(size));
            QCOMPARE(SendForm->ProgressBar1->value(), int(size));
            QCOMPARE(SendForm->StatusBar1->text(), QString::fromLatin1(ControlMessageText(size)));
        }
    }

    void sendRefusals()
    {
        pick(QString()); // cancelled: nothing chosen
        QVERIFY(!SendForm->FileChosen);
        QVERIFY(SendForm->Edit1->text().isEmpty());
        SendForm->Button2->click();
        SendForm->Button3->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::errorBox(u"請先選取檔案！"_qs), kit::errorBox(u"目前並沒有檔案正在傳輸！"_qs)}));
        QCOMPARE(controlBytes(), QByteArray());
    }

    // The offer is already out when the file turns out not to open.
    void fileThatCannotBeOpened()
    {
        const QString path = m_dir.filePath(u"gone.txt"_qs);
        writeFile(path, "x");
        pick(path);
        QFile::remove(path);
        SendForm->Button2->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::displayedError(u"Cannot open file "_qs + path)}));
        QCOMPARE(controlBytes(), QByteArray("CommandRequest00gone.txt"));
    }

    // Nobody listening on the peer's file port: the send fails silently.
    void peerNotListening()
    {
        const QString path = m_dir.filePath(u"a.txt"_qs);
        writeFile(path, "abc");
        pick(path);
        m_peerReceiver.reset();
        SendForm->Button2->click();
        QCOMPARE(MessageBox::takeRecorded().size(), 0);
        QVERIFY(!SendForm->NMStrm1->Transferring());
        QCOMPARE(controlBytes(), QByteArray("CommandRequest00a.txt"));
        startPeerReceiver();
    }

    // Abort while the data is on its way: the box, the window hidden, the
    // peer told; a second send click meanwhile is refused before any offer.
    void abortWhileSending()
    {
        m_peerReceiver.reset(); // a peer port that takes the connection but reads nothing
        QTcpServer stalled;
        QVERIFY(stalled.listen(kPeer, kFilePort));
        const QString path = m_dir.filePath(u"big.bin"_qs);
        writeFile(path, pattern(64 << 20));
        pick(path);
        SendForm->Show();

        QList<MessageBox::Record> boxes;
        QTimer poll;
        poll.setInterval(5);
        bool clickedAgain = false;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!SendForm->NMStrm1->Transferring())
                return;
            poll.stop();
            if (!clickedAgain) {
                clickedAgain = true;
                SendForm->Button2->click(); // refused: a send is under way
            }
            SendForm->Button3->click();
        });
        poll.start();
        SendForm->Button2->click();
        poll.stop();

        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::errorBox(u"目前已有檔案正在傳輸！"_qs), kit::errorBox(u"檔案傳輸中止！"_qs)}));
        QVERIFY(!SendForm->isVisible());
        QVERIFY(!SendForm->NMStrm1->Transferring());
        const QByteArray control = controlBytes();
        QVERIFY2(control.startsWith("CommandRequest00big.bin"), control.left(80).constData());
        QVERIFY(control.endsWith(cp950::fromUnicode(u"CommandRequest02傳送端中止檔案傳輸！")));
        QCOMPARE(control.count("CommandRequest00"), 1);
        stalled.close();
        startPeerReceiver();
    }

    void receiveAFile_data()
    {
        QTest::addColumn<QByteArray>("offer");
        QTest::addColumn<QString>("savedAs");
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("plain") << QByteArray("CommandRequest00plain.txt") << u"plain.txt"_qs << qsizetype(1000);
        QTest::newRow("chinese, folders") << ("CommandRequest00C:\\docs\\" + cp950::fromUnicode(u"許功蓋.doc")) << u"許功蓋.doc"_qs << qsizetype(70000);
        QTest::newRow("empty") << QByteArray("CommandRequest00empty.dat") << u"empty.dat"_qs << qsizetype(0);
        QTest::newRow("spooled") << QByteArray("CommandRequest00large.bin") << u"large.bin"_qs << qsizetype(3 << 20);
    }

    void receiveAFile()
    {
        QFETCH(QByteArray, offer);
        QFETCH(QString, savedAs);
        QFETCH(qsizetype, size);
        m_control->write(offer);
        QTRY_VERIFY(ReceiveForm->isVisible());
        QCOMPARE(ReceiveForm->Edit1->text(), savedAs);
        const QByteArray data = pattern(size);
        QCOMPARE(streamTo(kPeer, "C:\\x", data), StreamMessage::reply());
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_qs)}));
        QVERIFY(!ReceiveForm->isVisible());
        QVERIFY(fileContent(m_dir.filePath(savedAs)) == data);
    }

    void replaceAndRefuse()
    {
        const QString target = m_dir.filePath(u"keep.txt"_qs);
        writeFile(target, "old content");
        m_control->write("CommandRequest00keep.txt");
        QTRY_COMPARE(ReceiveFileName, QByteArray("keep.txt"));

        // Not the linked peer: closed without a reply, nothing written.
        QCOMPARE(streamTo(kStranger, "", "stranger's data"), QByteArray());
        QTest::qWait(50);
        QCOMPARE(fileContent(target), QByteArray("old content"));
        QVERIFY(MessageBox::takeRecorded().isEmpty());

        // The linked peer: replaced without a question.
        QCOMPARE(streamTo(kPeer, "", "new"), StreamMessage::reply());
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_qs)}));
        QCOMPARE(fileContent(target), QByteArray("new"));
    }

    void symbolicLinkNotFollowed()
    {
        QTemporaryDir elsewhere;
        const QString outside = elsewhere.filePath(u"outside.txt"_qs);
        writeFile(outside, "outside");
        QVERIFY(QFile::link(outside, m_dir.filePath(u"link.txt"_qs)));
        m_control->write("CommandRequest00link.txt");
        QTRY_COMPARE(ReceiveFileName, QByteArray("link.txt"));
        QCOMPARE(streamTo(kPeer, "", "inside"), StreamMessage::reply());
        QCOMPARE(kit::waitForBoxes(1).size(), 1);
        QCOMPARE(fileContent(outside), QByteArray("outside"));
        QVERIFY(!QFileInfo(m_dir.filePath(u"link.txt"_qs)).isSymLink());
        QCOMPARE(fileContent(m_dir.filePath(u"link.txt"_qs)), QByteArray("inside"));
    }

    // No offer yet: silent. A name that can't be a file: an error box, never
    // the completion notice.
    void unsavableNames()
    {
        ReceiveFileName.clear();
        QCOMPARE(streamTo(kPeer, "", "data"), StreamMessage::reply());
        QTest::qWait(50);
        QVERIFY(MessageBox::takeRecorded().isEmpty());

        m_control->write("CommandRequest00..");
        QTRY_COMPARE(ReceiveFileName, QByteArray(".."));
        QCOMPARE(streamTo(kPeer, "", "data"), StreamMessage::reply());
        QCOMPARE(kit::waitForBoxes(1).size(), 1);
        QVERIFY(ReceiveForm->isVisible());
        const QStringList left = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
        for (const QString &name : left)
            QVERIFY2(!name.startsWith(u'.'), qPrintable(name)); // no temporary file left behind
    }

    void abortWhileReceiving()
    {
        ReceiveForm->Button1->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"目前並沒有檔案正在傳輸！"_qs)}));

        m_control->write("CommandRequest00partial.bin");
        QTRY_VERIFY(ReceiveForm->isVisible());
        auto socket = kit::connectPeer(kPeer, kLocal, kFilePort);
        QVERIFY(socket);
        socket->write(StreamMessage::header("", 1000) + pattern(10));
        QTRY_VERIFY(ReceiveForm->NMStrmServ1->Transferring());
        ReceiveForm->Button1->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"檔案傳輸中止！"_qs)}));
        QVERIFY(!ReceiveForm->isVisible());
        QCOMPARE(controlBytes(), cp950::fromUnicode(u"CommandRequest02接收端中止檔案傳輸！"));
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!QFile::exists(m_dir.filePath(u"partial.bin"_qs)));
    }

private:
    static QByteArray ControlMessageText(qsizetype size)
    {
        const QByteArray n = QByteArray::number(size);
        return ControlMessage::progressStatus(n, n);
    }

    // The peer's own file port, on the peer's address.
    void startPeerReceiver()
    {
        NetConfig::setBindAddress(kPeer);
        m_peerReceiver = std::make_unique<TNMStrmServ>(kFilePort);
        NetConfig::setBindAddress(kLocal);
        QVERIFY(m_peerReceiver->isListening());
        m_peerReceiver->OnMSG = [this](QObject *, const QByteArray &from, QIODevice *strm) {
            m_peerGot.append({from, strm->readAll()});
        };
    }
};

QTEST_MAIN(TestFileWindows)
#include "test_filewindows.moc"
