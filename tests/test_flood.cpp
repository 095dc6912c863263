// SPDX-License-Identifier: GPL-3.0-or-later
// A raw peer that floods this copy with control messages: the screen keeps
// one box per cause, memory stays bounded, the event loop keeps turning, and
// a command sent after the flood is answered. Prints the figures.

#include "apptestkit.h"
#include "link/appoptions.h"
#include "picture/captureform.h"
#include "platform/cp950.h"
#include "desktop/netconfig.h"
#include "transfer/receiveform.h"
#include "transfer/streammessage.h"
#include "testnet.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>

#include <atomic>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
const QList<QHostAddress> kAddresses = testnet::freeLoopbacks(2);
const QHostAddress kLocal = kAddresses[0];
const QHostAddress kPeer = kAddresses[1];
const quint16 kServerPort = testnet::freePort({kLocal});

const QByteArray kWatch("CommandRequest04");
const QByteArray kStop("CommandRequest05");
const QByteArray kStarted("CommandRequest03");

qint64 residentBytes()
{
    QFile statm(u"/proc/self/statm"_s);
    return statm.open(QIODevice::ReadOnly) ? statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

// The most resident memory seen while it lives, looked at every few milliseconds.
class PeakMeter {
public:
    PeakMeter() : m_peak(residentBytes()), m_thread([this] {
        while (!m_done) {
            m_peak = std::max(m_peak.load(), residentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~PeakMeter() { stop(); }
    qint64 stop()
    {
        if (!m_done.exchange(true))
            m_thread.join();
        m_peak = std::max(m_peak.load(), residentBytes());
        return m_peak;
    }

private:
    std::atomic<qint64> m_peak;
    std::atomic_bool m_done{false};
    std::thread m_thread;
};

// The growth of resident memory allowed for a flood, above idle.
constexpr qint64 kMemoryBound = qint64(16) << 20;
} // namespace

class TestFlood : public QObject {
    Q_OBJECT

    QTcpServer m_rawServer;
    std::unique_ptr<QTcpSocket> m_peer;

    // Every message this copy has read is handed on, and nothing waits unread.
    static bool allHandled()
    {
        QList<TCustomWinSocket *> ends = MainForm->ServerSocket1->Connections();
        if (MainForm->ClientSocket1->Socket())
            ends << MainForm->ClientSocket1->Socket();
        for (TCustomWinSocket *end : ends) {
            int queued = 0;
            if (::ioctl(int(end->socket()->socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0)
                return false;
            if (end->socket()->bytesAvailable() > 0 || end->queuedReads() > 0)
                return false;
        }
        for (const bool server : {true, false})
            if (MainForm->reader(server).waiting() > 0 || MainForm->reader(server).holdsChat())
                return false;
        return true;
    }

    // Writes all of `bytes` from the peer; returns when the last byte is
    // with the system.
    void peerWrites(const QByteArray &bytes)
    {
        m_peer->write(bytes);
        QVERIFY(kit::waitUntil([&] { return m_peer->bytesToWrite() == 0; }, 60000));
    }

    // What the peer got so far, read straight from the system.
    QByteArray peerReceived()
    {
        QByteArray got = m_peer->readAll();
        char buffer[4096];
        for (ssize_t n; (n = ::recv(int(m_peer->socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            got.append(buffer, n);
        return got;
    }

    // Sends "CommandRequest04" and waits for the answer; the time it took, or -1.
    qint64 answerTime()
    {
        QTest::qWait(100); // a CommandRequest03 of an earlier show still on its way
        peerReceived();
        QElapsedTimer answer;
        answer.start();
        m_peer->write(kWatch);
        m_peer->flush();
        QByteArray got;
        if (!kit::waitUntil([&] { return (got += peerReceived()).contains(kStarted); }, 30000))
            return -1;
        return answer.elapsed();
    }

    static QList<QMessageBox *> boxesOnScreen()
    {
        QList<QMessageBox *> boxes;
        for (QWidget *window : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(window); box && box->isVisible())
                boxes << box;
        return boxes;
    }

private slots:
    void initTestCase()
    {
        AppOptions::current().camera = u"test:160x120"_s;
        testnet::useFreeStreamPorts({kLocal});
        kit::createWindows(kLocal);
        QVERIFY(m_rawServer.listen(kPeer, 0));
    }

    void init()
    {
        m_peer.reset();
        CaptureForm->Close();
        ReceiveForm->hide();
        MessageBox::setAnswerer([](const MessageBox::Record &) {});
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        kit::resetConnection();
        kit::linkWithRawPeer(u"server"_s, kLocal, kPeer, kServerPort, m_rawServer, m_peer);
        // Once through what a flood repeats, so that what is made only once
        // does not count as growth.
        peerWrites("CommandRequest00warm.txt" + kWatch + kStop);
        QVERIFY(kit::waitUntil(allHandled));
        QTest::qWait(200);
        peerReceived();
        MessageBox::takeRecorded();
    }

    void cleanup()
    {
        MessageBox::setAnswerer([](const MessageBox::Record &) {});
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        QTest::qWait(20);
        MessageBox::takeRecorded();
    }

    void cleanupTestCase()
    {
        DestroyForms();
    }

    // Thousands of the same abort in one write: one box that counts them,
    // closed once, after which what each would have done is done: the
    // receive window the offer opened closes. A command after them is
    // answered.
    void abortFlood_data()
    {
        QTest::addColumn<bool>("onScreen");
        QTest::newRow("held for the test") << false;
        QTest::newRow("on the screen") << true;
    }
    void abortFlood()
    {
        QFETCH(bool, onScreen);
        constexpr int kAborts = 3000;
        const QString aborted = u"傳送端中止檔案傳輸！"_s;
        const QString counted = aborted + u"（3000 次）"_s;
        if (onScreen)
            MessageBox::clearAnswerer();
        else
            MessageBox::setHeld(true);
        peerWrites("CommandRequest00flood.txt");
        QVERIFY(kit::waitUntil(allHandled));
        QVERIFY(ReceiveForm->isVisible());

        if (onScreen) {
            // The first box on the screen loads what every box after it
            // shares (the font's glyphs, the icon): not growth from the flood.
            MessageBox::error("flood-warm-up", counted);
            QTRY_COMPARE(boxesOnScreen().size(), 1);
            MessageBox::closeAll();
            QTRY_VERIFY(boxesOnScreen().isEmpty());
            MessageBox::takeRecorded();
        }
        QTest::qWait(200);
        const qint64 idle = residentBytes();
        PeakMeter meter;
        QElapsedTimer handled;
        handled.start();
        peerWrites(("CommandRequest02" + cp950::fromUnicode(aborted)).repeated(kAborts));
        QVERIFY(kit::waitUntil(allHandled, 60000));
        const qint64 handledMs = handled.elapsed();
        const qint64 answerMs = answerTime();
        const qint64 peak = meter.stop();
        qInfo("%d aborts: handled %lld ms after the write, a command after them answered in %lld ms; resident memory grew by %lld KiB at most",
              kAborts, handledMs, answerMs, (peak - idle) >> 10);
        QVERIFY(answerMs >= 0);
        QVERIFY2(handledMs + answerMs < 10000, qPrintable(QString::number(handledMs + answerMs)));
        QVERIFY(CaptureForm->isVisible());
#ifndef __SANITIZE_ADDRESS__ // the address sanitizer holds freed memory back for a while
        QVERIFY2(peak - idle <= kMemoryBound, qPrintable(QString::number((peak - idle) >> 10) + u" KiB"_s));
#endif

        QCOMPARE(kit::boxesText(MessageBox::openBoxes()), kit::boxesText({kit::errorBox(counted)}));
        if (onScreen) {
            QTRY_COMPARE(boxesOnScreen().size(), 1);
            QTRY_COMPARE(boxesOnScreen().value(0)->text(), counted);
        } else {
            QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText({kit::errorBox(counted)}));
        }
        QVERIFY(ReceiveForm->isVisible()); // until the box is closed
        if (onScreen)
            boxesOnScreen().value(0)->accept();
        else
            QVERIFY(MessageBox::close(0));
        QTRY_VERIFY(!ReceiveForm->isVisible());
        QCOMPARE(MessageBox::openCount(), 0);
        QVERIFY(boxesOnScreen().isEmpty());
        peerWrites(kStop);
    }

    // Thousands of aborts, each worded otherwise, and a hundred offers of
    // names that can't be kept, each followed by its stream: one box for
    // each cause, with the newest words and the count; memory bounded; a
    // command after them answered.
    void variedFlood()
    {
        constexpr int kAborts = 3000;
        constexpr int kNames = 100;
        MessageBox::setHeld(true);
        QTest::qWait(200);
        const qint64 idle = residentBytes();
        PeakMeter meter;
        QElapsedTimer handled;
        handled.start();
        QByteArray aborts;
        for (int i = 0; i < kAborts; ++i)
            aborts += "CommandRequest02" + cp950::fromUnicode(u"對方中止了第 %1 個檔案"_s.arg(i));
        peerWrites(aborts);
        QVERIFY(kit::waitUntil(allHandled, 60000));
        for (int i = 0; i < kNames; ++i) {
            peerWrites("CommandRequest00.hidden" + QByteArray::number(i));
            QVERIFY(kit::waitUntil(allHandled));
            auto stream = kit::connectPeer(kPeer, kLocal, NetConfig::fileStreamPort());
            QVERIFY(stream);
            stream->write(StreamMessage::header("", 1000) + QByteArray(1000, 'x'));
            const QString refused = u"檔案 .hidden%1 無法儲存"_s.arg(i);
            QVERIFY(kit::waitUntil([&] {
                const QList<MessageBox::Record> open = MessageBox::openBoxes();
                return open.size() == 2 && open[1].text.startsWith(refused);
            }));
            QCOMPARE(stream->readAll(), QByteArray()); // no reply
        }
        QVERIFY(kit::waitUntil([] { return MessageBox::openCount() == 2; }));
        const qint64 handledMs = handled.elapsed();
        const qint64 answerMs = answerTime();
        const qint64 peak = meter.stop();
        qInfo("%d aborts worded apart and %d names refused: handled %lld ms after the first write, a command after them answered in %lld ms; resident memory grew by %lld KiB at most",
              kAborts, kNames, handledMs, answerMs, (peak - idle) >> 10);
        QVERIFY(answerMs >= 0);
        QVERIFY2(answerMs < 5000, qPrintable(QString::number(answerMs)));
#ifndef __SANITIZE_ADDRESS__ // the address sanitizer holds freed memory back for a while
        QVERIFY2(peak - idle <= kMemoryBound, qPrintable(QString::number((peak - idle) >> 10) + u" KiB"_s));
#endif
        // Nothing frames a message but the next command word, so where a read
        // ends inside a word, the abort after it goes on as chat: nearly all
        // of them count.
        const QList<MessageBox::Record> open = MessageBox::openBoxes();
        QCOMPARE(open.size(), 2);
        const QRegularExpressionMatch counted =
            QRegularExpression(u"^對方中止了第 \\d+ 個檔案（(\\d+) 次）$"_s).match(open[0].text);
        QVERIFY2(counted.hasMatch() && counted.captured(1).toInt() > kAborts - 10, qPrintable(open[0].text));
        QCOMPARE(open[0].icon, MessageBox::Icon::Error);
        QCOMPARE(kit::boxesText({open[1]}), kit::boxesText({kit::errorBox(u"檔案 .hidden99 無法儲存：檔名無效（100 次）"_s)}));
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()), kit::boxesText(open));
        MessageBox::closeAll();
        QTRY_VERIFY(!ReceiveForm->isVisible());
        peerWrites(kStop);
    }

    // The peer opens and closes the capture window thousands of times: what
    // stays of it is bounded, and a command after it is answered.
    void showStopFlood()
    {
        constexpr int kPairs = 2000;
        QTest::qWait(200);
        const qint64 idle = residentBytes();
        PeakMeter meter;
        QElapsedTimer handled;
        handled.start();
        peerWrites((kWatch + kStop).repeated(kPairs));
        QVERIFY(kit::waitUntil(allHandled, 60000));
        const qint64 handledMs = handled.elapsed();
        QVERIFY(!CaptureForm->isVisible());
        QVERIFY(!CaptureForm->Timer1->Enabled());
        const qint64 answerMs = answerTime();
        const qint64 peak = meter.stop();
        qInfo("%d show/stop pairs: handled %lld ms after the write, a command after them answered in %lld ms; resident memory grew by %lld KiB at most",
              kPairs, handledMs, answerMs, (peak - idle) >> 10);
        QVERIFY(answerMs >= 0);
        QVERIFY2(handledMs + answerMs < 10000, qPrintable(QString::number(handledMs + answerMs)));
        QVERIFY(CaptureForm->isVisible());
        QTRY_VERIFY(CaptureForm->Timer1->Enabled());
#ifndef __SANITIZE_ADDRESS__ // the address sanitizer holds freed memory back for a while
        QVERIFY2(peak - idle <= kMemoryBound, qPrintable(QString::number((peak - idle) >> 10) + u" KiB"_s));
#endif
        QVERIFY(MessageBox::takeRecorded().isEmpty());
        peerWrites(kStop);
        QVERIFY(kit::waitUntil([] { return !CaptureForm->isVisible(); }));
    }

    // A hundred thousand messages in one go: they are handled in order, in
    // slices, with the event loop turning between them, while the connection
    // is read no faster than they are handled.
    void readingStaysFair()
    {
        constexpr int kMessages = 100000;
        QByteArray flood;
        for (int i = 1; i <= kMessages; ++i)
            flood += ControlMessage::progressMessage(i, kMessages);
        QTest::qWait(200);
        const qint64 idle = residentBytes();
        PeakMeter meter;
        qsizetype mostWaiting = 0;
        int turnsWhileWaiting = 0;
        QTimer turn; // a turn of the event loop while messages wait
        connect(&turn, &QTimer::timeout, this, [&] {
            const qsizetype waiting = MainForm->reader(true).waiting();
            mostWaiting = std::max(mostWaiting, waiting);
            if (waiting > 0)
                ++turnsWhileWaiting;
        });
        turn.start(0);
        QElapsedTimer handled;
        handled.start();
        peerWrites(flood);
        QVERIFY(kit::waitUntil(allHandled, 120000));
        const qint64 handledMs = handled.elapsed();
        turn.stop();
        const qint64 answerMs = answerTime();
        const qint64 peak = meter.stop();
        qInfo("%d progress messages: handled %lld ms after the write, %d turns of the event loop meanwhile, at most %lld waiting; a command after them answered in %lld ms; resident memory grew by %lld KiB at most",
              kMessages, handledMs, turnsWhileWaiting, qint64(mostWaiting), answerMs, (peak - idle) >> 10);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), kMessages); // the last one came last
        QCOMPARE(ReceiveForm->StatusBar1->text(), u"100,000 / 100,000 Bytes"_s);
        QVERIFY(turnsWhileWaiting > 0);
        QVERIFY(mostWaiting < 2 * 65536); // at most one read beyond the limit
        QVERIFY(answerMs >= 0);
        QVERIFY2(handledMs + answerMs < 20000, qPrintable(QString::number(handledMs + answerMs)));
#ifndef __SANITIZE_ADDRESS__ // the address sanitizer holds freed memory back for a while
        QVERIFY2(peak - idle <= kMemoryBound, qPrintable(QString::number((peak - idle) >> 10) + u" KiB"_s));
#endif
        peerWrites(kStop);
    }

    // The read hold, on a copy whose interface thread is busy between turns
    // (a slow machine) and a peer that writes from a thread of its own, far
    // faster than the copy hands messages on. Once the bound waits, the
    // connection is no longer read: no more than the bound and the one read
    // that crossed it ever wait, and the rest stays with the system, in the
    // copy's socket, until there is room. The last message is handled last.
    void readHold()
    {
        // Progress words without figures, the shortest message there is:
        // the most messages a read can bring. Some 16 MiB, more than every
        // buffer on the way; the last one has figures.
        constexpr int kMessages = 1000000;
        constexpr qsizetype kOneRead = qsizetype(1) << 20; // a connection's read buffer
        const QByteArray shortest = ControlMessage::word(ControlMessage::Command::Progress);
        const QByteArray flood = shortest.repeated(kMessages - 1) + ControlMessage::progressMessage(kMessages, kMessages);
        const qsizetype bound = ControlMessage::Reader::kMaxWaiting + kOneRead / shortest.size();

        const int copyEnd = int(MainForm->ServerSocket1->Connections().value(0)->socket()->socketDescriptor());
        qsizetype mostWaiting = 0;
        int turnsAtBound = 0, turnsAtBoundWithBytesInSocket = 0;
        qint64 mostInSocket = 0;
        QTimer busy; // every turn of the event loop: other work, then a look
        connect(&busy, &QTimer::timeout, this, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const qsizetype waiting = MainForm->reader(true).waiting();
            mostWaiting = std::max(mostWaiting, waiting);
            if (waiting < ControlMessage::Reader::kMaxWaiting)
                return;
            ++turnsAtBound;
            int inSocket = 0;
            if (::ioctl(copyEnd, FIONREAD, &inSocket) == 0 && inSocket > 0) {
                ++turnsAtBoundWithBytesInSocket;
                mostInSocket = std::max(mostInSocket, qint64(inSocket));
            }
        });
        busy.start(0);
        QElapsedTimer handled;
        handled.start();
        std::atomic_bool written{false}, stop{false};
        std::thread writer([&, peerEnd = int(m_peer->socketDescriptor())] {
            const char *at = flood.constData();
            for (qsizetype left = flood.size(); left > 0 && !stop;) {
                pollfd room{peerEnd, POLLOUT, 0};
                ::poll(&room, 1, 100);
                const ssize_t n = ::send(peerEnd, at, size_t(left), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                at += std::max<ssize_t>(n, 0);
                left -= std::max<ssize_t>(n, 0);
            }
            written = true;
        });
        const auto join = qScopeGuard([&] {
            stop = true;
            writer.join();
        });
        QVERIFY(kit::waitUntil([&] { return written && allHandled(); }, 120000));
        busy.stop();
        qInfo("%d progress messages on a busy copy: handled in %lld ms; at most %lld waiting (bound %lld); %d of %d turns at the bound found bytes in the copy's socket, at most %lld KiB",
              kMessages, handled.elapsed(), qint64(mostWaiting), qint64(bound), turnsAtBoundWithBytesInSocket,
              turnsAtBound, mostInSocket >> 10);
        QCOMPARE(ReceiveForm->ProgressBar1->value(), kMessages); // the last one came last
        QVERIFY2(mostWaiting <= bound, qPrintable(QString::number(mostWaiting)));
        QVERIFY(answerTime() >= 0); // and a command after them is answered
        peerWrites(kStop);
        // A copy that hands on every read within a slice never holds one.
        if (turnsAtBound == 0)
            QSKIP("this copy kept up with the flood: nothing was held");
        QVERIFY(turnsAtBoundWithBytesInSocket > 0);
    }
};

QTEST_MAIN(TestFlood)
#include "test_flood.moc"
