// SPDX-License-Identifier: GPL-3.0-or-later
// The two file windows against a raw peer on loopback: what the sending
// window puts on the control connection and the stream port, completion and
// both aborts, and how the receiving window saves what arrives.

#include "apptestkit.h"
#include "tests/specialfiles.h"
#include "tests/testnet.h"
#include "chat/messageform.h"
#include "picture/getcaptureform.h"
#include "platform/cp950.h"
#include "platform/opendialog.h"
#include "transfer/filesave.h"
#include "transfer/nmstrmserv.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"
#include "transfer/streammessage.h"
#include "link/controlmessage.h"

#include <QApplication>
#include <QBuffer>
#include <QFileDialog>
#include <QImage>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {
// Picked when the program starts: this copy's address, the raw peer's, a
// stranger's, and the port of the peer's control server.
QHostAddress g_local, g_peer, g_stranger;
quint16 g_peerPort = 0;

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
        TOpenDialog::setAnswerer([path] { return path.isEmpty() ? QStringList() : QStringList{path}; });
        SendForm->Button1->click();
        QTRY_VERIFY(!SendForm->OpenDialog1->isOpen());
        TOpenDialog::setAnswerer(nullptr);
    }

    // A stream message to this copy's file port, from `from`; returns the reply.
    static QByteArray streamTo(const QHostAddress &from, const QByteArray &name, const QByteArray &data)
    {
        auto socket = kit::connectPeer(from, g_local, NetConfig::fileStreamPort());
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
        const kit::Addresses picked = kit::pickAddresses();
        g_local = picked.local;
        g_peer = picked.peer;
        g_stranger = picked.stranger;
        g_peerPort = testnet::freePort(picked.all());
        kit::createWindows(g_local);
        QVERIFY(ReceiveForm->NMStrmServ1->isListening());
        QVERIFY(m_rawServer.listen(g_peer, g_peerPort));
        startPeerReceiver();
    }

    void init()
    {
        m_peerGot.clear();
        kit::resetConnection();
        kit::connectAsClient(g_peer.toString(), g_peerPort);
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

    // The offer, progress messages as pieces go, the stream, the box, and
    // the window hidden once the box is dismissed.
    void sendAFile()
    {
        QFETCH(qsizetype, size);
        const QString path = m_dir.filePath(u"許功蓋 %1.bin"_s.arg(size));
        const QByteArray data = pattern(size);
        writeFile(path, data);
        pick(path);
        QVERIFY(SendForm->FileChosen);
        QCOMPARE(SendForm->Edit1->text(), path);
        SendForm->Show();

        bool visibleDuringBox = false;
        MessageBox::setAnswerer([&](const MessageBox::Record &) { visibleDuringBox = SendForm->isVisible(); });
        SendForm->Button2->click();
        QVERIFY(kit::waitUntil([] { return !SendForm->NMStrm1->busy(); }));
        MessageBox::setAnswerer([](const MessageBox::Record &) {});

        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_s)}));
        QVERIFY(visibleDuringBox);
        QTRY_VERIFY(!SendForm->isVisible()); // once the box is closed

        // The offer, then progress as the sender's pace lets it, always at the last piece.
        const QByteArray control = controlBytes();
        const QByteArray offer = "CommandRequest00" + cp950::fromUnicode(u"許功蓋 %1.bin"_s.arg(size));
        const QByteArray word = "CommandRequest01";
        QList<QByteArray> told;
        for (qsizetype at = control.indexOf(word); at >= 0;) {
            const qsizetype next = control.indexOf(word, at + word.size());
            told << control.mid(at, next < 0 ? -1 : next - at);
            at = next;
        }
        QCOMPARE(control, offer + told.join());
        // A file's pieces are what the kernel took each time: counts that
        // rise, each of the whole size, the last one all of it.
        QCOMPARE(told.isEmpty(), size == 0);
        qsizetype before = 0;
        for (const QByteArray &message : std::as_const(told)) {
            const QList<QByteArray> counts = message.mid(word.size()).split(' ');
            QCOMPARE(counts.size(), 3);
            QCOMPARE(counts[1], QByteArray("/"));
            QCOMPARE(counts[2], QByteArray::number(size));
            const qsizetype sent = counts[0].toLongLong();
            QVERIFY2(sent > before && sent <= size, message.constData());
            before = sent;
        }
        QCOMPARE(before, size);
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
                 kit::boxesText({kit::errorBox(u"請先選取檔案！"_s), kit::errorBox(u"目前並沒有檔案正在傳輸！"_s)}));
        QCOMPARE(controlBytes(), QByteArray());
    }

    // A file the stream message can't carry is refused before the offer:
    // nothing goes to the peer.
    void tooLargeRefusedBeforeOffer()
    {
        const QString path = m_dir.filePath(u"huge.bin"_s);
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        QVERIFY(QFile::resize(path, qint64(3) << 30)); // sparse: no room taken
        pick(path);
        SendForm->Show();
        SendForm->Button2->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::errorBox(u"檔案太大，無法傳送（上限為 2,147,483,647 Bytes）！"_s)}));
        QCOMPARE(controlBytes(), QByteArray());
        QVERIFY(!SendForm->NMStrm1->Transferring());
        QVERIFY(QFile::remove(path));
    }

    // The offer is already out when the file turns out not to open.
    void fileThatCannotBeOpened()
    {
        const QString path = m_dir.filePath(u"gone.txt"_s);
        writeFile(path, "x");
        pick(path);
        QFile::remove(path);
        SendForm->Button2->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::displayedError(u"Cannot open file "_s + path)}));
        QCOMPARE(controlBytes(), QByteArray("CommandRequest00gone.txt"));
    }

    // A path typed that names what is not a regular file is refused before
    // the offer, and opening it never holds up the window: a FIFO nobody
    // writes to is answered at once, while timers go on.
    void notAFileRefusedBeforeOffer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << u"fifo"_s;
        QTest::newRow("socket") << u"socket"_s;
        QTest::newRow("device") << u"device"_s;
        QTest::newRow("folder") << u"folder"_s;
    }
    void notAFileRefusedBeforeOffer()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString path = dir.filePath(u"管道 "_s + kind);
        if (kind == u"fifo")
            QVERIFY(special::makeFifo(path));
        else if (kind == u"socket")
            QVERIFY(special::makeSocket(path));
        else if (kind == u"device")
            path = u"/dev/null"_s;
        else
            QVERIFY(QDir(dir.path()).mkdir(QFileInfo(path).fileName()));
        const QString picked = m_dir.filePath(u"picked.bin"_s);
        writeFile(picked, "x");
        pick(picked);
        SendForm->Show();
        SendForm->Edit1->setText(path); // typed over what was picked

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(0);
        special::FifoRescue rescue(path);
        SendForm->Button2->click();
        QTRY_VERIFY(ticks > 0);
        QVERIFY2(!rescue.finish(), "the window waited for a writer");
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::errorBox(u"只能傳送檔案，%1 不會傳送！"_s.arg(QFileInfo(path).fileName()))}));
        QCOMPARE(controlBytes(), QByteArray());
        QVERIFY(!SendForm->NMStrm1->busy());
        QVERIFY(m_peerGot.isEmpty());
    }

    // Files of a batch that can't go (a FIFO, files of exabytes) are passed
    // over with their reason and the rest are sent; the bar counts only what
    // goes, so it is full at the end.
    void batchPassesOverWhatCantGo_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("reasons");
        QTest::newRow("FIFO") << u"fifo"_s << QStringList{u"pipe：只能傳送檔案"_s};
        const QString tooLarge = u"：檔案太大（上限為 2,147,483,647 Bytes）"_s;
        QTest::newRow("two sparse files of 5 EiB") << u"huge"_s << QStringList{u"x"_s + tooLarge, u"y"_s + tooLarge};
    }
    void batchPassesOverWhatCantGo()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, reasons);
        const std::unique_ptr<QTemporaryDir> dir = special::folderFor(qint64(5) << 60, m_dir.path());
        if (!dir)
            QSKIP("no file system here holds a sparse file of 5 EiB");
        QStringList paths{dir->filePath(u"a.txt"_s)};
        if (kind == u"fifo") {
            paths << dir->filePath(u"pipe"_s);
            QVERIFY(special::makeFifo(paths.last()));
        } else {
            for (const QString &name : {u"x"_s, u"y"_s}) {
                paths << dir->filePath(name);
                QVERIFY(special::makeSparse(paths.last(), qint64(5) << 60));
            }
        }
        paths << dir->filePath(u"b.bin"_s);
        const QByteArray a = pattern(10), b = pattern(70000);
        writeFile(paths.first(), a);
        writeFile(paths.last(), b);
        // Picking moves the working folder there: back before that folder goes.
        const auto back = qScopeGuard([this] { QDir::setCurrent(m_dir.path()); });
        TOpenDialog::setAnswerer([paths] { return paths; });
        SendForm->Button1->click();
        QTRY_VERIFY(!SendForm->OpenDialog1->isOpen());
        TOpenDialog::setAnswerer(nullptr);
        SendForm->Show();

        special::FifoRescue rescue(paths[1]);
        SendForm->Button2->click();
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)),
                 kit::boxesText({kit::errorBox(u"已傳送 2/%1 個檔案：a.txt、b.bin\n未傳送：\n"_s.arg(paths.size())
                                               + reasons.join(u'\n'))}));
        QVERIFY2(!rescue.finish(), "the window waited for a writer");
        QCOMPARE(m_peerGot.size(), 2);
        QVERIFY(m_peerGot[0].second == a && m_peerGot[1].second == b);
        QCOMPARE(SendForm->ProgressBar1->maximum(), a.size() + b.size());
        QCOMPARE(SendForm->ProgressBar1->value(), SendForm->ProgressBar1->maximum());
        const QByteArray control = controlBytes();
        QCOMPARE(control.count("CommandRequest00"), 2);
        QVERIFY(control.startsWith("CommandRequest00a.txt"));
        QVERIFY(control.contains("CommandRequest00b.bin"));
        MessageBox::closeAll();
        QTRY_VERIFY(!SendForm->isVisible());
    }

    // Nobody listening on the peer's file port: the user is told why, and so
    // is the peer, whose receive window reacts as to the sender's abort.
    void peerNotListening()
    {
        const QString path = m_dir.filePath(u"a.txt"_s);
        writeFile(path, "abc");
        pick(path);
        m_peerReceiver.reset();
        SendForm->Button2->click();
        QVERIFY(!SendForm->NMStrm1->Transferring());
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::errorBox(u"檔案傳輸失敗：對方拒絕連線"_s)}));
        QCOMPARE(controlBytes(), "CommandRequest00a.txt" + cp950::fromUnicode(u"CommandRequest02傳送端中止檔案傳輸！"));
        QCOMPARE(SendForm->ProgressBar1->value(), 0);
        QCOMPARE(SendForm->StatusBar1->text(), u"檔案傳輸失敗：對方拒絕連線"_s);
        startPeerReceiver();
    }

    // A receiver that has all of the data but withholds its reply: no
    // completion box until the reply comes; if it resets instead, an error
    // box, and the peer is told.
    void replyWithheld_data()
    {
        QTest::addColumn<bool>("replies");
        QTest::newRow("reply comes late") << true;
        QTest::newRow("reset instead") << false;
    }
    void replyWithheld()
    {
        QFETCH(bool, replies);
        m_peerReceiver.reset();
        QTcpServer raw;
        QVERIFY(raw.listen(g_peer, NetConfig::fileStreamPort()));
        const QByteArray data = pattern(100000);
        const QString path = m_dir.filePath(u"withheld.bin"_s);
        writeFile(path, data);
        pick(path);
        SendForm->Show();

        const qint64 wanted = StreamMessage::header(cp950::fromUnicode(path), data.size()).size() + data.size();
        QPointer<QTcpSocket> peer;
        qint64 received = 0;
        QList<MessageBox::Record> boxesWithAllData;
        int barWithAllData = -1;
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            peer = raw.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [&] {
                received += peer->readAll().size();
                if (received != wanted)
                    return;
                QTimer::singleShot(500, peer, [&] {
                    boxesWithAllData = MessageBox::takeRecorded();
                    barWithAllData = SendForm->ProgressBar1->value();
                    if (replies) {
                        peer->write(StreamMessage::reply());
                    } else {
                        peer->setReadBufferSize(0);
                        peer->abort();
                    }
                });
            });
        });
        SendForm->Button2->click();
        QVERIFY(kit::waitUntil([] { return !SendForm->NMStrm1->busy(); }));
        QCOMPARE(received, wanted);
        QCOMPARE(kit::boxesText(boxesWithAllData), QString());
        QCOMPARE(barWithAllData, data.size()); // full while the reply is awaited
        if (replies) {
            QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_s)}));
            QTRY_VERIFY(!SendForm->isVisible());
        } else {
            QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::errorBox(u"檔案傳輸失敗：連線被對方中斷"_s)}));
            QVERIFY(controlBytes().endsWith(cp950::fromUnicode(u"CommandRequest02傳送端中止檔案傳輸！")));
        }
        QTest::qWait(100);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
        raw.close();
        startPeerReceiver();
    }

    // Abort while the data is on its way: the box, the window hidden, the
    // peer told; a second send click meanwhile is refused before any offer.
    void abortWhileSending()
    {
        m_peerReceiver.reset(); // a peer port that takes the connection but reads nothing
        QTcpServer stalled;
        QVERIFY(stalled.listen(g_peer, NetConfig::fileStreamPort()));
        const QString path = m_dir.filePath(u"big.bin"_s);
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
        QVERIFY(kit::waitUntil([] { return !SendForm->NMStrm1->busy(); }, 30000));
        poll.stop();

        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::errorBox(u"目前已有檔案正在傳輸！"_s), kit::errorBox(u"檔案傳輸中止！"_s)}));
        QTRY_VERIFY(!SendForm->isVisible());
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
        QTest::newRow("plain") << QByteArray("CommandRequest00plain.txt") << u"plain.txt"_s << qsizetype(1000);
        QTest::newRow("chinese, folders") << ("CommandRequest00C:\\docs\\" + cp950::fromUnicode(u"許功蓋.doc")) << u"許功蓋.doc"_s << qsizetype(70000);
        QTest::newRow("empty") << QByteArray("CommandRequest00empty.dat") << u"empty.dat"_s << qsizetype(0);
        QTest::newRow("spooled") << QByteArray("CommandRequest00large.bin") << u"large.bin"_s << qsizetype(3 << 20);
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
        QCOMPARE(streamTo(g_peer, "C:\\x", data), StreamMessage::reply());
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_s)}));
        QTRY_VERIFY(!ReceiveForm->isVisible());
        QVERIFY(fileContent(m_dir.filePath(savedAs)) == data);
    }

    void keepAndRefuse()
    {
        const QString target = m_dir.filePath(u"keep.txt"_s);
        writeFile(target, "old content");
        m_control->write("CommandRequest00keep.txt");
        QTRY_COMPARE(ReceiveFileName, QByteArray("keep.txt"));

        // Not the linked peer: closed without a reply, nothing written.
        QCOMPARE(streamTo(g_stranger, "", "stranger's data"), QByteArray());
        QTest::qWait(50);
        QCOMPARE(fileContent(target), QByteArray("old content"));
        QVERIFY(MessageBox::takeRecorded().isEmpty());

        // The linked peer: the file there stays, the new one takes the next free name.
        QCOMPARE(streamTo(g_peer, "", "new"), StreamMessage::reply());
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)),
                 kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！\n已存為 keep (2).txt"_s)}));
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"已存為 keep (2).txt"_s);
        QCOMPARE(fileContent(target), QByteArray("old content"));
        QCOMPARE(fileContent(m_dir.filePath(u"keep (2).txt"_s)), QByteArray("new"));
    }

    void symbolicLinkNotFollowed()
    {
        QTemporaryDir elsewhere;
        const QString outside = elsewhere.filePath(u"outside.txt"_s);
        writeFile(outside, "outside");
        QVERIFY(QFile::link(outside, m_dir.filePath(u"link.txt"_s)));
        m_control->write("CommandRequest00link.txt");
        QTRY_COMPARE(ReceiveFileName, QByteArray("link.txt"));
        QCOMPARE(streamTo(g_peer, "", "inside"), StreamMessage::reply());
        QCOMPARE(kit::waitForBoxes(1).size(), 1);
        QCOMPARE(fileContent(outside), QByteArray("outside"));
        QVERIFY(QFileInfo(m_dir.filePath(u"link.txt"_s)).isSymLink());
        QCOMPARE(fileContent(m_dir.filePath(u"link (2).txt"_s)), QByteArray("inside"));
    }

    // No offer yet: silent. A name that can't be a file, would be a hidden
    // one such as a shell's start-up file, or is too long: refused before
    // any data is stored, so the sender gets no reply; an error box with the
    // reason, the window as after an abort, the peer told; nothing written,
    // the file there untouched.
    void unsavableNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no offer yet") << QByteArray() << QString();
        QTest::newRow(".bashrc") << QByteArray(".bashrc") << u"檔名無效"_s;
        QTest::newRow(".x") << QByteArray(".x") << u"檔名無效"_s;
        QTest::newRow("..") << QByteArray("..") << u"檔名無效"_s;
        QTest::newRow("a/b") << QByteArray("a/b") << u"檔名無效"_s;
        QTest::newRow("100 chinese characters") << cp950::fromUnicode(QString(100, QChar(0x6A94))) << u"檔名太長"_s;
    }
    void unsavableNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, reason);
        const QDir dir(m_dir.path());
        writeFile(dir.filePath(u".bashrc"_s), "old start-up");
        QVERIFY(dir.mkpath(u"a"_s));
        const QStringList before = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        ReceiveFileName = name; // as it came, whatever the offer's handling made of it
        ReceiveForm->Show();

        const QByteArray reply = streamTo(g_peer, "", pattern(3 << 20));
        if (name.isEmpty()) {
            QCOMPARE(reply, StreamMessage::reply());
            QTest::qWait(50);
            QVERIFY(MessageBox::takeRecorded().isEmpty());
            QCOMPARE(controlBytes(), QByteArray());
        } else {
            QCOMPARE(reply, QByteArray());
            QCOMPARE(kit::boxesText(kit::waitForBoxes(1)),
                     kit::boxesText({kit::errorBox(u"檔案 %1 無法儲存：%2"_s.arg(cp950::toUnicode(name), reason))}));
            QTRY_VERIFY(!ReceiveForm->isVisible());
            QCOMPARE(controlBytes(), cp950::fromUnicode(u"CommandRequest02接收端中止檔案傳輸！"));
        }
        QTRY_VERIFY(!ReceiveForm->saving());
        QTRY_COMPARE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QCOMPARE(fileContent(dir.filePath(u".bashrc"_s)), QByteArray("old start-up"));
        QVERIFY(!QFile::exists(dir.filePath(u"a/b"_s)));
    }

    // The working folder changes (the user picks a file elsewhere to send)
    // while a file is received: it is saved where it was being received.
    void folderChangedDuringTransfer()
    {
        QTemporaryDir other;
        const auto back = qScopeGuard([this] { QDir::setCurrent(m_dir.path()); });
        m_control->write("CommandRequest00moved.bin");
        QTRY_COMPARE(ReceiveFileName, QByteArray("moved.bin"));
        const QByteArray data = pattern(3 << 20);
        auto socket = kit::connectPeer(g_peer, g_local, NetConfig::fileStreamPort());
        QVERIFY(socket);
        socket->write(StreamMessage::header("", data.size()) + data.first(1 << 20));
        QTRY_VERIFY(ReceiveForm->NMStrmServ1->Transferring());
        QTest::qWait(100);
        QVERIFY(QDir::setCurrent(other.path()));
        socket->write(data.sliced(1 << 20));
        QCOMPARE(kit::readFrom(*socket, StreamMessage::kReplySize), StreamMessage::reply());
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_s)}));
        QVERIFY(fileContent(m_dir.filePath(u"moved.bin"_s)) == data);
        QCOMPARE(QDir(other.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // When the data must be copied into place, the copy goes on beside the
    // event loop: timers tick, the old file stays until the new one is whole,
    // and the box comes when it is done.
    void savedByCopy_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("saved");
        QTest::newRow("beside a file") << u"copied.bin"_s << true;
    }
    void savedByCopy()
    {
        QFETCH(QString, target);
        QFETCH(bool, saved);
        const QString path = m_dir.filePath(target);
        if (saved)
            writeFile(path, "old content");
        else
            QVERIFY(QDir(m_dir.path()).mkpath(target));
        FileSave::setCopyAlways(true);
        const auto copyNoMore = qScopeGuard([] { FileSave::setCopyAlways(false); });
        ReceiveFileName = target.toLatin1();

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(1);
        const auto handler = ReceiveForm->NMStrmServ1->OnMSG;
        const auto restore = qScopeGuard([handler] { ReceiveForm->NMStrmServ1->OnMSG = handler; });
        int ticksAfterHandler = -1;
        QByteArray contentAfterHandler;
        ReceiveForm->NMStrmServ1->OnMSG = [&](QObject *sender, const QByteArray &from, QIODevice *strm) {
            handler(sender, from, strm);
            ticksAfterHandler = ticks;
            contentAfterHandler = QFileInfo(path).isFile() ? fileContent(path) : QByteArray("<folder>");
        };
        int ticksAtBox = -1;
        MessageBox::setAnswerer([&](const MessageBox::Record &) { ticksAtBox = ticks; });
        const auto answerQuietly = qScopeGuard([] { MessageBox::setAnswerer([](const MessageBox::Record &) {}); });

        const QByteArray data = pattern(64 << 20);
        QCOMPARE(streamTo(g_peer, "", data), StreamMessage::reply());
        const QList<MessageBox::Record> boxes = kit::waitForBoxes(1, 60000);
        QCOMPARE(contentAfterHandler, saved ? QByteArray("old content") : QByteArray("<folder>"));
        // The box comes from the event loop after the handler has returned,
        // never from inside it (a copy there would freeze the windows).
        QVERIFY2(ticksAtBox - ticksAfterHandler >= 1, qPrintable(u"%1 -> %2"_s.arg(ticksAfterHandler).arg(ticksAtBox)));
        QVERIFY(saved); // a folder in the way is refused before the data: see unsavableNames
        QCOMPARE(kit::boxesText(boxes), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！\n已存為 copied (2).bin"_s)}));
        QCOMPARE(fileContent(path), QByteArray("old content"));
        QVERIFY(fileContent(m_dir.filePath(u"copied (2).bin"_s)) == data);
        QTRY_VERIFY(!ReceiveForm->saving());
        for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.startsWith(u".tamsi"), qPrintable(name)); // no working file left behind
    }

    // A peer's connection that sends half a header and falls silent holds a
    // stream port only until the idle limit; the peer's next message goes
    // through. The receivers' limit is shortened here.
    void silentHalfHeader_data()
    {
        QTest::addColumn<bool>("pictures");
        QTest::newRow("file port") << false;
        QTest::newRow("picture port") << true;
    }
    void silentHalfHeader()
    {
        QFETCH(bool, pictures);
        TNMStrmServ *receiver = pictures ? GetCaptureForm->NMStrmServ1 : ReceiveForm->NMStrmServ1;
        const quint16 port = pictures ? NetConfig::pictureStreamPort() : NetConfig::fileStreamPort();
        receiver->IdleLimitMs = 300;
        const auto restore = qScopeGuard([receiver] { receiver->IdleLimitMs = 30000; });

        auto silent = kit::connectPeer(g_peer, g_local, port);
        QVERIFY(silent);
        silent->write("0004ab");
        QTRY_VERIFY(receiver->Transferring());
        QTRY_COMPARE_WITH_TIMEOUT(silent->state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(!receiver->Transferring());

        const qint64 pictured = GetCaptureForm->figures.arrived;
        ReceiveFileName = "after the silence.txt";
        auto socket = kit::connectPeer(g_peer, g_local, port);
        QVERIFY(socket);
        socket->write(StreamMessage::header({}, 5) + "hello");
        QCOMPARE(kit::readFrom(*socket, StreamMessage::kReplySize), StreamMessage::reply());
        if (pictures) {
            QTRY_COMPARE(GetCaptureForm->figures.arrived, pictured + 1);
        } else {
            QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_s)}));
            QCOMPARE(fileContent(m_dir.filePath(u"after the silence.txt"_s)), QByteArray("hello"));
        }
    }

    // A second picture that comes while one is received waits its turn
    // instead of being reset: both are shown, in the order they came.
    void overlappingPictures()
    {
        const auto jpeg = [](QSize size) {
            QImage image(size, QImage::Format_RGB888);
            image.fill(Qt::darkCyan);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "JPG");
            return bytes;
        };
        const QByteArray first = jpeg({320, 240}), second = jpeg({160, 120});
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        const int shown = GetCaptureForm->picturesShown();
        const quint16 port = NetConfig::pictureStreamPort();

        auto a = kit::connectPeer(g_peer, g_local, port);
        QVERIFY(a);
        a->write(StreamMessage::header({}, first.size()) + first.first(first.size() / 2));
        QTRY_VERIFY(GetCaptureForm->NMStrmServ1->Transferring());
        auto b = kit::connectPeer(g_peer, g_local, port);
        QVERIFY(b);
        b->write(StreamMessage::header({}, second.size()) + second.first(second.size() - 1));
        QTest::qWait(200);
        QCOMPARE(b->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(GetCaptureForm->picturesShown(), shown);

        a->write(first.sliced(first.size() / 2));
        QCOMPARE(kit::readFrom(*a, StreamMessage::kReplySize), StreamMessage::reply());
        QTRY_COMPARE(GetCaptureForm->picturesShown(), shown + 1);
        QCOMPARE(GetCaptureForm->Image1->size(), QSize(320, 240));
        b->write(second.last(1));
        QCOMPARE(kit::readFrom(*b, StreamMessage::kReplySize), StreamMessage::reply());
        QTRY_COMPARE(GetCaptureForm->picturesShown(), shown + 2);
        QCOMPARE(GetCaptureForm->Image1->size(), QSize(160, 120));
    }

    // A size above a port's limit resets the connection as soon as the field
    // is read: no data stored, not even an empty working file.
    void oversizeRefusedAtHeader_data()
    {
        QTest::addColumn<bool>("pictures");
        QTest::addColumn<QByteArray>("sizeField");
        QTest::newRow("file port, 2,147,483,648") << false << QByteArray("2147483648");
        QTest::newRow("picture port, 64 MiB and one") << true << QByteArray("  67108865");
        QTest::newRow("picture port, 2,000,000,000") << true << QByteArray("2000000000");
    }
    void oversizeRefusedAtHeader()
    {
        QFETCH(bool, pictures);
        QFETCH(QByteArray, sizeField);
        TNMStrmServ *receiver = pictures ? GetCaptureForm->NMStrmServ1 : ReceiveForm->NMStrmServ1;
        QFileSystemWatcher folder({m_dir.path()});
        int folderChanges = 0;
        connect(&folder, &QFileSystemWatcher::directoryChanged, this, [&] { ++folderChanges; });
        const qint64 pictured = GetCaptureForm->figures.arrived;
        ReceiveFileName = "too large.bin";

        auto socket = kit::connectPeer(g_peer, g_local, pictures ? NetConfig::pictureStreamPort() : NetConfig::fileStreamPort());
        QVERIFY(socket);
        socket->write("0000" + sizeField + pattern(1 << 20));
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(socket->error(), QAbstractSocket::RemoteHostClosedError);
        QVERIFY(socket->readAll().isEmpty()); // no reply
        QVERIFY(!receiver->Transferring());
        QTest::qWait(50); // for the watcher's word, had anything been made
        QCOMPARE(folderChanges, 0);
        QCOMPARE(GetCaptureForm->figures.arrived, pictured);
        QVERIFY(!QFile::exists(m_dir.filePath(u"too large.bin"_s)));
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // A batch to a peer that knows nothing of batches: each file is the
    // exchange of a file sent alone (its offer, its progress, its stream
    // message), in order, and the next offer goes only once the peer has
    // replied to the message before.
    void batchToPlainPeer()
    {
        m_peerReceiver.reset();
        QTcpServer raw;
        QVERIFY(raw.listen(g_peer, NetConfig::fileStreamPort()));
        const QStringList paths{m_dir.filePath(u"a.txt"_s), m_dir.filePath(u"許功蓋.bin"_s)};
        const QList<QByteArray> data{pattern(10), pattern(70000)};
        for (int i = 0; i < 2; ++i)
            writeFile(paths[i], data[i]);
        TOpenDialog::setAnswerer([paths] { return paths; });
        SendForm->Button1->click();
        QTRY_VERIFY(!SendForm->OpenDialog1->isOpen());
        TOpenDialog::setAnswerer(nullptr);
        QCOMPARE(SendForm->Edit1->text(), paths[0] + u" 等 2 個檔案"_s);

        std::vector<std::unique_ptr<QTcpSocket>> streams;
        QList<QByteArray> got;
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            streams.emplace_back(raw.nextPendingConnection());
            QTcpSocket *socket = streams.back().get();
            const qsizetype at = got.size();
            got.append(QByteArray());
            connect(socket, &QTcpSocket::readyRead, this, [&got, socket, at] { got[at] += socket->readAll(); });
        });
        SendForm->Show();
        SendForm->Button2->click();
        for (int i = 0; i < 2; ++i) {
            const QByteArray message = StreamMessage::header(cp950::fromUnicode(paths[i]), data[i].size()) + data[i];
            QVERIFY(kit::waitUntil([&] { return got.size() == i + 1 && got[i].size() == message.size(); }));
            QTest::qWait(200); // time for anything that should not come yet
            QCOMPARE(got.size(), i + 1);
            QVERIFY(got[i] == message);
            const QByteArray control = controlBytes();
            const QByteArray offer = "CommandRequest00" + TSendForm::baseName(paths[i]);
            QVERIFY2(control.startsWith(offer), control.left(60).constData());
            QCOMPARE(control.count("CommandRequest00"), 1);
            QVERIFY(control.endsWith("CommandRequest01" + QByteArray::number(data[i].size()) + " / "
                                     + QByteArray::number(data[i].size())));
            streams[i]->write(StreamMessage::reply());
        }
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"2 個檔案傳輸完畢！"_s)}));
        QCOMPARE(controlBytes(), QByteArray());
        QTRY_VERIFY(!SendForm->isVisible());
        raw.close();
        startPeerReceiver();
    }

    // The file dialog stays open while a chat and an offer arrive: both
    // are handled at once, and the file picked afterwards is taken.
    void messagesWhileDialogOpen()
    {
        const QString path = m_dir.filePath(u"picked.txt"_s);
        writeFile(path, "x");
        SendForm->Show();
        SendForm->Button1->click();
        QFileDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog()) != nullptr);
        m_control->write("hello there");
        QTRY_VERIFY(MessageForm->isVisible());
        QVERIFY(MessageForm->Memo1->toPlainText().endsWith(u"hello there"_s));
        QTest::qWait(100); // a chat and an offer are told apart by a pause
        m_control->write("CommandRequest00offered.txt");
        QTRY_VERIFY(ReceiveForm->isVisible());
        QCOMPARE(ReceiveForm->Edit1->text(), u"offered.txt"_s);
        QVERIFY(openDialog() == dialog);
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // as the dialog's own button does
        QTRY_COMPARE(SendForm->Edit1->text(), path);
        QVERIFY(SendForm->FileChosen);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
        MessageForm->hide();
    }

    // The peer quits while the box of a file this side could not keep is
    // open: its own box follows, and once both are closed the receive window
    // is hidden, the link idle and nothing of the file left.
    void peerQuitsWhileFailureBoxOpen()
    {
        const QStringList before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        MessageBox::setHeld(true);
        const auto answerAgain = qScopeGuard([] { MessageBox::setHeld(false); MessageBox::closeAll(); });
        m_control->write("CommandRequest00.hidden");
        QTRY_VERIFY(ReceiveForm->isVisible());
        QCOMPARE(streamTo(g_peer, "", pattern(1000)), QByteArray());
        QTRY_COMPARE(MessageBox::openCount(), 1);
        m_control->disconnectFromHost();
        QTRY_COMPARE(MessageBox::openCount(), 2);
        QCOMPARE(kit::boxesText(MessageBox::openBoxes()),
                 kit::boxesText({kit::errorBox(u"檔案 .hidden 無法儲存：檔名無效"_s), kit::errorBox(u"連線中斷！"_s)}));
        QCOMPARE(int(LinkMode), int(lmNone));
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        QTRY_VERIFY(!ReceiveForm->isVisible());
        QCOMPARE(EstablishForm->Edit3->text(), u"未連線！"_s);
        QTRY_COMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        MessageBox::takeRecorded();
    }

    // The part file a received message is kept in can't be locked (another
    // program holds it): nothing is left in the folder, and both users are
    // told why; the lock never holds up the window.
    void partLockRefused()
    {
        QVERIFY(QDir::setCurrent(m_dir.path()));
        const QStringList before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        TempFile::setNamelessAllowed(false);
        special::LockHolder holder(std::numeric_limits<int>::max());
        TempFile::setBeforeLock([&holder](int folder, const QByteArray &name) { holder.lock(folder, name); });
        const auto restore = qScopeGuard([] {
            TempFile::setBeforeLock(nullptr);
            TempFile::setNamelessAllowed(true);
        });
        m_control->write("CommandRequest00locked.bin");
        QTRY_VERIFY(ReceiveForm->isVisible());
        QCOMPARE(streamTo(g_peer, "", pattern(1000)), QByteArray()); // no reply: not kept
        QCOMPARE(kit::boxesText(kit::waitForBoxes(1)),
                 kit::boxesText({kit::errorBox(u"檔案 locked.bin 無法儲存：正被其他程式使用"_s)}));
        QVERIFY2(!holder.finish(), "the lock waited for the other program");
        QVERIFY(holder.locked() > 0);
        QCOMPARE(controlBytes(), cp950::fromUnicode(u"CommandRequest02接收端中止檔案傳輸！"));
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        MessageBox::closeAll();
        QTRY_VERIFY(!ReceiveForm->isVisible());
    }

    void abortWhileReceiving()
    {
        ReceiveForm->Button1->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"目前並沒有檔案正在傳輸！"_s)}));

        m_control->write("CommandRequest00partial.bin");
        QTRY_VERIFY(ReceiveForm->isVisible());
        auto socket = kit::connectPeer(g_peer, g_local, NetConfig::fileStreamPort());
        QVERIFY(socket);
        socket->write(StreamMessage::header("", 1000) + pattern(10));
        QTRY_VERIFY(ReceiveForm->NMStrmServ1->Transferring());
        ReceiveForm->Button1->click();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"檔案傳輸中止！"_s)}));
        QTRY_VERIFY(!ReceiveForm->isVisible());
        QCOMPARE(controlBytes(), cp950::fromUnicode(u"CommandRequest02接收端中止檔案傳輸！"));
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!QFile::exists(m_dir.filePath(u"partial.bin"_s)));
    }

private:
    static QFileDialog *openDialog()
    {
        for (QWidget *window : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(window); dialog && dialog->isVisible())
                return dialog;
        return nullptr;
    }

    static QByteArray ControlMessageText(qsizetype size)
    {
        const QByteArray n = QByteArray::number(size);
        return ControlMessage::progressStatus(n, n);
    }

    // The peer's own file port, on the peer's address.
    void startPeerReceiver()
    {
        NetConfig::setBindAddress(g_peer);
        m_peerReceiver = std::make_unique<TNMStrmServ>(NetConfig::fileStreamPort());
        NetConfig::setBindAddress(g_local);
        QVERIFY(m_peerReceiver->isListening());
        m_peerReceiver->OnMSG = [this](QObject *, const QByteArray &from, QIODevice *strm) {
            m_peerGot.append({from, strm->readAll()});
        };
    }
};

QTEST_MAIN(TestFileWindows)
#include "test_filewindows.moc"
