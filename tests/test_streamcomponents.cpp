// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/descriptor.h"
#include "platform/errors.h"
#include "desktop/netconfig.h"
#include "tests/testnet.h"
#include "transfer/filesave.h"
#include "transfer/nmstrm.h"
#include "transfer/nmstrmserv.h"
#include "transfer/progresspace.h"
#include "transfer/spoolpump.h"
#include "transfer/streammessage.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Upper bound in milliseconds, not a delay: the waits that take it return as soon as their
// condition holds, so a large value costs time only when a test is about to fail.
constexpr int kWait = 30000;

// Bytes in which a lost, repeated or swapped 64 KiB piece shows. As 65536 * 7 is a multiple of
// 256, the first term alone would make each piece the same; i / 65536 shifts each piece by one, so
// byte 0 is 0 and byte 65536 is 1. The whole pattern repeats after 256 pieces, 16 MiB.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 65536) & 0xFF);
    return bytes;
}

// Starts an exchange and waits for its end, as a caller hears of it through
// OnEnd (kept and called too); Cancelled when it could not start or the
// wait ran out.
StreamOutcome sendAndWait(TNMStrm &strm, QIODevice *source, int timeoutMs = 30000)
{
    // Stays empty until an end is told, which keeps "no end yet" apart from an end of any kind.
    // The handler below holds a reference to it, so that handler has to be taken off again before
    // this function returns.
    std::optional<StreamOutcome> end;
    const auto told = strm.OnEnd;
    strm.OnEnd = [&end, told](QObject *sender, const StreamOutcome &outcome) {
        if (told)
            told(sender, outcome);
        // Set after the caller's own handler has run, so whatever that handler records is there by
        // the time the wait is over.
        end = outcome;
    };
    // When Start refuses, no end will come for this source, so the wait is skipped and the
    // function falls through to Cancelled.
    if (strm.Start(source)) {
        // A loop of its own, not qWaitFor: that sleeps between its turns.
        QEventLoop loop;
        // Running out of time only leaves the loop; the exchange is not cancelled here. The loop
        // is the timer's context object, so the timer dies with it when the end comes first.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        QTimer check;
        // The end is polled for instead of quitting the loop from the handler: a quit before
        // exec() would be lost, while the poll also notices an end that was told early.
        QObject::connect(&check, &QTimer::timeout, &loop, [&] { if (end) loop.quit(); });
        check.start(1);
        loop.exec();
    }
    // Puts the caller's handler back, as the one above refers to a local of this call. A caller
    // can therefore use the same sender many times without handlers piling up.
    strm.OnEnd = told;
    return end.value_or(StreamOutcome{StreamOutcome::Kind::Cancelled});
}

// Data of any size that is made up on reading, never held.
class MadeUpData : public QIODevice {
public:
    // Opened at construction, so it can be handed to a sender at once. Its size is just a number,
    // which lets the tests announce 2 GiB without holding any of it.
    explicit MadeUpData(qint64 size) : m_size(size) { open(QIODevice::ReadOnly); }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // What is left limits the read: with a size of 100000 and the position at 65536, a request
        // for 65536 gets 34464. At the end this gives 0, which is how a reader learns that nothing
        // follows.
        const qint64 n = std::min(maxSize, m_size - pos());
        std::fill_n(data, n, 'z');
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_size;
};

// Made-up data whose size changes to `later` once half of it has been read,
// as a file does that is cut short or written to while it is sent.
class ChangingData : public MadeUpData {
public:
    ChangingData(qint64 size, qint64 later) : MadeUpData(size), m_later(later) {}
    // The answer depends on the read position. With 4 MiB now and 1 MiB later, it is 4 MiB until 2
    // MiB have been read and 1 MiB from then on, so the sender sees the change in the middle of
    // its work and not at the start.
    qint64 size() const override { return pos() >= MadeUpData::size() / 2 ? m_later : MadeUpData::size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Once shrunk below the position, size() - pos() is negative (1 MiB - 2 MiB), so it is
        // raised to 0 and the read gives nothing. When the size grows, the base class still stops
        // at the first size: the extra bytes are announced but not there to read.
        return MadeUpData::readData(data, std::min(maxSize, std::max<qint64>(0, size() - pos())));
    }

private:
    qint64 m_later;
};

// A listening socket that never accepts: the kernel takes a connection (or,
// once `backlog` are waiting, leaves it pending) and buffers what comes
// until it is full, and nobody reads.
struct RawListener {
    int fd = -1;
    // Stays 0 when the socket could not be bound, put to listening or asked for its address, so a
    // test can check it before use.
    quint16 port = 0;
    explicit RawListener(const QHostAddress &at, int backlog = 1)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(at.toIPv4Address());
        // sin_port was left at 0 by the initialization, which makes the kernel choose a free port
        // at bind; getsockname then has to read back which one it was.
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, backlog) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    // The listener owns its socket. Connections still waiting in its queue end with it.
    ~RawListener() { ::close(fd); }
};

// What one receiver handed on.
struct Delivery {
    QByteArray from;
    QByteArray data;
    // -1 is no valid position, so a value that was not recorded can't pass for a start at 0.
    qint64 posAtStart = -1;
    QString spoolFolder; // empty when the data was in memory
};

// What one sender raised, in order.
struct SenderLog {
    QList<qint32> sent;
    QList<qint32> totals;
    int messageSent = 0;
    // How many messages the receiver had handed on when the sender said its message was sent; -1
    // when the log was given no list to count.
    int deliveredAtMessageSent = -1;
    // Starts true and is combined with and at each event, so a single event raised while the
    // sender said it was not transferring leaves it false for good. It also stays true when no
    // event came.
    bool transferringInEvents = true;
};

} // namespace

// Sender and receiver mostly live in this one thread and are driven by the same event loop, so a
// test that waits for either must keep that loop turning, which the QTRY macros and sendAndWait
// do. A plain blocking wait would stop both ends. Each row runs in an empty folder of its own,
// where spools become visible files.
class TestStreamComponents : public QObject {
    Q_OBJECT

private:
    // This program's own loopback addresses: the receivers' (they listen on
    // every address, at a free port), a linked peer's and a stranger's.
    static inline QHostAddress s_host, s_peer, s_stranger;

    // A receiver on a free port recording what it hands on, and a sender aimed at it.
    struct Exchange {
        // Port 0 lets the system pick a free one, read back below through Port(). The tests unpack
        // this struct as serv, deliveries, strm, which follows the order of declaration: a member
        // added or moved here changes those bindings too.
        TNMStrmServ serv{0};
        QList<Delivery> deliveries;
        TNMStrm strm;
        Exchange()
        {
            // The handler keeps a reference to this object's own list, so an Exchange has to stay
            // where it was made and must not be copied.
            watch(serv, deliveries);
            strm.Host = s_host.toString();
            strm.Port = serv.Port();
        }
        // Both go on: the next message, the first delivered, arrives whole.
        void nextGoesThrough(const QByteArray &data)
        {
            // Expects an empty list of deliveries: a test that has already received something
            // clears it first, or the count below would not be 1. Handlers still set on the sender
            // run during this send as well, so those that would interfere have to be taken off
            // before.
            QBuffer source;
            source.setData(data);
            source.open(QIODevice::ReadOnly);
            sendAndWait(strm, &source);
            // Waited for even after a successful send: the reply leaves the receiver before OnMSG
            // is called, so the sender may be done while the delivery is still to come.
            QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
            QCOMPARE(deliveries[0].data, data);
        }
    };

    // A pointer because each test, and each row of its data, gets a new folder in init() and loses
    // it in cleanup().
    QTemporaryDir *m_dir = nullptr;
    QString m_oldCurrent;

