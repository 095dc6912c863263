// SPDX-License-Identifier: GPL-3.0-or-later
// Control messages between this copy and a raw peer socket, in both roles:
// the bytes each action puts on the wire, and what each arriving message
// does to the windows.

#include "apptestkit.h"
#include "link/appoptions.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "platform/cp950.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"
#include "testnet.h"

#include <QDateTime>
#include <QFile>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTimer>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
const QList<QHostAddress> kAddresses = testnet::freeLoopbacks(4);
const QHostAddress kLocal = kAddresses[0];
const QHostAddress kPeer = kAddresses[1];
const QHostAddress kPeer2 = kAddresses[2];
const QHostAddress kPeer3 = kAddresses[3];
const quint16 kServerPort = testnet::freePort({kLocal}); // this copy as server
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

    // Sends one message from the peer and lets this copy handle it (chat
    // once its quiet time is over).
    void peerSends(const QByteArray &bytes)
    {
        peerSends(*m_peer, bytes);
    }
    static void peerSends(QTcpSocket &peer, const QByteArray &bytes)
    {
        peer.write(bytes);
        QVERIFY(peer.waitForBytesWritten(5000));
        QTest::qWait(50);
        // On a busy machine 50 ms may pass before the bytes are read: wait
        // until this copy's ends of the link hold none unread.
        QTRY_VERIFY(nothingUnread());
        QCoreApplication::processEvents(); // reads taken are handed on from the event loop
        for (const bool server : {true, false})
            QTRY_VERIFY(!MainForm->reader(server).holdsChat() && MainForm->reader(server).waiting() == 0);
        QCoreApplication::processEvents(); // what they left to the event loop, such as a box's follow-up
    }

    static bool nothingUnread()
    {
        QList<TCustomWinSocket *> ends = MainForm->ServerSocket1->Connections();
        if (MainForm->ClientSocket1->Socket())
            ends << MainForm->ClientSocket1->Socket();
        for (TCustomWinSocket *end : ends) {
            int queued = 0;
            if (::ioctl(int(end->socket()->socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0)
                return false;
            if (end->socket()->bytesAvailable() > 0)
                return false;
        }
        return true;
    }

    static QStringList lastLines(int n)
    {
        const QStringList lines = MessageForm->Memo1->toPlainText().split(u'\n');
        return lines.sliced(std::max<qsizetype>(0, lines.size() - n));
    }

    static void addRoles()
    {
        QTest::addColumn<QString>("role");
        QTest::newRow("server") << u"server"_s;
        QTest::newRow("client") << u"client"_s;
    }

    static void hideAll()
    {
        for (TForm *form : QList<TForm *>{MessageForm, SendForm, ReceiveForm, CaptureForm, GetCaptureForm})
            form->hide();
    }

private slots:
    void initTestCase()
    {
        AppOptions::current().camera = u"test"_s;
        testnet::useFreeStreamPorts({kLocal});
        kit::createWindows(kLocal);
        QVERIFY(m_rawServer.listen(kPeer, 0));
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
        MessageForm->Memo2->setPlainText(u"許功\nab"_s);
        MessageForm->Button1->click();
        QCOMPARE(kit::readFrom(*m_peer, 9, 500), QByteArray("\xB3\x5C\xA5\x5C\r\nab"));
        QCOMPARE(lastLines(3), (QStringList{u"<傳送>"_s, u"許功"_s, u"ab"_s}));
        QVERIFY(MessageForm->Memo2->toPlainText().isEmpty());

        // "取得遠端畫面": the bare word, once per click.
        MainForm->GetCapture->click();
        MainForm->GetCapture->click();
        QCOMPARE(kit::readFrom(*m_peer, 32), QByteArray("CommandRequest04CommandRequest04"));

        // An empty chat puts nothing on the wire, but is entered as sent.
        MessageForm->Button1->click();
        QCOMPARE(kit::readFrom(*m_peer, 1, 200), QByteArray());
        QCOMPARE(lastLines(2), (QStringList{u"<傳送>"_s, QString()}));
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    void chatNotLinked()
    {
        const QString before = MessageForm->Memo1->toPlainText();
        MessageForm->Memo2->setPlainText(u"lost"_s);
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
        QCOMPARE(lastLines(3), (QStringList{u"<接收>"_s, u"你好"_s, u"第二行"_s}));

        peerSends("commandrequest04"); // other letter case: chat
        QCOMPARE(lastLines(1), QStringList{u"commandrequest04"_s});
        QVERIFY(!CaptureForm->isVisible());

        peerSends("CommandRequest00" + cp950::fromUnicode(u"C:\\docs\\許功蓋.txt"));
        QCOMPARE(ReceiveFileName, cp950::fromUnicode(u"許功蓋.txt"));
        QVERIFY(ReceiveForm->isVisible());
        QCOMPARE(ReceiveForm->Edit1->text(), u"許功蓋.txt"_s);

        // A second offer while the window is open: the name changes, the field does not.
        peerSends("CommandRequest00other.bin");
        QCOMPARE(ReceiveFileName, QByteArray("other.bin"));
        QCOMPARE(ReceiveForm->Edit1->text(), u"許功蓋.txt"_s);

        peerSends("CommandRequest011234 / 567890");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 567890);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), 1234);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"1,234 / 567,890 Bytes"_s);

        peerSends("CommandRequest010 / 0");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 0);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), 0);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"0 / 0 Bytes"_s);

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
        QTest::newRow("server, receiver aborted") << u"server"_s << u"接收端中止檔案傳輸！"_s << false << true;
        QTest::newRow("server, sender aborted") << u"server"_s << u"傳送端中止檔案傳輸！"_s << true << false;
        QTest::newRow("server, other text") << u"server"_s << u"x"_s << true << false;
        QTest::newRow("client, receiver aborted") << u"client"_s << u"接收端中止檔案傳輸！"_s << true << true;
        QTest::newRow("client, sender aborted") << u"client"_s << u"傳送端中止檔案傳輸！"_s << true << true;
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

    // A message that arrives while a box is open is handled at once, not
    // after the box.
    void messageWhileBoxIsOpen()
    {
        link(u"client"_s);
        MessageBox::setHeld(true);
        peerSends("CommandRequest02" + cp950::fromUnicode(u"傳送端中止檔案傳輸！"));
        QCOMPARE(MessageBox::openCount(), 1);
        peerSends("later");
        const bool chatSeenWhileBoxOpen = MessageForm->Memo1->toPlainText().endsWith(u"later"_s);
        QCOMPARE(MessageBox::openCount(), 1);
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        QVERIFY(chatSeenWhileBoxOpen);
    }

    // The peer tells of its abort and then leaves while the boxes stay
    // open; the newer box is closed first, then the abort box. The link
    // reads as after a peer that left, and what follows the abort box (the
    // server closes the transfer window) still happens, once.
    void abortThenPeerLeavesWhileBoxesOpen_data() { addRoles(); }
    void abortThenPeerLeavesWhileBoxesOpen()
    {
        QFETCH(QString, role);
        link(role);
        SendForm->Show();
        ReceiveForm->Show();
        MessageBox::setHeld(true);
        const auto answerAgain = qScopeGuard([] { MessageBox::setHeld(false); MessageBox::closeAll(); });
        const QString aborted = u"傳送端中止檔案傳輸！"_s;
        peerSends("CommandRequest02" + cp950::fromUnicode(aborted));
        m_peer->disconnectFromHost();
        QTRY_COMPARE(MessageBox::openCount(), 2);
        QCOMPARE(kit::boxesText(MessageBox::openBoxes()),
                 kit::boxesText({kit::errorBox(aborted), kit::errorBox(u"連線中斷！"_s)}));

        QVERIFY(MessageBox::close(-1));
        QTest::qWait(20);
        QVERIFY(ReceiveForm->isVisible()); // the abort box is still open
        QVERIFY(MessageBox::close(0));
        const bool server = role == u"server";
        QTRY_COMPARE(ReceiveForm->isVisible(), !server);
        QVERIFY(SendForm->isVisible());
        QCOMPARE(int(LinkMode), int(lmNone));
        QCOMPARE(EstablishForm->Edit3->text(), server ? u"等待連線..."_s : u"未連線！"_s);
        QCOMPARE(EstablishForm->Button1->isEnabled(), !server); // a server goes on listening
        QTest::qWait(50);
        QCOMPARE(MessageBox::openCount(), 0);
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 kit::boxesText({kit::errorBox(aborted), kit::errorBox(u"連線中斷！"_s)}));
    }

    // "斷線" while the box of the peer's abort is still open: the link
    // resets at once, and closing the box later closes the transfer window
    // as it would have, touching nothing of the link.
    void disconnectWhileAbortBoxOpen()
    {
        link(u"server"_s);
        SendForm->Show();
        MessageBox::setHeld(true);
        const auto answerAgain = qScopeGuard([] { MessageBox::setHeld(false); MessageBox::closeAll(); });
        peerSends("CommandRequest02" + cp950::fromUnicode(u"接收端中止檔案傳輸！"));
        QCOMPARE(MessageBox::openCount(), 1);
        EstablishForm->Button2->click();
        QCOMPARE(int(LinkMode), int(lmNone));
        QCOMPARE(EstablishForm->Edit3->text(), u"未連線！"_s);
        QTRY_COMPARE(m_peer->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(SendForm->isVisible());
        QVERIFY(MessageBox::close(0));
        QTRY_VERIFY(!SendForm->isVisible());
        QCOMPARE(int(LinkMode), int(lmNone));
        QCOMPARE(EstablishForm->Edit3->text(), u"未連線！"_s);
        QVERIFY(EstablishForm->Button1->isEnabled());
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"接收端中止檔案傳輸！"_s)}));
    }

    // What follows an abort box is given up for a transfer that began
    // after it: a new offer while the box is open keeps the window open.
    void abortBoxOutlivedByNextOffer()
    {
        link(u"server"_s);
        MessageBox::setHeld(true);
        const auto answerAgain = qScopeGuard([] { MessageBox::setHeld(false); MessageBox::closeAll(); });
        peerSends("CommandRequest00first.txt");
        QVERIFY(ReceiveForm->isVisible());
        peerSends("CommandRequest02" + cp950::fromUnicode(u"傳送端中止檔案傳輸！"));
        peerSends("CommandRequest00second.txt");
        QVERIFY(MessageBox::close(0));
        QTest::qWait(50);
        QVERIFY(ReceiveForm->isVisible());
        QCOMPARE(ReceiveFileName, QByteArray("second.txt"));
    }

    // Messages that reach this copy in one read are handled one by one.
    void mergedReads_data() { addRoles(); }
    void mergedReads()
    {
        QFETCH(QString, role);
        link(role);
        const QByteArray name = cp950::fromUnicode(u"許功 1000 - 2000.txt");
        peerSends("CommandRequest00" + name + "CommandRequest011000 / 2000");
        QCOMPARE(ReceiveFileName, name);
        QCOMPARE(ReceiveForm->Edit1->text(), u"許功 1000 - 2000.txt"_s);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"1,000 / 2,000 Bytes"_s);

        peerSends("CommandRequest0165536 / 196608CommandRequest01131072 / 196608CommandRequest01196608 / 196608");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 196608);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), 196608);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"196,608 / 196,608 Bytes"_s);

        // The bar as the last progress with two counts left it, the status text of the very last.
        peerSends("CommandRequest0110 / 20CommandRequest01x / y");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 20);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), 10);
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"x / y Bytes"_s);

        peerSends("see you" + QByteArray("CommandRequest04"));
        QCOMPARE(lastLines(2), (QStringList{u"<接收>"_s, u"see you"_s}));
        QVERIFY(CaptureForm->isVisible());
        MessageBox::takeRecorded();
    }

    // A peer that sends chat without a pause: memory stays bounded, the
    // window keeps the newest text and says that older text went, and a
    // command after the flood is handled. Prints the figures.
    void chatFlood()
    {
        link(u"server"_s);
        constexpr qint64 kFlood = qint64(300) << 20;
        constexpr qint64 kMemoryBound = qint64(64) << 20;
        QByteArray block = cp950::fromUnicode(u"許功蓋 flood "_s).repeated(1 << 17).first(1 << 20);
        const QByteArray last = "the last words";
        const auto residentBytes = [] {
            QFile statm(u"/proc/self/statm"_s);
            return statm.open(QIODevice::ReadOnly) ? statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
        };
        QTest::qWait(200);
        const qint64 idle = residentBytes();
        std::atomic<qint64> peak{idle};
        std::atomic_bool written{false};
        std::atomic<qint64> endNs{0};
        const int fd = ::dup(int(m_peer->socketDescriptor()));
        QVERIFY(fd >= 0);
        std::thread flooder([&] {
            const auto sendAll = [fd](QByteArrayView bytes) {
                for (qsizetype at = 0; at < bytes.size();) {
                    const ssize_t n = ::send(fd, bytes.data() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
                    if (n > 0) {
                        at += n;
                    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                        pollfd p{fd, POLLOUT, 0};
                        ::poll(&p, 1, 100);
                    } else {
                        return false;
                    }
                }
                return true;
            };
            for (qint64 sent = 0; sent < kFlood; sent += block.size()) {
                if (!sendAll(block))
                    break;
                peak = std::max(peak.load(), residentBytes());
            }
            sendAll(last);
            endNs = QDateTime::currentMSecsSinceEpoch();
            written = true;
        });
        const auto joined = qScopeGuard([&] {
            flooder.join();
            ::close(fd);
        });
        // Loops of the test's own: qWaitFor sleeps between its turns, which
        // would count in the answer time.
        QVERIFY(kit::waitUntil([&] { return written.load(); }, 300000));
        m_peer->write("CommandRequest00flood.txt");
        m_peer->flush();
        QVERIFY(kit::waitUntil([] { return ReceiveFileName == "flood.txt"; }, 60000));
        const qint64 answerMs = QDateTime::currentMSecsSinceEpoch() - endNs;
        peak = std::max(peak.load(), residentBytes());
        qInfo("chat flood of %lld MiB: resident memory grew by %lld MiB at most; the command after it was handled %lld ms after its last byte",
              kFlood >> 20, (peak - idle) >> 20, answerMs);
#ifndef __SANITIZE_ADDRESS__ // the address sanitizer holds freed memory back for a while, hundreds of MiB of it
        QVERIFY2(peak - idle <= kMemoryBound, qPrintable(QString::number((peak - idle) >> 20) + u" MiB"_s));
#endif
        QTRY_VERIFY(lastLines(1).value(0).endsWith(QString::fromLatin1(last)));
        const QString shown = MessageForm->Memo1->toPlainText();
        QVERIFY(shown.startsWith(u"（較早的訊息已省略）\n"_s));
        QVERIFY(shown.size() <= 512 * 1024);
        QCOMPARE(shown.count(u"（較早的訊息已省略）"_s), 1);
        MessageBox::takeRecorded();
    }

    // The peer's texts are shown as they are, never as markup.
    void peerTextsArePlain()
    {
        link(u"client"_s);
        const QString markup = u"<a href=\"file:///etc\">x</a><img src=\"/etc/passwd\">"_s;
        MessageBox::clearAnswerer();
        QString shownText;
        Qt::TextFormat shownFormat = Qt::AutoText;
        QTimer::singleShot(100, [&] {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (auto *box = qobject_cast<QMessageBox *>(window); box && box->isVisible()) {
                    shownText = box->text();
                    shownFormat = box->textFormat();
                    box->accept();
                }
            }
        });
        peerSends("CommandRequest02" + cp950::fromUnicode(markup));
        QTRY_VERIFY(!shownText.isEmpty());
        MessageBox::setAnswerer([](const MessageBox::Record &) {});
        QCOMPARE(shownText, markup);
        QCOMPARE(shownFormat, Qt::PlainText);

        peerSends("CommandRequest01<i> / 2");
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"<i> / 2 Bytes"_s);
        QCOMPARE(ReceiveForm->StatusBar1->textFormat(), Qt::PlainText);
    }

    // A transfer of 0 bytes: an empty bar, not the busy animation.
    void zeroOfZeroIsEmpty()
    {
        link(u"client"_s);
        ReceiveForm->Show();
        peerSends("CommandRequest010 / 100");
        const QImage empty = ReceiveForm->ProgressBar1->grab().toImage();
        peerSends("CommandRequest010 / 0");
        QCOMPARE(ReceiveForm->ProgressBar1->maximum(), 0);
        QTest::qWait(100); // the busy animation would have moved by now
        QCOMPARE(ReceiveForm->ProgressBar1->grab().toImage(), empty);
    }

    // One peer per link: a further connection is closed at once and changes
    // nothing; once the peer has left, the next one links.
    void onePeerPerLink()
    {
        QVERIFY(!SendToPeer(QByteArray("x"))); // lmNone
        link(u"server"_s);
        const QString memo = MessageForm->Memo1->toPlainText();

        auto second = kit::connectPeer(kPeer2, kLocal, kServerPort);
        QVERIFY(second);
        second->write("CommandRequest04I take over");
        QTRY_COMPARE(second->state(), QAbstractSocket::UnconnectedState);
        QTest::qWait(100);
        QCOMPARE(MainForm->ServerSocket1->Connections().size(), 1);
        QCOMPARE(EstablishForm->Edit1->text(), kPeer.toString());
        QCOMPARE(EstablishForm->Edit3->text(), u"已連線！"_s);
        QCOMPARE(int(LinkMode), int(lmServer));
        QCOMPARE(MessageForm->Memo1->toPlainText(), memo);
        QVERIFY(!CaptureForm->isVisible());
        QVERIFY(MessageBox::takeRecorded().isEmpty());

        QVERIFY(SendToPeer(QByteArray("to the linked one")));
        QCOMPARE(kit::readFrom(*m_peer, 17), QByteArray("to the linked one"));

        // The peer leaves; a new one links without the user.
        m_peer->disconnectFromHost();
        QTRY_COMPARE(int(LinkMode), int(lmNone));
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(u"連線中斷！"_s)}));
        auto third = kit::connectPeer(kPeer3, kLocal, kServerPort);
        QVERIFY(third);
        QTRY_COMPARE(int(LinkMode), int(lmServer));
        QCOMPARE(EstablishForm->Edit1->text(), kPeer3.toString());
        QVERIFY(SendToPeer(QByteArray("hello")));
        QCOMPARE(kit::readFrom(*third, 5), QByteArray("hello"));
        peerSends(*third, "from the third");
        QCOMPARE(lastLines(1), QStringList{u"from the third"_s});

        // A peer that links while the box of the last one's leaving is open stays linked.
        MessageBox::setHeld(true);
        m_peer.reset();
        third->disconnectFromHost();
        QTRY_COMPARE(MessageBox::openCount(), 1);
        m_peer = kit::connectPeer(kPeer, kLocal, kServerPort);
        QVERIFY(m_peer);
        QTRY_COMPARE(EstablishForm->Edit1->text(), kPeer.toString());
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        QTest::qWait(20); // what follows the box, had anything followed it
        QTRY_COMPARE(MainForm->ServerSocket1->Connections().size(), 1);
        QCOMPARE(int(LinkMode), int(lmServer));
        QCOMPARE(EstablishForm->Edit3->text(), u"已連線！"_s);
        QVERIFY(SendToPeer(QByteArray("still")));
        QCOMPARE(kit::readFrom(*m_peer, 5), QByteArray("still"));

        // lmServer with no connection left: nothing sent, no error.
        m_peer->disconnectFromHost();
        QTRY_COMPARE(MainForm->ServerSocket1->Connections().size(), 0);
        LinkMode = lmServer;
        QVERIFY(!SendToPeer(QByteArray("nobody")));
        LinkMode = lmNone;
        MessageBox::takeRecorded();
    }
};

QTEST_MAIN(TestDispatch)
#include "test_dispatch.moc"
