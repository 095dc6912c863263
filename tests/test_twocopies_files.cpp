// SPDX-License-Identifier: GPL-3.0-or-later
// A file passed between two copies of the program, each in its own process on
// its own loopback address: a whole transfer each way, and an abort from
// either end while the data is on its way.

#include "peerprocess.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {
const CopyNet kNet;
const QString kServerAddress = kNet.address(0);
const int kPort = kNet.controlPort;
// 許 ends in the byte 0x5C, which must not be taken for a folder separator.
const QString kFileName = QStringLiteral("許功蓋 報告.bin");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The speed line of `copy` (`command` is send-speed or receive-speed) once
// it matches `pattern`, or the last one read when the time is up.
QString speedLine(PeerProcess &copy, const QByteArray &command, const QRegularExpression &pattern, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    QString line;
    while (!pattern.match(line = PeerProcess::dec(copy.call(command))).hasMatch() && timer.elapsed() < timeoutMs)
        QTest::qWait(50);
    return line;
}

} // namespace

class TestTwoCopiesFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_serverDir, m_clientDir;
    std::unique_ptr<PeerProcess> m_server, m_client;

    void link()
    {
        QVERIFY(linkCopies(*m_server, *m_client, kServerAddress, kPort));
    }

    struct Ends {
        PeerProcess *sender;
        PeerProcess *receiver;
        QString senderDir;
        QString receiverDir;
    };

    Ends ends(bool clientSends)
    {
        if (clientSends)
            return {m_client.get(), m_server.get(), m_clientDir->path(), m_serverDir->path()};
        return {m_server.get(), m_client.get(), m_serverDir->path(), m_clientDir->path()};
    }

    // Picks `path` in the sender's window and presses the send button.
    static bool pickAndSend(PeerProcess &sender, const QString &path)
    {
        return sender.call("pick " + PeerProcess::enc(path)) == "ok " + PeerProcess::enc(path)
            && sender.call("send") == "ok";
    }

    // Starts sending `name`, `size` bytes, from the sender's folder and holds
    // the send once `pauseAt` bytes are out; returns its path, empty if not.
    static QString sendHeld(const Ends &e, const QString &name, qint64 size, qint64 pauseAt)
    {
        const QString path = QDir(e.senderDir).filePath(name);
        const bool held = writeFile(path, pattern(size))
            && e.sender->call("pick " + PeerProcess::enc(path)) == "ok " + PeerProcess::enc(path)
            && e.sender->call("pause-send " + QByteArray::number(pauseAt)) == "ok" && e.sender->call("send") == "ok"
            && e.sender->waitFor("paused", "1") == "1";
        return held ? path : QString();
    }