    // Records each message handed on. The list must outlive the receiver's use of the handler, as
    // it is held by reference.
    static void watch(TNMStrmServ &serv, QList<Delivery> &deliveries)
    {
        serv.OnMSG = [&deliveries](QObject *, const QByteArray &from, QIODevice *strm) {
            Delivery d;
            d.from = from;
            // Taken before readAll() below moves it; it shows whether the receiver hands the data
            // on from its start.
            d.posAtStart = strm->pos();
            // Three cases are told apart: a spool with a name gives its folder, another kind of
            // file or a nameless spool gives "?", and data in memory leaves the field empty. The
            // "?" matches neither expectation in the tests, so an unexpected kind of file makes
            // the comparison fail.
            if (const auto *file = qobject_cast<const TempFile *>(strm); file && !file->path().isEmpty())
                d.spoolFolder = QFileInfo(file->path()).absolutePath();
            else if (qobject_cast<const QFile *>(strm))
                d.spoolFolder = QStringLiteral("?");
            // Copied inside the handler, since the spool is gone once the handler has returned.
            d.data = strm->readAll();
            deliveries.append(d);
        };
    }

    // Sets both progress handlers and replaces what was there. Tests that need their own
    // OnPacketSent set it after this call and keep the OnMessageSent from here.
    void watch(TNMStrm &strm, SenderLog &log, const QList<Delivery> *deliveries = nullptr)
    {
        strm.OnPacketSent = [&log, &strm](QObject *sender) {
            QCOMPARE(sender, &strm);
            log.sent.append(strm.SentBytes);
            log.totals.append(strm.TotalBytes);
            log.transferringInEvents = log.transferringInEvents && strm.Transferring();
        };
        strm.OnMessageSent = [&log, &strm, deliveries](QObject *sender) {
            QCOMPARE(sender, &strm);
            ++log.messageSent;
            // Counted at the moment of the event; asked later, the delivery would have arrived and
            // the order of the two could no longer be seen.
            log.deliveredAtMessageSent = deliveries ? int(deliveries->size()) : -1;
            log.transferringInEvents = log.transferringInEvents && strm.Transferring();
        };
    }

    static int openDescriptors()
    {
        // Sockets given to deleteLater() still hold their descriptors until the event is handled.
        // Handling it first keeps them from being counted as left open.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The System filter is needed because the entries for sockets are links to no real path,
        // which QDir leaves out otherwise. Reading the folder opens a descriptor of its own; it is
        // in each count, so comparing two counts cancels it out.
        return int(QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    }

    // The files in the current folder, hidden ones included, which is where spools are made. An
    // empty list therefore means no spool is left, as long as init() has given the test a fresh
    // folder.
    static QStringList leftovers() { return QDir::current().entryList(QDir::Files | QDir::Hidden | QDir::System); }

    // A plain socket connected to `serv`.
    static std::unique_ptr<QTcpSocket> connectTo(const TNMStrmServ &serv)
    {
        // Null when the connection fails, so callers check the pointer before they write to it. A
        // connected socket says nothing yet about the receiver having taken it up.
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(s_host, quint16(serv.Port()));
        if (!client->waitForConnected(kWait))
            return nullptr;
        return client;
    }

private slots:
    // The sender tells of its progress at the first piece, then at most every
    // 100 ms, and always at the last piece.
    void progressPace()
    {
        // The clock is passed in as a number, so the table below walks through 151 ms without
        // waiting and gives the same result on a slow machine.
        ProgressPace pace;
        struct Step { qint64 sent, now; bool due; qint64 untilDue; };
        // The 100 ms count from the last time it was due, not from the start: due at 100, the step
        // at 150 has 50 left. At 151 the last piece is due in spite of those 50, and the count
        // begins anew from there.
        const QList<Step> steps{
            {65536, 0, true, 100},     // the first piece
            {131072, 40, false, 60},   // too soon
            {196608, 99, false, 1},
            {262144, 100, true, 100},  // its time has come
            {327680, 150, false, 50},
            {400000, 151, true, 100},  // the last piece, however soon
        };
        for (const Step &step : steps) {
            // The order matters: due() moves the starting point of the interval when it says yes,
            // and msUntilDue() is measured from that new point. Asked the other way round, the
            // first of the two would still answer for the step before.
            QCOMPARE(pace.due(step.sent, 400000, step.now), step.due);
            QCOMPARE(pace.msUntilDue(step.now), step.untilDue);
        }
        pace.restart();
        // Same time as the last due step and not the last piece (1 of 2), so neither the interval
        // nor the end can make it due; only the restart does.
        QVERIFY(pace.due(1, 2, 151)); // a new send begins at once
    }

    void initTestCase()
    {
        const QList<QHostAddress> addresses = testnet::freeLoopbacks(3);
        s_host = addresses[0];
        s_peer = addresses[1];
        s_stranger = addresses[2];
        // Spools with a name, so that what is left of them shows in the folder.
        TempFile::setNamelessAllowed(false);
    }

    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        // Remembered so that cleanup() can leave the temporary folder again before it is removed.
        m_oldCurrent = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
    }
    void cleanup()
    {
        // acceptFrom() sets an address to connect from, for the whole program. Without this reset
        // the tests after it would go on connecting from the peer's or the stranger's address.
        NetConfig::setBindAddress(QHostAddress());
        QDir::setCurrent(m_oldCurrent);
        // Deleting the object removes the folder with whatever a failed test left in it, so the
        // next row's check for leftovers starts from nothing.
        delete m_dir;
        m_dir = nullptr;
    }