private slots:
    void init()
    {
        m_serverDir = std::make_unique<QTemporaryDir>();
        m_clientDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_serverDir->isValid() && m_clientDir->isValid());
        m_server = std::make_unique<PeerProcess>(kNet, 0, m_serverDir->path());
        m_client = std::make_unique<PeerProcess>(kNet, 1, m_clientDir->path());
        QVERIFY(m_server->started());
        QVERIFY(m_client->started());
    }

    void cleanup()
    {
        m_client.reset();
        m_server.reset();
        m_clientDir.reset();
        m_serverDir.reset();
    }

    void transfer_data()
    {
        QTest::addColumn<bool>("clientSends");
        QTest::newRow("client to server") << true;
        QTest::newRow("server to client") << false;
    }

    // Several files in a row, small and large (spooled at the receiver, not a
    // whole number of pieces), one under a Chinese name: each arrives whole
    // under its own name, both ends show the whole count as a person reads
    // it, both say so and hide their windows.
    void transfer()
    {
        QFETCH(bool, clientSends);
        link();
        const Ends e = ends(clientSends);
        const QList<std::pair<QString, qint64>> files{
            {u"small.txt"_s, 300}, {u"big.bin"_s, 24 * 1024 * 1024 + 4321}, {kFileName, 3 * 1024 * 1024 + 7}};
        QStringList received;
        for (const auto &[name, size] : files) {
            const QByteArray data = pattern(size);
            const QString path = QDir(e.senderDir).filePath(name);
            QVERIFY(writeFile(path, data));

            QVERIFY(pickAndSend(*e.sender, path));

            const QByteArray done = boxes(u"Tamsi|檔案傳輸完畢！"_s);
            QCOMPARE(e.receiver->waitFor("boxes", done, 60000), done);
            QCOMPARE(e.sender->waitFor("boxes", done, 60000), done);
            QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
            received << name;
            received.sort();
            QCOMPARE(entries(e.receiverDir), received); // under its own name, no spool file left behind
            QVERIFY2(readFile(QDir(e.receiverDir).filePath(name)) == data, qPrintable(name));

            QLocale grouping(QLocale::English);
            const QString count = grouping.toString(size);
            const QByteArray whole = QByteArray::number(size) + '/' + QByteArray::number(size) + ' '
                + PeerProcess::enc(count + u" / "_s + count + u" Bytes"_s);
            QCOMPARE(e.sender->call("send-state"), whole);
            QCOMPARE(e.receiver->waitFor("receive-state", whole + ' ' + PeerProcess::enc(name)),
                     whole + ' ' + PeerProcess::enc(name));

            QCOMPARE(e.sender->call("visible SendForm"), QByteArray("0"));
            QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray("0"));
            QCOMPARE(e.sender->call("boxes"), QByteArray("boxes"));
            QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        }
    }

    void speedLines_data()
    {
        QTest::addColumn<bool>("clientSends");
        QTest::addColumn<QByteArray>("end"); // done, or who aborts
        QTest::newRow("done, client sends") << true << QByteArray("done");
        QTest::newRow("done, server sends") << false << QByteArray("done");
        QTest::newRow("sender aborts") << true << QByteArray("abort-send");
        QTest::newRow("receiver aborts") << false << QByteArray("abort-receive");
    }

    // A send that stands still shows on both ends as a falling rate with no
    // time left guessed; at the end both ends tell its size, how long it took
    // and its mean rate, on the speed line and under the box's text; an abort
    // leaves no rate standing.
    void speedLines()
    {
        QFETCH(bool, clientSends);
        QFETCH(QByteArray, end);
        link();
        const Ends e = ends(clientSends);
        constexpr qint64 size = 8 << 20;
        QVERIFY(!sendHeld(e, kFileName, size, 2 << 20).isEmpty());
        const QRegularExpression stalled(u"^\\d+(\\.\\d)? (B|KB|MB)/s，剩餘時間不明$"_s);
        for (const auto &[copy, command] : {std::pair{e.sender, "send-speed"}, std::pair{e.receiver, "receive-speed"}}) {
            const QString line = speedLine(*copy, command, stalled);
            QVERIFY2(stalled.match(line).hasMatch(), qPrintable(u"%1: %2"_s.arg(QLatin1String(command), line)));
        }
        QCOMPARE(e.sender->call("box-details"), QByteArray("details"));
        QCOMPARE(e.receiver->call("box-details"), QByteArray("details"));

        if (end != "done") {
            PeerProcess *aborting = end == "abort-send" ? e.sender : e.receiver;
            QCOMPARE(aborting->call(end), QByteArray("ok"));
            const QString stopped = u"錯誤|檔案傳輸中止！"_s;
            QVERIFY(boxesUntil(*aborting, stopped).contains(stopped));
            QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));
            QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
            QCOMPARE(e.receiver->waitFor("receiving", "0"), QByteArray("0"));
            QCOMPARE(e.sender->waitFor("send-speed", ""), QByteArray());
            QCOMPARE(e.receiver->waitFor("receive-speed", ""), QByteArray());
            return;
        }
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));
        const QString done = u"Tamsi|檔案傳輸完畢！"_s;
        // "8.0 MB，N 秒，平均 R": the send stood still for 3 s at least, and
        // the mean is the size over the time, within the second's rounding.
        const QRegularExpression figures(u"^8\\.0 MB，(\\d+) 秒，平均 (\\d+\\.\\d) (KB|MB)/s$"_s);
        for (const auto &[copy, command] : {std::pair{e.sender, "send-speed"}, std::pair{e.receiver, "receive-speed"}}) {
            QVERIFY(boxesUntil(*copy, done, 60000).contains(done));
            const QByteArray details = copy->call("box-details");
            QVERIFY2(details.startsWith("details " + PeerProcess::enc(done + u'|')), details.constData());
            const QString told = PeerProcess::dec(details.mid(8)).mid(done.size() + 1);
            const QRegularExpressionMatch match = figures.match(told);
            QVERIFY2(match.hasMatch(), qPrintable(told));
            const double seconds = match.captured(1).toDouble();
            QVERIFY2(seconds >= 3, qPrintable(told));
            const double mean = match.captured(2).toDouble() * (match.captured(3) == u"MB"_s ? 1024 * 1024 : 1024);
            QVERIFY2(mean >= size / (seconds + 0.5) * 0.99 && mean <= size / std::max(seconds - 0.5, 1.0) * 1.01,
                     qPrintable(told));
            QCOMPARE(PeerProcess::dec(copy->call(command)), told);
        }
    }

    void abort_data()
    {
        QTest::addColumn<bool>("clientSends");
        QTest::addColumn<bool>("senderAborts");
        QTest::newRow("sender aborts, client sends") << true << true;
        QTest::newRow("sender aborts, server sends") << false << true;
        QTest::newRow("receiver aborts, client sends") << true << false;
        QTest::newRow("receiver aborts, server sends") << false << false;
    }

    // The abort lands while the send stands still with part of the data out.
    // The aborting end says so and hides its window, the other end shows the
    // abort text (and, in the server role, closes its transfer window), the
    // sender's failure stays silent, and the receiver keeps the old file of
    // that name untouched with nothing else left in its folder.
    void abort()
    {
        QFETCH(bool, clientSends);
        QFETCH(bool, senderAborts);
        link();
        const Ends e = ends(clientSends);
        QVERIFY(writeFile(QDir(e.receiverDir).filePath(kFileName), "old content"));
        QVERIFY(!sendHeld(e, kFileName, 8 << 20, 2 << 20).isEmpty());
        QCOMPARE(e.sender->call("sending"), QByteArray("1"));
        QCOMPARE(e.receiver->waitFor("receiving", "1"), QByteArray("1"));
        QCOMPARE(e.receiver->waitFor("visible ReceiveForm", "1"), QByteArray("1"));
        // Two turns of the receiver's event loop: the progress messages sent so
        // far are read before the abort message follows them.
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));

        const QByteArray stopped = boxes(u"錯誤|檔案傳輸中止！"_s);
        if (senderAborts) {
            QCOMPARE(e.sender->call("abort-send"), QByteArray("ok"));
            QCOMPARE(e.sender->waitFor("boxes", stopped), stopped);
            const QByteArray told = boxes(u"錯誤|傳送端中止檔案傳輸！"_s);
            QCOMPARE(e.receiver->waitFor("boxes", told), told);
        } else {
            QCOMPARE(e.receiver->call("abort-receive"), QByteArray("ok"));
            QCOMPARE(e.receiver->waitFor("boxes", stopped), stopped);
            const QByteArray told = boxes(u"錯誤|接收端中止檔案傳輸！"_s);
            QCOMPARE(e.sender->waitFor("boxes", told), told);
        }
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
        QCOMPARE(e.receiver->waitFor("receiving", "0"), QByteArray("0"));

        QCOMPARE(e.sender->call("boxes"), QByteArray("boxes"));
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        const bool senderIsServer = !clientSends;
        const bool senderShown = !senderAborts && !senderIsServer;
        const bool receiverShown = senderAborts && senderIsServer;
        QCOMPARE(e.sender->call("visible SendForm"), QByteArray(senderShown ? "1" : "0"));
        QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray(receiverShown ? "1" : "0"));
        QTRY_COMPARE(entries(e.receiverDir), QStringList{kFileName}); // a spool thrown away goes off the interface thread
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(kFileName)), QByteArray("old content"));
    }

    // A box left open on either side during a send, longer than the
    // receiver's idle limit (shortened here to 2 s), holds nothing up: the
    // file arrives whole while the box is still open.
    void boxHeldOpen_data()
    {
        QTest::addColumn<bool>("onSender");
        QTest::newRow("box on the sender's side") << true;
        QTest::newRow("box on the receiver's side") << false;
    }
    void boxHeldOpen()
    {
        QFETCH(bool, onSender);
        constexpr qint64 kSize = 256 << 20;
        constexpr int kIdleLimit = 2000;
        link();
        const Ends e = ends(true);
        PeerProcess *boxed = onSender ? e.sender : e.receiver;
        const QString path = QDir(e.senderDir).filePath(u"big.bin"_s);
        const QByteArray hash = writeLargeFile(path, kSize);
        QVERIFY(!hash.isEmpty());

        QCOMPARE(e.receiver->call("idle-limit " + QByteArray::number(kIdleLimit)), QByteArray("ok"));
        QCOMPARE(e.sender->call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
        QCOMPARE(e.sender->call("pause-send 16777216"), QByteArray("ok"));
        QCOMPARE(e.sender->call("send"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("paused", "1"), QByteArray("1"));

        // A click that opens a box: a second send on the sender's side, a
        // send without a file on the receiver's.
        QCOMPARE(boxed->call("hold-boxes"), QByteArray("ok"));
        QCOMPARE(boxed->call("send"), QByteArray("ok"));
        QCOMPARE(boxed->waitFor("open-boxes", "1"), QByteArray("1"));
        QElapsedTimer open;
        open.start();
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));

        const QString received = QDir(e.receiverDir).filePath(u"big.bin"_s);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(received).size(), kSize, 120000);
        QTest::qWait(int(std::max<qint64>(0, kIdleLimit + 500 - open.elapsed())));
        QVERIFY(boxed->call("open-boxes").toInt() >= 1); // still open
        QCOMPARE(hashOf(received), hash);
        QCOMPARE(entries(e.receiverDir), QStringList{u"big.bin"_s});

        QCOMPARE(boxed->call("release-boxes"), QByteArray("ok"));
        const QString done = u"Tamsi|檔案傳輸完畢！"_s;
        QVERIFY(boxesUntil(*e.sender, done).contains(done));
        QVERIFY(boxesUntil(*e.receiver, done).contains(done));
        QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
    }

    // "傳送檔案" pressed again while the completion box is still open: the
    // second send goes as the first did; the sender counts it in the box
    // still open, the receiver's boxes differ (it keeps each copy under a
    // name of its own); and a third send afterwards works.
    void sendAgainWhileDoneBoxOpen()
    {
        link();
        const Ends e = ends(true);
        const QString path = QDir(e.senderDir).filePath(u"again.bin"_s);
        const QByteArray data = pattern(256 << 10);
        QVERIFY(writeFile(path, data));
        QCOMPARE(e.sender->call("hold-boxes"), QByteArray("ok"));
        const QString done = u"Tamsi|檔案傳輸完畢！"_s;
        const QStringList savedAs{done, done + u"\n已存為 again (2).bin"_s, done + u"\n已存為 again (3).bin"_s};
        for (int send = 1; send <= 2; ++send) {
            QVERIFY(send == 1 ? pickAndSend(*e.sender, path) : e.sender->call("send") == "ok");
            QCOMPARE(e.sender->waitFor("open-boxes", "1"), QByteArray("1"));
            QCOMPARE(e.receiver->waitFor("boxes", boxes(savedAs[send - 1])), boxes(savedAs[send - 1]));
            QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
        }
        QCOMPARE(e.sender->call("boxes"), boxes(done + u"（2 次）"_s));
        QCOMPARE(e.sender->call("visible SendForm"), QByteArray("1"));
        QCOMPARE(e.sender->call("close-box -1"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("visible SendForm", "0"), QByteArray("0"));
        QCOMPARE(e.sender->call("release-boxes"), QByteArray("ok"));
        QCOMPARE(e.sender->call("open-boxes"), QByteArray("0"));

        QVERIFY(pickAndSend(*e.sender, path));
        QCOMPARE(e.sender->waitFor("boxes", boxes(done)), boxes(done));
        QCOMPARE(e.receiver->waitFor("boxes", boxes(savedAs[2])), boxes(savedAs[2]));
        QCOMPARE(entries(e.receiverDir), (QStringList{u"again (2).bin"_s, u"again (3).bin"_s, u"again.bin"_s}));
        for (const QString &name : entries(e.receiverDir))
            QVERIFY2(readFile(QDir(e.receiverDir).filePath(name)) == data, qPrintable(name));
        QCOMPARE(e.sender->call("send-state").split(' ').first(), QByteArray("262144/262144"));
    }

    // A copy whose user leaves its boxes open sends a file, then receives
    // two: the box of its send and the box of its receives are two, each
    // with its own words, however alike they read.
    void sendAndReceiveBoxesApart()
    {
        link();
        QCOMPARE(m_client->call("hold-boxes"), QByteArray("ok"));
        const QString out = QDir(m_clientDir->path()).filePath(u"out.bin"_s);
        QVERIFY(writeFile(out, pattern(64 << 10)));
        QVERIFY(pickAndSend(*m_client, out));
        const QByteArray done = boxes(u"Tamsi|檔案傳輸完畢！"_s);
        QCOMPARE(m_server->waitFor("boxes", done, 60000), done);
        QCOMPARE(m_client->waitFor("open-boxes", "1"), QByteArray("1"));
        QCOMPARE(m_client->waitFor("sending", "0"), QByteArray("0"));

        for (const QString &name : {u"in1.bin"_s, u"in2.bin"_s}) {
            const QString path = QDir(m_serverDir->path()).filePath(name);
            QVERIFY(writeFile(path, pattern(32 << 10)));
            QVERIFY(pickAndSend(*m_server, path));
            QCOMPARE(m_server->waitFor("boxes", done, 60000), done);
            QCOMPARE(m_server->waitFor("sending", "0"), QByteArray("0"));
        }
        QCOMPARE(m_client->waitFor("open-boxes", "2"), QByteArray("2"));
        const QByteArray open = "open " + PeerProcess::enc(u"Tamsi|檔案傳輸完畢！"_s) + ' '
            + PeerProcess::enc(u"Tamsi|已收到 2 個檔案"_s);
        QCOMPARE(m_client->waitFor("open-box-texts", open), open);
        QCOMPARE(entries(m_clientDir->path()), (QStringList{u"in1.bin"_s, u"in2.bin"_s, u"out.bin"_s}));
        QCOMPARE(m_client->call("release-boxes"), QByteArray("ok"));
    }

    // Several files in one go: 0 bytes, 1 byte, a few MiB, Chinese names,
    // two of one name from different folders. Each arrives whole under a
    // name of its own, one exchange after the other, and each side shows
    // one box for the batch: the sender when it is done, the receiver's
    // completion box counting the files that came while it stayed open.
    void batch()
    {
        link();
        const Ends e = ends(true);
        QDir folder(e.senderDir);
        QVERIFY(folder.mkpath(u"一"_s) && folder.mkpath(u"二"_s));
        const QList<std::pair<QString, qint64>> files{
            {u"empty.dat"_s, 0}, {u"one.bin"_s, 1}, {u"一/照片.jpg"_s, 3 * 1024 * 1024 + 5},
            {u"二/照片.jpg"_s, 70000}, {kFileName, 200000}};
        QByteArray command = "pick";
        for (const auto &[name, size] : files) {
            QVERIFY(writeFile(folder.filePath(name), pattern(size)));
            command += ' ' + PeerProcess::enc(folder.filePath(name));
        }
        QCOMPARE(e.receiver->call("hold-boxes"), QByteArray("ok"));
        QVERIFY(e.sender->call(command).startsWith("ok "));
        QCOMPARE(e.sender->call("send"), QByteArray("ok"));

        const QByteArray done = boxes(u"Tamsi|5 個檔案傳輸完畢！"_s);
        QCOMPARE(e.sender->waitFor("boxes", done, 60000), done);
        const QByteArray received = "open " + PeerProcess::enc(u"Tamsi|已收到 5 個檔案"_s);
        QCOMPARE(e.receiver->waitFor("open-box-texts", received), received);
        QCOMPARE(e.receiver->call("boxes"), boxes(u"Tamsi|已收到 5 個檔案"_s)); // one box, as it reads now
        QCOMPARE(e.receiver->call("receive-state").split(' ').mid(1, 1),
                 QList<QByteArray>{PeerProcess::enc(u"已收到 5 個檔案，最後一個："_s + kFileName)});
        QStringList names = entries(e.receiverDir);
        QStringList expected{u"empty.dat"_s, u"one.bin"_s, kFileName, u"照片 (2).jpg"_s, u"照片.jpg"_s};
        names.sort();
        expected.sort();
        QCOMPARE(names, expected);
        QVERIFY(readFile(QDir(e.receiverDir).filePath(u"照片.jpg"_s)) == pattern(3 * 1024 * 1024 + 5));
        QVERIFY(readFile(QDir(e.receiverDir).filePath(u"照片 (2).jpg"_s)) == pattern(70000));
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(u"empty.dat"_s)), QByteArray());
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(u"one.bin"_s)), pattern(1));
        QVERIFY(readFile(QDir(e.receiverDir).filePath(kFileName)) == pattern(200000));
        QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray("1"));
        QCOMPARE(e.receiver->call("release-boxes"), QByteArray("ok"));
        QCOMPARE(e.receiver->waitFor("visible ReceiveForm", "0"), QByteArray("0"));
        QCOMPARE(e.sender->call("visible SendForm"), QByteArray("0"));
    }

    // A file gone from the batch before its turn is skipped and named at
    // the end; the others arrive. "中止傳輸" in the middle stops the rest,
    // and both users are told.
    void batchSkipsAndStops()
    {
        link();
        const Ends e = ends(true);
        QDir folder(e.senderDir);
        QByteArray command = "pick";
        for (const QString &name : {u"a.bin"_s, u"gone.bin"_s, u"c.bin"_s}) {
            QVERIFY(writeFile(folder.filePath(name), pattern(100)));
            command += ' ' + PeerProcess::enc(folder.filePath(name));
        }
        QVERIFY(e.sender->call(command).startsWith("ok "));
        QVERIFY(QFile::remove(folder.filePath(u"gone.bin"_s)));
        QCOMPARE(e.sender->call("send"), QByteArray("ok"));
        const QByteArray skipped = boxes(u"錯誤|已傳送 2/3 個檔案：a.bin、c.bin\n未傳送：\ngone.bin：檔案不存在"_s);
        QCOMPARE(e.sender->waitFor("boxes", skipped), skipped);
        QTRY_COMPARE(entries(e.receiverDir), (QStringList{u"a.bin"_s, u"c.bin"_s}));
        (void)e.receiver->call("boxes");

        // Now a small file and two large ones, held in the second: the abort
        // stops it and the third.
        command = "pick";
        for (const auto &[name, size] : QList<std::pair<QString, qint64>>{
                 {u"small.bin"_s, 1000}, {u"big2.bin"_s, 8 << 20}, {u"big3.bin"_s, 8 << 20}}) {
            QVERIFY(writeFile(folder.filePath(name), pattern(size)));
            command += ' ' + PeerProcess::enc(folder.filePath(name));
        }
        QVERIFY(e.sender->call(command).startsWith("ok "));
        QCOMPARE(e.sender->call("pause-send " + QByteArray::number(2 << 20)), QByteArray("ok"));
        QCOMPARE(e.sender->call("send"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("paused", "1"), QByteArray("1"));
        QTRY_VERIFY(QFileInfo(QDir(e.receiverDir).filePath(u"small.bin"_s)).size() == 1000);
        QCOMPARE(e.sender->call("abort-send"), QByteArray("ok"));
        const QByteArray stopped = boxes(u"錯誤|檔案傳輸中止！\n已傳送 1/3 個檔案"_s);
        QCOMPARE(e.sender->waitFor("boxes", stopped), stopped);
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));
        const QString told = u"錯誤|傳送端中止檔案傳輸！"_s;
        QVERIFY(boxesUntil(*e.receiver, told).contains(told));
        QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
        QTest::qWait(500);
        QTRY_COMPARE(entries(e.receiverDir), (QStringList{u"a.bin"_s, u"c.bin"_s, u"small.bin"_s}));
        QCOMPARE(e.sender->call("boxes"), QByteArray("boxes"));
    }

    // The receiving copy dies in the middle of a batch: the sender's user
    // is told which files arrived.
    void batchReceiverKilled()
    {
        link();
        const Ends e = ends(true);
        QDir folder(e.senderDir);
        QByteArray command = "pick";
        for (const auto &[name, size] : QList<std::pair<QString, qint64>>{
                 {u"first.bin"_s, 100000}, {u"second.bin"_s, 8 << 20}, {u"third.bin"_s, 8 << 20}}) {
            QVERIFY(writeFile(folder.filePath(name), pattern(size)));
            command += ' ' + PeerProcess::enc(folder.filePath(name));
        }
        QVERIFY(e.sender->call(command).startsWith("ok "));
        QCOMPARE(e.sender->call("pause-send " + QByteArray::number(4 << 20)), QByteArray("ok"));
        QCOMPARE(e.sender->call("send"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("paused", "1"), QByteArray("1"));
        QTRY_VERIFY(QFileInfo(QDir(e.receiverDir).filePath(u"first.bin"_s)).size() == 100000);
        e.receiver->process().kill();
        QVERIFY(e.receiver->process().waitForFinished(10000));
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));
        const QString failed = u"錯誤|檔案傳輸失敗：連線被對方中斷\n已傳送 1/3 個檔案：first.bin\n未傳送：\nsecond.bin：連線被對方中斷\nthird.bin：連線被對方中斷"_s;
        const QStringList seen = boxesUntil(*e.sender, failed, 15000);
        QVERIFY2(seen.contains(failed), qPrintable(seen.join(u" | ")));
    }

    // The receiving copy can't write beyond 4 MiB (as on a full or too small
    // file system): both users get their box, the receiver's folder holds
    // nothing new and the old file of that name is untouched; a file that
    // fits then arrives.
    void receiverCannotWrite_data() { transfer_data(); }
    void receiverCannotWrite()
    {
        QFETCH(bool, clientSends);
        link();
        const Ends e = ends(clientSends);
        QCOMPARE(e.receiver->call("limit-file-size 4194304"), QByteArray("ok"));
        QVERIFY(writeFile(QDir(e.receiverDir).filePath(u"big.bin"_s), "old content"));
        const QString path = QDir(e.senderDir).filePath(u"big.bin"_s);
        QVERIFY(writeFile(path, pattern(16 << 20)));
        QVERIFY(pickAndSend(*e.sender, path));

        const QByteArray cannot = boxes(u"錯誤|檔案 big.bin 無法儲存：檔案太大"_s);
        QCOMPARE(e.receiver->waitFor("boxes", cannot), cannot);
        const QByteArray told = boxes(u"錯誤|接收端中止檔案傳輸！"_s);
        QCOMPARE(e.sender->waitFor("boxes", told), told);
        QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
        QTest::qWait(2500); // longer than the sender waits for the peer's word
        QCOMPARE(e.sender->call("boxes"), QByteArray("boxes")); // no second box for the same end
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray("0"));
        QCOMPARE(e.sender->call("visible SendForm"), QByteArray(clientSends ? "1" : "0"));
        QTRY_COMPARE(entries(e.receiverDir), QStringList{u"big.bin"_s});
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(u"big.bin"_s)), QByteArray("old content"));

        const QString small = QDir(e.senderDir).filePath(u"fits.bin"_s);
        QVERIFY(writeFile(small, pattern(1 << 20)));
        QVERIFY(pickAndSend(*e.sender, small));
        const QByteArray done = boxes(u"Tamsi|檔案傳輸完畢！"_s);
        QCOMPARE(e.receiver->waitFor("boxes", done), done);
        QCOMPARE(e.sender->waitFor("boxes", done), done);
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(u"fits.bin"_s)), pattern(1 << 20));
    }

    // The receiving copy dies mid-transfer: the sender's user is told why
    // within seconds, besides the lost link.
    void receiverKilled()
    {
        link();
        const Ends e = ends(true);
        QVERIFY(!sendHeld(e, u"big.bin"_s, 32 << 20, 4 << 20).isEmpty());
        QCOMPARE(e.receiver->waitFor("receiving", "1"), QByteArray("1"));
        e.receiver->process().kill();
        QVERIFY(e.receiver->process().waitForFinished(10000));
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));

        const QString failed = u"錯誤|檔案傳輸失敗：連線被對方中斷"_s;
        const QStringList seen = boxesUntil(*e.sender, failed, 10000);
        QVERIFY2(seen.contains(failed), qPrintable(seen.join(u", ")));
        QCOMPARE(e.sender->call("sending"), QByteArray("0"));
    }

    // The receiver has a file of the offered name: it stays as it was, the
    // new one arrives beside it under the next free name, and the receiver's
    // user is told which.
    void nameTaken_data() { transfer_data(); }
    void nameTaken()
    {
        QFETCH(bool, clientSends);
        link();
        const Ends e = ends(clientSends);
        QVERIFY(writeFile(QDir(e.receiverDir).filePath(u"notes.txt"_s), "my own notes"));
        const QString path = QDir(e.senderDir).filePath(u"notes.txt"_s);
        const QByteArray data = pattern(3 << 20);
        QVERIFY(writeFile(path, data));
        QVERIFY(pickAndSend(*e.sender, path));

        const QByteArray savedAs = boxes(u"Tamsi|檔案傳輸完畢！\n已存為 notes (2).txt"_s);
        QCOMPARE(e.receiver->waitFor("boxes", savedAs, 60000), savedAs);
        const QByteArray done = boxes(u"Tamsi|檔案傳輸完畢！"_s);
        QCOMPARE(e.sender->waitFor("boxes", done, 60000), done);
        QCOMPARE(entries(e.receiverDir), (QStringList{u"notes (2).txt"_s, u"notes.txt"_s}));
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(u"notes.txt"_s)), QByteArray("my own notes"));
        QVERIFY(readFile(QDir(e.receiverDir).filePath(u"notes (2).txt"_s)) == data);
    }

    // The receiving copy is killed mid-file: its folder holds nothing new,
    // at once where the spool has no name, and once a copy starts again
    // there where it is a part file.
    void receiverKilledLeavesNothing_data()
    {
        QTest::addColumn<bool>("partFiles");
        QTest::newRow("spool without a name") << false;
        QTest::newRow("part file") << true;
    }
    void receiverKilledLeavesNothing()
    {
        QFETCH(bool, partFiles);
        link();
        const Ends e = ends(true);
        QVERIFY(writeFile(QDir(e.receiverDir).filePath(u"mine.txt"_s), "mine"));
        const QStringList before = entries(e.receiverDir);
        if (partFiles)
            QCOMPARE(e.receiver->call("part-files"), QByteArray("ok"));
        QVERIFY(!sendHeld(e, u"big.bin"_s, 64 << 20, 16 << 20).isEmpty());
        QCOMPARE(e.receiver->waitFor("receiving", "1"), QByteArray("1"));
        if (partFiles)
            QTRY_COMPARE(entries(e.receiverDir).size(), before.size() + 1); // the part file
        e.receiver->process().kill();
        QVERIFY(e.receiver->process().waitForFinished(10000));
        if (!partFiles)
            QCOMPARE(entries(e.receiverDir), before);

        m_server = std::make_unique<PeerProcess>(kNet, 0, e.receiverDir);
        QVERIFY(m_server->started());
        QVERIFY(!m_server->call("cwd").isEmpty()); // up, and past its start
        QCOMPARE(entries(e.receiverDir), before);
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(u"mine.txt"_s)), QByteArray("mine"));
    }

    // The file shrinks while it is being sent: both users are told, and the
    // receiver keeps nothing.
    void senderFileTruncated()
    {
        link();
        const Ends e = ends(true);
        const QString path = sendHeld(e, u"big.bin"_s, 24 << 20, 8 << 20);
        QVERIFY(!path.isEmpty());
        QVERIFY(QFile::resize(path, 4 << 20));
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));

        const QByteArray failed = boxes(u"錯誤|檔案傳輸失敗：檔案在傳送中被更改"_s);
        QCOMPARE(e.sender->waitFor("boxes", failed), failed);
        const QByteArray told = boxes(u"錯誤|傳送端中止檔案傳輸！"_s);
        QCOMPARE(e.receiver->waitFor("boxes", told), told);
        QCOMPARE(e.receiver->waitFor("receiving", "0"), QByteArray("0"));
        QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray("0")); // the server closes it
        QTRY_COMPARE(entries(e.receiverDir), QStringList());
        QCOMPARE(e.sender->call("boxes"), QByteArray("boxes"));
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
    }
};

QTEST_GUILESS_MAIN(TestTwoCopiesFiles)
#include "test_twocopies_files.moc"