    void exchange_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("spooled");
        QTest::newRow("empty") << qint64(0) << false;
        QTest::newRow("one byte") << qint64(1) << false;
        QTest::newRow("one whole piece") << qint64(65536) << false;
        QTest::newRow("pieces and a rest") << qint64(3 * 65536 + 100) << false;
        // The limit belongs to memory: a message of exactly this size is not spooled, one byte
        // more is, as the row further down checks.
        QTest::newRow("in memory at the limit") << TNMStrmServ::kMemoryLimit << false;
        QTest::newRow("12 MiB spooled") << qint64(12 << 20) << true;
        QTest::newRow("spooled, just over the limit") << TNMStrmServ::kMemoryLimit + 1 << true;
        QTest::newRow("spooled, odd size") << qint64((5 << 20) + 12345) << true;
    }
    void exchange()
    {
        QFETCH(qint64, size);
        QFETCH(bool, spooled);

        TNMStrmServ serv(0);
        QVERIFY2(serv.isListening(), qPrintable(serv.listenError()));
        QList<Delivery> deliveries;
        watch(serv, deliveries);

        TNMStrm strm;
        strm.Host = s_host.toString();
        strm.Port = serv.Port();
        // The name holds bytes outside ASCII, and the second of them has the value of a backslash,
        // with a true backslash right after it. The comparison below shows that the name crosses
        // as plain bytes, with none of them converted or taken for a separator.
        strm.FromName = QByteArray("C:\\\xB3\x5C\\a.txt");
        SenderLog log;
        watch(strm, log, &deliveries);

        const QByteArray data = pattern(size);
        QBuffer source;
        source.setData(data);
        source.open(QIODevice::ReadOnly);
        source.seek(size / 2); // sent from the start all the same
        QVERIFY(sendAndWait(strm, &source).ok());
        QVERIFY(!strm.Transferring());

        QList<qint32> expected;
        // One entry for each piece, the last cut to the size: 196708 bytes give 65536, 131072,
        // 196608, 196708. A size of 0 gives no entry, since 65536 < 65536 fails at once, so an
        // empty message is expected to raise no progress event; exactly 65536 gives one and not
        // two.
        for (qint64 n = 65536; n < size + 65536; n += 65536)
            expected.append(qint32(std::min(n, size)));
        QCOMPARE(log.sent, expected);
        // Every total told must be the full size, from the first event on. Written as a count, it
        // also holds for the empty message, which has no totals.
        QVERIFY(log.totals.count(qint32(size)) == log.totals.size());
        QCOMPARE(log.messageSent, 1);
        // The sender speaks of the message as sent when its data is out, before the receiver has
        // handed anything on. Code that needs the delivery can't rely on this event.
        QCOMPARE(log.deliveredAtMessageSent, 0);
        QVERIFY(log.transferringInEvents);

        QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
        QVERIFY(!serv.Transferring());
        QCOMPARE(deliveries[0].from, strm.FromName);
        QCOMPARE(deliveries[0].posAtStart, qint64(0));
        QVERIFY(deliveries[0].data == data);
        // In memory the folder is empty, spooled it is the current one, which init() made for this
        // row.
        QCOMPARE(deliveries[0].spoolFolder, spooled ? QDir::currentPath() : QString());
        QTRY_VERIFY2_WITH_TIMEOUT(leftovers().isEmpty(), qPrintable(leftovers().join(u' ')), kWait); // the spool goes after the handler
    }

    // Driven byte by byte from a plain socket: the reply comes before OnMSG,
    // a broken or bad message is never handed on.
    void receiver_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("closedByReceiver");
        QTest::addColumn<int>("end"); // StreamOutcome::Kind told by OnEnd
        using K = StreamOutcome::Kind;
        // The wire is a name length of 4 digits, the name, the data size right-aligned in 10
        // places, then the data: 0003, abc, nine spaces and 5, hello. The rows below damage or cut
        // one of these parts each.
        QTest::newRow("whole message") << QByteArray("0003abc         5hello") << true << false << int(K::Done);
        QTest::newRow("no data") << QByteArray("0000         0") << true << false << int(K::Done);
        QTest::newRow("length not a number") << QByteArray("0x03abc         5hello") << false << true << int(K::BadHeader);
        // The field has its 10 places here too, but with spaces after the digit. Only leading
        // spaces are accepted, so the receiver closes although a 5 can be read in it.
        QTest::newRow("size not a number") << QByteArray("0003abc     5    hello") << false << true << int(K::BadHeader);
        QTest::newRow("ends in length") << QByteArray("00") << false << false << int(K::Reset);
        QTest::newRow("ends in name") << QByteArray("0003a") << false << false << int(K::Reset);
        QTest::newRow("ends in size") << QByteArray("0003abc    ") << false << false << int(K::Reset);
        QTest::newRow("ends in data") << QByteArray("0003abc         5hel") << false << false << int(K::Reset);
        // Announces 9000000 bytes, enough to be spooled, and sends 70000. A spool file exists when
        // the connection ends, and the test checks at its end that it went away.
        QTest::newRow("ends in spooled data") << QByteArray("0000   9000000" + QByteArray(70000, 'x')) << false << false << int(K::Reset);
    }
    void receiver()
    {
        QFETCH(QByteArray, wire);
        QFETCH(bool, complete);
        QFETCH(bool, closedByReceiver);
        QFETCH(int, end);

        TNMStrmServ serv(0);
        QList<int> ends;
        serv.OnEnd = [&](QObject *, const StreamOutcome &outcome) { ends.append(int(outcome.kind)); };
        QTcpSocket client;
        QByteArray replyAtMsg;
        int delivered = 0;
        // Runs inside the receiver's hand-over. The client lives in the same thread, so its reply
        // is fetched with waitForReadyRead, which reads its socket without going back to the event
        // loop; that proves the reply was sent before this handler returned.
        serv.OnMSG = [&](QObject *sender, const QByteArray &from, QIODevice *strm) {
            QCOMPARE(sender, &serv);
            QCOMPARE(from, QByteArray("abc").first(wire.startsWith("0003") ? 3 : 0));
            // The expected data is the last 5 bytes of the wire or, when there are none, an empty
            // piece taken at its very end.
            QCOMPARE(strm->readAll(), wire.mid(wire.size() - (wire.endsWith("hello") ? 5 : 0)));
            QVERIFY(!serv.Transferring());
            // The reply is already on its way when the message is handed on.
            while (replyAtMsg.size() < StreamMessage::kReplySize && client.waitForReadyRead(kWait))
                replyAtMsg += client.readAll();
            ++delivered;
        };

        client.connectToHost(s_host, quint16(serv.Port()));
        QVERIFY(client.waitForConnected(kWait));
        client.write(wire);
        // A whole message has two stages: it is handed on first, and its end is told once the
        // sender has closed. So the client disconnects before the end is looked for.
        if (complete) {
            QTRY_COMPARE_WITH_TIMEOUT(delivered, 1, kWait);
            QCOMPARE(replyAtMsg, StreamMessage::reply());
            client.disconnectFromHost(); // the receiver waited for this
            QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, kWait);
            QTRY_COMPARE_WITH_TIMEOUT(ends, QList<int>{end}, kWait);
            return;
        }
        // With a bad header the receiver closes by itself, without a reply. In the other rows it
        // has no way to know that more won't come until the client leaves.
        if (closedByReceiver) {
            QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, kWait);
            QCOMPARE(client.readAll(), QByteArray());
        } else {
            // Waits for the receiver to have taken up the connection before breaking it off.
            // Disconnecting sooner would test a connection that was never served.
            QTRY_VERIFY_WITH_TIMEOUT(serv.Transferring(), kWait);
            client.disconnectFromHost();
            QTRY_VERIFY_WITH_TIMEOUT(!serv.Transferring(), kWait);
            QVERIFY(client.readAll().isEmpty());
        }
        // Gives a delivery that was wrongly queued the chance to arrive, so that the 0 below means
        // something.
        QCoreApplication::processEvents();
        QCOMPARE(delivered, 0);
        QTRY_COMPARE_WITH_TIMEOUT(ends, QList<int>{end}, kWait);
        QTRY_VERIFY2_WITH_TIMEOUT(leftovers().isEmpty(), qPrintable(leftovers().join(u' ')), kWait);
    }

    // The sender's exchange against raw receivers that answer in their own
    // ways: how it ends, with what reason, and that it leaves no descriptor
    // open. A first progress handler that waits sees the data go on meanwhile.
    void senderAgainstRawReceivers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("kind"); // StreamOutcome::Kind
        QTest::addColumn<int>("messageSent");
        QTest::addColumn<QByteArray>("reply");
        using K = StreamOutcome::Kind;
        const QByteArray ok = StreamMessage::reply();
        QTest::newRow("whole reply") << u"reply"_s << qint64(4 << 20) << int(K::Done) << 1 << ok;
        QTest::newRow("reply before the data") << u"early"_s << qint64(300000) << int(K::Done) << 1 << ok;
        QTest::newRow("slow reader") << u"slow"_s << qint64(4 << 20) << int(K::Done) << 1 << ok;
        QTest::newRow("refused") << u"nobody"_s << qint64(10) << int(K::Refused) << 0 << QByteArray();
        // Large enough that most of the data is still to be written when the other side breaks
        // off; a small message could have gone into the kernel's buffers whole and counted as
        // sent.
        QTest::newRow("reset mid-data") << u"reset"_s << qint64(32 << 20) << int(K::Reset) << 0 << QByteArray();
        // The message counts as sent once its data is out, whatever comes of the reply. That is
        // why these failing rows expect one such event where the rows above expect none.
        QTest::newRow("reply withheld, then reset") << u"withhold, reset"_s << qint64(300000) << int(K::Reset) << 1 << QByteArray();
        QTest::newRow("reply withheld") << u"withhold"_s << qint64(300000) << int(K::Stalled) << 1 << QByteArray();
        QTest::newRow("short reply, then the end") << u"short"_s << qint64(10) << int(K::Reset) << 1 << QByteArray();
        QTest::newRow("end without reply") << u"close"_s << qint64(10) << int(K::Reset) << 1 << QByteArray();
    }
    void senderAgainstRawReceivers()
    {
        QFETCH(QString, answer);
        QFETCH(qint64, size);
        QFETCH(int, kind);
        QFETCH(int, messageSent);
        QFETCH(QByteArray, reply);
        // Short, so the row without a reply ends soon, yet longer than the 200 ms after which
        // "withhold, reset" aborts: that row has to end by the reset and not by this limit.
        constexpr int kStallLimit = 500;

        TNMStrm strm;
        // Counted with the sender already made and the server not yet. Everything else is made in
        // the block below and closed at its end, so a higher count afterwards comes from the
        // sender.
        const int fdsBefore = openDescriptors();
        {
            QTcpServer fake;
            QVERIFY(fake.listen(s_host));
            const quint16 port = answer == u"nobody" ? testnet::freePort({s_host}) : fake.serverPort();
            if (answer == u"nobody")
                fake.close();
            // The server owns the sockets it hands out. The guarded pointer turns null if one is
            // deleted, which the end of this block checks before it aborts.
            QPointer<QTcpSocket> peer;
            qint64 received = 0;
            // Header and data together, with the same name the sender is given below; another name
            // there would change the length, and the answers that wait for this count would not
            // come.
            const qint64 wanted = StreamMessage::header("me", size).size() + size;
            QTimer slowly;
            // Called each time bytes are there and acts once the last one has been read. For
            // "early", "reset" and "withhold" it matches no branch and just keeps reading.
            const auto take = [&] {
                received += peer->readAll().size();
                if (received == wanted && answer == u"reply")
                    peer->write(StreamMessage::reply());
                else if (received == wanted && answer == u"slow")
                    peer->write(StreamMessage::reply());
                else if (received == wanted && answer == u"short") {
                    peer->write("OK");
                    peer->disconnectFromHost();
                } else if (received == wanted && answer == u"close")
                    peer->disconnectFromHost();
                else if (received == wanted && answer == u"withhold, reset")
                    QTimer::singleShot(200, peer, [&] { peer->abort(); });
            };
            connect(&fake, &QTcpServer::newConnection, this, [&] {
                peer = fake.nextPendingConnection();
                if (answer == u"early")
                    peer->write(StreamMessage::reply());
                if (answer == u"reset") {
                    // Aborts at the first bytes that arrive, so the sender meets the break in the
                    // middle of its data.
                    connect(peer, &QTcpSocket::readyRead, this, [&] { peer->setReadBufferSize(0); peer->abort(); });
                } else if (answer == u"slow") {
                    // One tick takes at most 128 KiB, so 4 MiB need at least 32 ticks of 50 ms,
                    // about 1.6 s. That is over three times the stall limit, and the send must
                    // still succeed because data keeps moving.
                    peer->setReadBufferSize(128 << 10); // no more than this is taken from the kernel
                    connect(&slowly, &QTimer::timeout, this, take);
                    slowly.start(kStallLimit / 10);
                } else {
                    connect(peer, &QTcpSocket::readyRead, this, take);
                }
            });

            strm.Host = s_host.toString();
            strm.Port = port;
            strm.FromName = "me";
            strm.StallLimitMs = kStallLimit;
            SenderLog log;
            watch(strm, log);
            // Takes the place of the progress handler set by watch(), whose OnMessageSent stays in
            // use.
            strm.OnPacketSent = [&](QObject *) { log.sent.append(strm.SentBytes); };
            std::optional<StreamOutcome> outcome;
            int ends = 0;
            strm.OnEnd = [&](QObject *sender, const StreamOutcome &o) {
                QCOMPARE(sender, &strm);
                outcome = o;
                ++ends;
                // By the time its end is told, the sender must already say that it is not
                // transferring.
                QVERIFY(!strm.Transferring());
            };

            MadeUpData source(size);
            QVERIFY(strm.Start(&source));
            QVERIFY(!strm.Start(&source)); // one exchange at a time
            QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), kWait);
            QCOMPARE(int(outcome->kind), kind);
            QCOMPARE(log.messageSent, messageSent);
            QVERIFY(!strm.Transferring());
            if (kind == int(StreamOutcome::Kind::Done)) {
                // The size rounded up to whole pieces: 300000 bytes make 5, 4 MiB make 64.
                QCOMPARE(log.sent.size(), int((size + 65535) / 65536)); // one event per piece
                QCOMPARE(log.sent.last(), qint32(size));
                // Waited for because, with the early reply, the sender may be done before the
                // other side has read the last of the data.
                QTRY_COMPARE_WITH_TIMEOUT(received, wanted, kWait);
            }
            // Time for a second end to turn up, if the sender told one; the count below would then
            // be 2.
            QTest::qWait(50);
            QCOMPARE(ends, 1);
            if (peer)
                peer->abort();
            // The sender outlives this block, while these handlers hold references to its locals.
            // Left set, the send further down would write into variables that are gone.
            strm.OnPacketSent = nullptr; // what they record goes with this block
            strm.OnMessageSent = nullptr;
            strm.OnEnd = nullptr;
        }
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), fdsBefore, kWait);

        // The same ending through the call that waits: the reply, or the reason.
        if (kind != int(StreamOutcome::Kind::Refused))
            return;
        MadeUpData again(size);
        QCOMPARE(sendAndWait(strm, &again).reason(), u"對方拒絕連線"_s);
        Q_UNUSED(reply);
    }

    // A source that shrinks or grows while it is sent fails the exchange
    // before a message of other data than announced could be complete.
    void sourceChanged_data()
    {
        QTest::addColumn<qint64>("later");
        QTest::newRow("shrinks") << qint64(1 << 20);
        QTest::newRow("grows") << qint64(6 << 20);
    }
    void sourceChanged()
    {
        QFETCH(qint64, later);
        Exchange exchange;
        // References to the members under short names, not copies; the sender is still aimed at
        // this same receiver.
        auto &[serv, deliveries, strm] = exchange;
        SenderLog log;
        watch(strm, log);
        // Announced as 4 MiB. The change is seen from 2 MiB on, so the receiver has a header and
        // part of the data when the sender gives up.
        ChangingData source(4 << 20, later);
        QCOMPARE(int(sendAndWait(strm, &source).kind), int(StreamOutcome::Kind::SourceChanged));
        QCOMPARE(log.messageSent, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!serv.Transferring(), kWait);
        QCoreApplication::processEvents();
        // The receiver got less than was announced, so it must drop what it has and not hand on
        // half a message.
        QCOMPARE(deliveries.size(), 0);
        exchange.nextGoesThrough("next");
    }

    // A real file goes from the file to the socket in the kernel (its own
    // position is never moved) and arrives byte for byte; one that shrinks or
    // grows meanwhile fails the send, and a receiver that breaks off doesn't
    // take the program down with it.
    void fileSource_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("end");
        using K = StreamOutcome::Kind;
        QTest::newRow("unchanged") << QString() << int(K::Done);
        QTest::newRow("shrinks") << u"shrink"_s << int(K::SourceChanged);
        QTest::newRow("grows") << u"grow"_s << int(K::SourceChanged);
        QTest::newRow("grows by the last piece") << u"grow late"_s << int(K::SourceChanged);
        QTest::newRow("receiver breaks off") << u"cancel"_s << int(K::Reset);
    }
    void fileSource()
    {
        QFETCH(QString, change);
        QFETCH(int, end);
        QTemporaryDir elsewhere;
        const QString path = elsewhere.filePath(u"source.bin"_s);
        // Not a multiple of the piece size, so the last piece is a short one.
        const qint64 size = (12 << 20) + 321;
        const QByteArray data = pattern(size);
        {
            // A block of its own, so that the file is written out and closed before it is opened
            // again for sending.
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(data) == size);
        }
        QFile source(path);
        QVERIFY(source.open(QIODevice::ReadOnly));

        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        SenderLog log;
        watch(strm, log);
        QList<int> ends;
        strm.OnEnd = [&](QObject *, const StreamOutcome &outcome) { ends.append(int(outcome.kind)); };
        strm.OnPacketSent = [&](QObject *) {
            log.sent.append(strm.SentBytes);
            // True from the point where no more than one large piece is left. A file that grows
            // there leaves the sender a last chance to notice before the announced size is
            // complete.
            const bool late = change == u"grow late" && strm.SentBytes >= size - TNMStrm::kFilePieceSize;
            if (log.sent.size() != 1 && !late)
                return;
            // A second handle on the same file: the change comes from outside, as another
            // program's would, and leaves the source's own position alone.
            QFile other(path);
            if (change == u"shrink") {
                QVERIFY(other.resize(size / 2));
            } else if ((change == u"grow" && log.sent.size() == 1) || late) {
                QVERIFY(other.open(QIODevice::Append) && other.write("more") == 4);
                // Cleared so that the late case appends once: with an empty text, `late` is false
                // at each event that follows.
                change.clear();
            } else if (change == u"cancel") {
                // The receiver shares this thread, so it may not have seen the connection yet when
                // the first piece is out. The wait turns the event loop inside the handler until
                // there is something to cancel.
                QTRY_VERIFY_WITH_TIMEOUT(serv.Transferring(), kWait);
                serv.CancelTransfer();
            }
        };
        // The result is not needed here: sendAndWait also calls the handler set above, and the
        // list it fills shows in addition that the end was told once.
        sendAndWait(strm, &source);
        QCOMPARE(ends, QList<int>{end});
        if (end == int(StreamOutcome::Kind::Done)) {
            // Asks the kernel for the descriptor's offset without moving it. Still 0 after 12 MiB
            // were sent, it shows that the data was taken by position and not through ordinary
            // reads.
            QCOMPARE(::lseek(source.handle(), 0, SEEK_CUR), off_t(0));
            QCOMPARE(log.sent.last(), qint32(size));
            QVERIFY(log.sent.size() < size / TNMStrm::kPieceSize); // in large pieces
            QCOMPARE(log.messageSent, 1);
            QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
            QVERIFY(deliveries[0].data == data);
        } else {
            // Even when the file grows at the last piece, the sender must stop before the full
            // size is out: a complete message could no longer be taken back.
            QCOMPARE(log.messageSent, 0);
            QVERIFY(log.sent.last() < size);
            QTRY_VERIFY_WITH_TIMEOUT(!serv.Transferring(), kWait);
            QCoreApplication::processEvents();
            QCOMPARE(deliveries.size(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), kWait);
        strm.OnPacketSent = nullptr;
        strm.OnEnd = nullptr;
        // The unchanged row has delivered its file by now, while the call below expects to find
        // the first delivery in an empty list.
        deliveries.clear();
        exchange.nextGoesThrough("next");
    }

    void cancelOnSender()
    {
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        SenderLog log;
        watch(strm, log);
        strm.OnPacketSent = [&](QObject *) {
            log.sent.append(strm.SentBytes);
            if (log.sent.size() == 2)
                strm.CancelTransfer();
        };

        MadeUpData source(8 << 20);
        QVERIFY(!sendAndWait(strm, &source).ok());
        // Exactly the two events up to the cancel: called from inside the handler, it stops the
        // send at once and no third piece is told.
        QCOMPARE(log.sent, (QList<qint32>{65536, 131072}));
        QCOMPARE(log.messageSent, 0);
        QVERIFY(!strm.Transferring());
        QTRY_VERIFY_WITH_TIMEOUT(!serv.Transferring(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), kWait);

        exchange.nextGoesThrough("next");
    }

    void cancelOnReceiver()
    {
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        SenderLog log;
        watch(strm, log);
        strm.OnPacketSent = [&](QObject *) {
            log.sent.append(strm.SentBytes);
            if (log.sent.size() != 1)
                return;
            QTRY_VERIFY_WITH_TIMEOUT(serv.Transferring(), kWait);
            serv.CancelTransfer();
            // The cancel takes effect within the call, without waiting for the event loop.
            QVERIFY(!serv.Transferring());
        };

        // Far more than is likely to be buffered between the two ends, so the sender is still
        // writing when the receiver breaks off and has to notice it.
        MadeUpData source(64 << 20);
        QVERIFY(!sendAndWait(strm, &source).ok());
        QCOMPARE(log.messageSent, 0);
        QVERIFY(log.sent.last() < 64 << 20);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), kWait);
        QCOMPARE(deliveries.size(), 0);

        strm.OnPacketSent = nullptr;
        exchange.nextGoesThrough("again");
    }

    // A sender that goes silent is dropped after the idle limit, so that the
    // next one gets through; one that keeps sending, however slowly, is not.
    void idleLimit_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("bytesPerTick"); // 0: silent after `wire`
        QTest::addColumn<bool>("spooled");
        QTest::newRow("silent in the header") << QByteArray("0004ab") << 0 << false;
        QTest::newRow("silent after the header") << QByteArray("0000         9") << 0 << false;
        QTest::newRow("silent in spooled data") << QByteArray("0000   9000000" + QByteArray(70000, 'x')) << 0 << false;
        QTest::newRow("slow but steady") << QByteArray("0000        10") << 1 << false;
        QTest::newRow("slow but steady, spooled") << QByteArray("0000        10") << 1 << true;
    }
    void idleLimit()
    {
        QFETCH(QByteArray, wire);
        QFETCH(int, bytesPerTick);
        QFETCH(bool, spooled);
        constexpr int kLimit = 300;

        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        // Set before the client connects, so the limit holds from the first byte. The drip below
        // comes every 100 ms, a third of it, which leaves room for a late timer.
        serv.IdleLimitMs = kLimit;
        // With no memory allowed even 10 bytes are spooled, so the slow sender is tried on that
        // path too without sending megabytes.
        if (spooled)
            serv.MemoryLimit = 0;
        const auto client = connectTo(serv);
        QVERIFY(client);
        client->write(wire);
        QTRY_VERIFY_WITH_TIMEOUT(serv.Transferring(), kWait);

        if (bytesPerTick > 0) {
            // 10 data bytes a third of the limit apart: far longer than the limit in all.
            QTimer drip;
            connect(&drip, &QTimer::timeout, this, [&] { client->write(QByteArray(bytesPerTick, 'd')); });
            drip.start(kLimit / 3);
            QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
            QCOMPARE(deliveries[0].data, QByteArray(10, 'd'));
            return;
        }
        // The test does nothing more after the first bytes, so a closed connection here is the
        // receiver's doing.
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, kWait);
        QVERIFY(!serv.Transferring());
        QTRY_VERIFY2_WITH_TIMEOUT(leftovers().isEmpty(), qPrintable(leftovers().join(u' ')), kWait);

        exchange.nextGoesThrough("next");
    }

    // Once a spooled message's header is read, its data goes on reaching the
    // file while the interface thread is busy and takes no event: a plain
    // sender on a thread of its own gets all of it written meanwhile.
    void spooledDataMovesWhileThreadBusy()
    {
        // Much larger than the socket buffers usually are, so the sender can't get rid of it all
        // unless somebody takes data out at the other end.
        constexpr qint64 kSize = 64 << 20;
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        serv.MemoryLimit = 0;
        const QByteArray data = pattern(kSize);
        std::atomic_bool go{false}, written{false};
        const quint16 port = quint16(serv.Port());
        const quint32 host = s_host.toIPv4Address();
        // Uses plain blocking calls, so it needs no event loop. It works on this function's locals
        // by reference and must therefore be joined before they go.
        std::thread sender([&] {
            Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in to = ipv4SocketAddress(host, port);
            if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
                return;
            const QByteArray wire = QByteArray("0000") + QByteArray::number(kSize).rightJustified(10, ' ') + data;
            // The header and a first piece; the rest once the test is busy.
            for (qsizetype at = 0; at < wire.size();) {
                if (at >= (1 << 20))
                    while (!go)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Sends up to 1 MiB and may take less, so the position moves by what was really
                // taken. MSG_NOSIGNAL turns a closed connection into an error; the signal would
                // end the whole test program.
                const ssize_t n = ::send(fd.get(), wire.constData() + at, size_t(std::min<qsizetype>(wire.size() - at, 1 << 20)),
                                         MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                at += n;
            }
            written = true;
            char reply[StreamMessage::kReplySize];
            // Keeps the connection open until the reply has come or the receiver closes. The
            // result doesn't matter, as success was already noted above.
            [[maybe_unused]] const ssize_t n = ::recv(fd.get(), reply, sizeof reply, MSG_WAITALL);
        });
        // Runs on each way out, a failed check included. The order counts: `go` frees a thread
        // waiting to continue, the cancel frees one stuck in send, and only then can join return.
        // A std::thread destroyed without being joined would end the program.
        const auto joined = qScopeGuard([&] {
            go = true;
            serv.CancelTransfer();
            sender.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(!leftovers().isEmpty(), kWait); // the header is read, the spool made
        go = true;
        // A plain deadline and a sleeping loop, since QTRY or qWait would run the event loop and
        // hide what is tested. It ends early when the data is out.
        QDeadlineTimer deadline(10000);
        while (!written && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // no event taken here
        QVERIFY2(written, "the data stopped while the thread was busy");
        QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
        QVERIFY(deliveries[0].data == data);
        QTRY_VERIFY2_WITH_TIMEOUT(leftovers().isEmpty(), qPrintable(leftovers().join(u' ')), kWait);
    }

    // A size above the receiver's limit resets the connection as soon as the
    // field is read: nothing is stored, not even an empty spool file.
    void sizeRefusedAtHeader_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("refused");
        QTest::newRow("spooled, at the limit") << qint64(3 << 20) << qint64(3 << 20) << false;
        QTest::newRow("one over the limit") << qint64(3 << 20) << qint64((3 << 20) + 1) << true;
        QTest::newRow("2,000,000,000 over 64 MiB") << qint64(64 << 20) << qint64(2000000000) << true;
    }
    void sizeRefusedAtHeader()
    {
        QFETCH(qint64, limit);
        QFETCH(qint64, size);
        QFETCH(bool, refused);

        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        serv.MaxDataSize = limit;
        // Watches for a spool that was made and removed again at once, which a look at the folder
        // afterwards would miss.
        QFileSystemWatcher folder({QDir::currentPath()});
        int folderChanges = 0;
        connect(&folder, &QFileSystemWatcher::directoryChanged, this, [&] { ++folderChanges; });

        const auto client = connectTo(serv);
        QVERIFY(client);
        // Sends the header and at most 4 MiB of data, so the row of 2000000000 bytes costs little.
        // The receiver must decide by the announced size, as the rest never comes.
        client->write(StreamMessage::header({}, size) + pattern(std::min<qint64>(size, 4 << 20)));
        if (!refused) {
            QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
            QCOMPARE(deliveries[0].data.size(), size);
            QCOMPARE(deliveries[0].spoolFolder, QDir::currentPath());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, kWait);
        QCOMPARE(client->error(), QAbstractSocket::RemoteHostClosedError); // a reset, no reply
        QVERIFY(!serv.Transferring());
        QTest::qWait(50); // for the watcher's word, had anything been made
        QCOMPARE(folderChanges, 0);
        QVERIFY(leftovers().isEmpty());
        QCOMPARE(deliveries.size(), 0);
    }

    // A receiver that stops taking data, or never replies, fails the send
    // after the stall limit; a slow one that keeps taking data does not.
    void senderStall_data()
    {
        QTest::addColumn<QString>("receiver");
        QTest::newRow("stops reading") << QStringLiteral("stops reading");
        QTest::newRow("never replies") << QStringLiteral("never replies");
        QTest::newRow("slow reader") << QStringLiteral("slow reader");
    }
    void senderStall()
    {
        QFETCH(QString, receiver);
        constexpr int kLimit = 300;
        constexpr qint64 kSize = 4 << 20; // more than the kernel buffers: the writes wait too

        RawListener stopped(s_host); // never reads
        QTcpServer reader;
        QVERIFY(reader.listen(s_host));
        QPointer<QTcpSocket> peer;
        qint64 received = 0;
        QTimer slowly;
        connect(&reader, &QTcpServer::newConnection, this, [&] {
            peer = reader.nextPendingConnection();
            if (receiver == u"slow reader") {
                // At most 128 KiB each 30 ms, so 4 MiB take about a second, over three times the
                // limit of 300 ms.
                peer->setReadBufferSize(128 << 10); // no more than this is taken from the kernel
                connect(&slowly, &QTimer::timeout, this, [&] {
                    received += peer->readAll().size();
                    // The name is empty here, as the sender is given none below; the header's
                    // length has to be that of the one really sent.
                    if (received == StreamMessage::header({}, kSize).size() + kSize)
                        peer->write(StreamMessage::reply());
                });
                slowly.start(kLimit / 10);
            } else {
                // Takes the data as it comes and gives no answer, so the sender gets to the end of
                // its data and then waits for a reply in vain.
                connect(peer, &QTcpSocket::readyRead, this, [&] { received += peer->readAll().size(); });
            }
        });

        TNMStrm strm;
        strm.StallLimitMs = kLimit;
        strm.Host = s_host.toString();
        strm.Port = receiver == u"stops reading" ? stopped.port : reader.serverPort();
        SenderLog log;
        watch(strm, log);
        MadeUpData source(kSize);
        // Tells the stall limit's work from the emergency stop: both make the send fail, but only
        // the timer below sets this.
        bool hung = false;
        QTimer::singleShot(kWait, &strm, [&] {
            hung = true;
            strm.CancelTransfer();
        });
        if (receiver == u"slow reader") {
            QVERIFY(sendAndWait(strm, &source).ok());
            QCOMPARE(log.messageSent, 1);
            return;
        }
        QVERIFY(!sendAndWait(strm, &source).ok());
        QVERIFY(!hung);
        QVERIFY(!strm.Transferring());
        // One that reads everything lets the message count as sent before the wait for the reply
        // fails; one that stops reading holds the sender up in its data.
        QCOMPARE(log.messageSent, receiver == u"never replies" ? 1 : 0);
    }

    // The boundary is the largest signed 32-bit count.
    void sizeLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("refused");
        // SentBytes and TotalBytes are signed 32-bit numbers, so this is the last size they can
        // express; one byte more would not fit, and the sender has to refuse it before it
        // connects.
        QTest::newRow("2,147,483,647 bytes") << qint64(2147483647) << false;
        QTest::newRow("2,147,483,648 bytes") << qint64(2147483648) << true;
    }
    void sizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, refused);

        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        SenderLog log;
        watch(strm, log);
        bool sawReceiving = false;
        // Cancels at the first piece, since it only matters that the transfer began: the large row
        // sends 64 KiB and not 2 GiB.
        strm.OnPacketSent = [&](QObject *) {
            log.sent.append(strm.SentBytes);
            log.totals.append(strm.TotalBytes);
            QTRY_VERIFY_WITH_TIMEOUT(serv.Transferring(), kWait);
            sawReceiving = true;
            strm.CancelTransfer();
        };
        MadeUpData source(size);
        QVERIFY(!sendAndWait(strm, &source).ok());
        QCOMPARE(log.messageSent, 0);
        if (refused) {
            // Refused before anything went out, so there was no progress to tell and the receiver
            // has nothing going on.
            QVERIFY(log.sent.isEmpty());
            QVERIFY(!serv.Transferring());
            return;
        }
        QCOMPARE(log.sent, QList<qint32>{65536});
        QCOMPARE(log.totals, QList<qint32>{2147483647});
        QVERIFY(sawReceiving);
        QTRY_VERIFY_WITH_TIMEOUT(!serv.Transferring(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), kWait);
    }

    // A spool the system won't let grow (here the file size limit, with its
    // signal ignored, as a full disk would) ends the message with the
    // system's reason; nothing is handed on, the spool goes, and the next
    // message gets through.
    void spoolNotWritten_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("twice the limit") << qint64(2 << 20);
        QTest::newRow("24 times the limit") << qint64(24 << 20);
    }
    void spoolNotWritten()
    {
        QFETCH(qint64, size);
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        QList<StreamOutcome> ends;
        serv.OnEnd = [&](QObject *, const StreamOutcome &outcome) { ends.append(outcome); };
        // By default this signal ends the program when a file would pass the limit. Ignored, the
        // write fails with EFBIG instead, which the test expects to find in the outcome.
        const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        rlimit small = old;
        // Only the soft limit is lowered; the hard one stays, so the old value can be set again
        // without special rights. It holds for each file this program writes, hence the guard
        // below.
        small.rlim_cur = 1 << 20;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, oldSignal);
        });
        MadeUpData source(size);
        QVERIFY(!sendAndWait(strm, &source).ok());
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, kWait);
        QCOMPARE(int(ends[0].kind), int(StreamOutcome::Kind::WriteError));
        QCOMPARE(ends[0].error, EFBIG);
        QCOMPARE(deliveries.size(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), kWait);
        // The small limit is still in force here, and the guard lifts it when the test returns;
        // these 4 bytes are far below it.
        exchange.nextGoesThrough("next");
    }

    // Every end is told, in order, each once, from the event loop and never
    // inside the call that caused it: a start that fails at once is told
    // after Start returns; until its end is told the sender is busy, and the
    // end's handler may start the next exchange, as a caller sending one
    // thing after another does.
    void endsToldInOrder()
    {
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        QList<int> ends;
        QBuffer first, second;
        first.setData("first");
        second.setData("second");
        first.open(QIODevice::ReadOnly);
        second.open(QIODevice::ReadOnly);
        bool secondStarted = false;
        // The first end aims the sender at the real port and starts again from inside the handler,
        // which works only if the sender is free by the time it tells its end.
        strm.OnEnd = [&](QObject *, const StreamOutcome &outcome) {
            ends.append(int(outcome.kind));
            if (ends.size() == 1) {
                strm.Port = serv.Port();
                secondStarted = strm.Start(&second);
            }
        };
        strm.Port = 0; // fails inside Start
        // Start returns true although the port can't work: it answers whether the exchange was
        // taken on, and the failure comes later through OnEnd.
        QVERIFY(strm.Start(&first));
        // Nothing may have been told yet, as the event loop has not run since Start. A caller can
        // therefore finish its own bookkeeping after Start without being called in the middle of
        // it.
        QVERIFY(ends.isEmpty());
        QVERIFY(strm.busy());
        QVERIFY(!strm.Start(&second));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, kWait);
        QVERIFY(secondStarted);
        QCOMPARE(ends, (QList<int>{int(StreamOutcome::Kind::NetworkError), int(StreamOutcome::Kind::Done)}));
        QCOMPARE(deliveries.size(), 1);
        QCOMPARE(deliveries[0].data, QByteArray("second"));
        QTest::qWait(50);
        QCOMPARE(ends.size(), 2);
        QVERIFY(!strm.busy());
    }

    void busySender()
    {
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        int refusals = 0;
        int events = 0;
        strm.OnPacketSent = [&](QObject *) {
            ++events;
            QBuffer other;
            other.setData("other");
            other.open(QIODevice::ReadOnly);
            // Tries to begin a second exchange in the middle of the first. It must be refused
            // without touching the first, whose data is compared at the end.
            if (!strm.Start(&other))
                ++refusals;
        };
        const QByteArray data = pattern(200000);
        QBuffer source;
        source.setData(data);
        source.open(QIODevice::ReadOnly);
        sendAndWait(strm, &source);
        QCOMPARE(refusals, events);
        // 200000 bytes make three whole pieces and a rest of 3392. The fixed number also keeps the
        // comparison above from holding with 0 on both sides.
        QCOMPARE(events, 4);
        QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
        QVERIFY(deliveries[0].data == data);
    }

    // A listener whose accept queue is full leaves a new connection pending.
    void busyWhileConnecting()
    {
        // With a backlog of 0, Linux still lets one finished connection wait. The filler takes
        // that place, so the sender's attempt after it stays unanswered.
        RawListener listener(s_host, 0);
        QVERIFY(listener.port);
        QTcpSocket filler;
        filler.connectToHost(s_host, listener.port);
        QVERIFY(filler.waitForConnected(kWait));

        TNMStrm strm;
        strm.Host = s_host.toString();
        strm.Port = listener.port;
        // Both flags start with the value that fails the test, so it can't pass when the timer
        // never fired.
        bool transferringWhileConnecting = true;
        bool secondRefused = false;
        // Runs while sendAndWait turns the event loop. The cancel is also what ends the attempt,
        // as nobody will accept it.
        QTimer::singleShot(300, this, [&] {
            transferringWhileConnecting = strm.Transferring();
            QBuffer other;
            other.open(QIODevice::ReadOnly);
            secondRefused = !strm.Start(&other);
            strm.CancelTransfer();
        });
        QBuffer source;
        source.setData("data");
        source.open(QIODevice::ReadOnly);
        QVERIFY(!sendAndWait(strm, &source).ok());
        QVERIFY(!transferringWhileConnecting);
        QVERIFY(secondRefused);
    }

    // Senders that come while a message is received wait their turn (as a
    // second picture does); each is served whole, in order.
    void secondSenderWaits()
    {
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        QList<QByteArray> got(3);
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connectTo(serv));
            QTcpSocket *socket = clients.back().get();
            QVERIFY(socket);
            connect(socket, &QTcpSocket::readyRead, this, [&got, socket, i] { got[i] += socket->readAll(); });
            if (i == 0) {
                // Half of the 2000000 announced, so the first message stays open, and the receiver
                // occupied, until the test sends the other half.
                socket->write("0000   2000000" + QByteArray(1000000, 'f')); // half of it
                QTRY_VERIFY_WITH_TIMEOUT(serv.Transferring(), kWait);
            } else {
                // The second client sends the one byte "a", the third the two bytes "bb": size and
                // content both differ, so a mix-up of the order shows.
                socket->write("0000         " + QByteArray::number(i) + QByteArray(i, char('a' + i - 1)));
            }
        }
        // Time in which a receiver that served them too early would have answered or delivered.
        QTest::qWait(200);
        QCOMPARE(got, (QList<QByteArray>{{}, {}, {}}));
        QCOMPARE(deliveries.size(), 0);
        for (const auto &client : clients)
            QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        clients[0]->write(QByteArray(1000000, 'f'));
        const QByteArray ok = StreamMessage::reply();
        QTRY_COMPARE_WITH_TIMEOUT(got, (QList<QByteArray>{ok, ok, ok}), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 3, kWait);
        QVERIFY(deliveries[0].data == QByteArray(2000000, 'f'));
        QCOMPARE(deliveries[1].data, QByteArray("a"));
        QCOMPARE(deliveries[2].data, QByteArray("bb"));
    }

    // A sender that keeps sending after its reply is read a little, then cut off.
    void sendingAfterReply()
    {
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        const auto client = connectTo(serv);
        QVERIFY(client);
        client->write("0000         2ok");
        QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
        qint64 written = 0;
        QTimer flood;
        // Refills only while less than 1 MiB is waiting in the socket. The count then follows what
        // the connection really takes, up to that amount, and not what was piled up in memory.
        connect(&flood, &QTimer::timeout, this, [&] {
            if (client->state() == QAbstractSocket::ConnectedState && client->bytesToWrite() < (1 << 20))
                written += client->write(QByteArray(64 * 1024, 'x'));
        });
        flood.start(1);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, kWait);
        // The bound is wide on purpose: what the kernel buffers on both sides counts too, and it
        // is only to show that the receiver doesn't read on without end.
        QVERIFY2(written < (64 << 20), qPrintable(QString::number(written)));
        // Takes out the "ok" delivered above, as the next call expects to see a single message.
        deliveries.clear();
        exchange.nextGoesThrough("next");
    }

    // Making room for a spool can take long (a file system that is slow to
    // give blocks): a cancel or the idle limit returns while it goes on, and
    // the next message gets through.
    void slowReserve_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancel") << true;
        QTest::newRow("idle limit") << false;
    }
    void slowReserve()
    {
        QFETCH(bool, cancel);
        std::atomic_bool release{false}, reserving{false};
        std::atomic_int inReserve{0}, reservesEnded{0};
        // Replaces the reserving of space by one that holds on until released, for 20 s at most
        // (2000 times 10 ms), so that a failing test still ends. It returns 0 for success and
        // counts its calls, as it may run beside the test's thread.
        SpoolPump::setReserve([&](int, qint64) {
            ++inReserve;
            reserving = true;
            for (int i = 0; i < 2000 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++reservesEnded;
            --inReserve;
            return 0;
        });
        // Made before the Exchange, so it runs after the receiver is destroyed. It waits for calls
        // still inside the hook, since they use this function's locals, and only then takes the
        // hook off.
        const auto unhook = qScopeGuard([&] {
            release = true;
            while (inReserve > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            SpoolPump::setReserve(nullptr);
        });
        Exchange exchange;
        auto &[serv, deliveries, strm] = exchange;
        serv.MemoryLimit = 0;
        // In the cancel row the limit is far off, so that it can't end the message before the
        // cancel does; in the other row it is the only thing that will.
        serv.IdleLimitMs = cancel ? 30000 : 200;
        QList<StreamOutcome> ends;
        serv.OnEnd = [&](QObject *, const StreamOutcome &outcome) { ends.append(outcome); };
        const auto client = connectTo(serv);
        QVERIFY(client);
        client->write("0000   9000000" + QByteArray(70000, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(reserving, kWait);
        if (cancel)
            serv.CancelTransfer();
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, kWait);
        QCOMPARE(int(ends[0].kind), int(cancel ? StreamOutcome::Kind::Cancelled : StreamOutcome::Kind::Stalled));
        QVERIFY(!serv.Transferring());
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, kWait);
        // No reserve had returned by now: the end was told and the connection closed without
        // waiting for it.
        QCOMPARE(int(reservesEnded), 0); // all of it while the reserve still ran
        release = true;
        QTRY_VERIFY2_WITH_TIMEOUT(leftovers().isEmpty(), qPrintable(leftovers().join(u' ')), kWait);
        // Memory is still limited to 0, so this message is spooled and reserves space as well;
        // `release` is set, so the hook returns at once.
        exchange.nextGoesThrough("next");
    }

    void acceptFrom_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("other address") << false;
        QTest::newRow("linked peer") << true;
    }
    void acceptFrom()
    {
        QFETCH(bool, accepted);

        TNMStrmServ serv(0);
        QList<Delivery> deliveries;
        watch(serv, deliveries);
        QList<QHostAddress> asked;
        // Notes each question as well as answering it, so the test can see that the receiver asks
        // once for a connection and with the address it really came from.
        serv.AcceptFrom = [&](const QHostAddress &peer) {
            asked.append(peer);
            return NetConfig::isAddressOf(s_peer.toString(), peer);
        };
        const QHostAddress from = accepted ? s_peer : s_stranger;
        // Applies to the whole program and stays set until cleanup() resets it.
        NetConfig::setBindAddress(from); // the sender connects from here

        TNMStrm strm;
        strm.Host = s_host.toString();
        strm.Port = serv.Port();
        QBuffer source;
        source.setData(pattern(100000));
        source.open(QIODevice::ReadOnly);
        if (!accepted) {
            QVERIFY(!sendAndWait(strm, &source).ok());
            QCOMPARE(asked.size(), 1);
            QVERIFY(NetConfig::isAddressOf(from.toString(), asked[0]));
            // Lets a message that slipped through despite the refusal arrive, before the
            // deliveries are counted.
            QCoreApplication::processEvents();
            QCOMPARE(deliveries.size(), 0);
            return;
        }
        sendAndWait(strm, &source);
        QTRY_COMPARE_WITH_TIMEOUT(deliveries.size(), 1, kWait);
        QCOMPARE(asked.size(), 1);
        QVERIFY(NetConfig::isAddressOf(from.toString(), asked[0]));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("nobody listening") << QStringLiteral("*"); // this program's address
        // The ending .invalid is reserved and has no hosts, so the lookup fails on any network.
        QTest::newRow("no such host") << QStringLiteral("no-such-host.invalid");
        QTest::newRow("no host") << QString();
    }
    void failures()
    {
        QFETCH(QString, host);
        TNMStrm strm;
        strm.Host = host == u"*" ? s_host.toString() : host;
        strm.Port = testnet::freePort({s_host});
        SenderLog log;
        watch(strm, log);
        QBuffer source;
        source.setData("x");
        source.open(QIODevice::ReadOnly);
        QVERIFY(!sendAndWait(strm, &source).ok());
        // Whichever step fails, no piece may be told as sent: the failure comes before the first
        // one.
        QVERIFY(log.sent.isEmpty());
        QCOMPARE(log.messageSent, 0);
        QVERIFY(!strm.Transferring());
    }

    void listenFailure()
    {
        TNMStrmServ first(0);
        QVERIFY(first.isListening());
        // The port is held by `first`, which stays alive to the end of the test. Construction goes
        // through all the same; the failure has to be asked for through isListening().
        TNMStrmServ second(first.Port());
        QVERIFY(!second.isListening());
        QCOMPARE(second.listenError(), u"網路錯誤：通訊埠已被使用"_s); // in the program's language
        // Port() gives the port that was asked for even without listening, so a message about the
        // failure can name it.
        QCOMPARE(second.Port(), first.Port());
    }
};

// Makes a QCoreApplication, whose event loop the sockets and timers need, and works without a
// display.
QTEST_GUILESS_MAIN(TestStreamComponents)
#include "test_streamcomponents.moc"
