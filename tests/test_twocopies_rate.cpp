// SPDX-License-Identifier: GPL-3.0-or-later
// Two copies over a link of known rate (tests/shapedlink.h): a file takes as
// long as the link needs for it, and while it goes both transfer windows show
// the link's speed and a time left that fits the bytes still to come.

#include "peerprocess.h"
#include "shapedlink.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

using namespace Qt::StringLiterals;

namespace {

// 40 Mbit/s, about 11.5 s for the file. Each full packet on a 1500-byte MTU
// carries 1448 bytes of file data (IP and TCP headers with timestamps take
// 52) in 1514 bytes with the link header, and the acknowledgements going back
// on the same loopback take about 1% more: about 4.73 MB/s (4.5 MiB/s) of
// file data.
const QString kRate = u"40mbit"_s;
constexpr double kGoodput = 40e6 / 8 * 1448 / 1514 * 0.99;
constexpr qint64 kFileSize = 52 << 20;
constexpr double kTolerance = 0.10;
// Readings before this are left out: the meter shows nothing for two seconds,
// and the first megabytes fill the socket buffers faster than the link drains
// them, which a smoothed rate still shows for a few seconds more.
constexpr qint64 kSettledMs = 5000;

const QString kServerAddress = u"127.0.0.1"_s;
const QString kClientAddress = u"127.0.0.2"_s;
constexpr int kPort = 5000;

// One look at a transfer window: when, its speed line, and its bar.
struct Reading {
    qint64 ms = 0;
    QString speed;
    qint64 done = 0;
    qint64 total = 0;
};

// The rate at the start of a speed line ("4.5 MB/s，剩餘 0:07"), in bytes
// per second; none when the line shows no rate.
std::optional<double> rateOf(const QString &speed)
{
    static const QRegularExpression rate(QStringLiteral(R"(^\s*(\d+(?:\.\d+)?)\s*(B|KB|MB|GB)/s)"));
    const QRegularExpressionMatch m = rate.match(speed);
    if (!m.hasMatch())
        return std::nullopt;
    const int shift = 10 * int(QStringList{u"B"_s, u"KB"_s, u"MB"_s, u"GB"_s}.indexOf(m.captured(2)));
    return m.captured(1).toDouble() * double(qint64(1) << shift);
}

// The time left in a speed line ("剩餘 0:07", "剩餘 1:02:03"), in seconds.
std::optional<int> secondsLeftOf(const QString &speed)
{
    static const QRegularExpression left(QStringLiteral(R"(剩餘\s*(?:(\d+):)?(\d+):(\d\d))"));
    const QRegularExpressionMatch m = left.match(speed);
    if (!m.hasMatch())
        return std::nullopt;
    return (m.captured(1).toInt() * 60 + m.captured(2).toInt()) * 60 + m.captured(3).toInt();
}

QString listed(const QList<Reading> &readings)
{
    QStringList lines;
    for (const Reading &r : readings)
        lines << QStringLiteral("%1 ms %2/%3 \"%4\"").arg(r.ms).arg(r.done).arg(r.total).arg(r.speed);
    return lines.join(u'\n');
}

} // namespace

class TestTwoCopiesRate : public QObject {
    Q_OBJECT

    // "DONE/TOTAL ..." of a window's state answer.
    static std::pair<qint64, qint64> progressOf(const QByteArray &state)
    {
        const QList<QByteArray> counts = state.split(' ').value(0).split('/');
        return {counts.value(0).toLongLong(), counts.value(1).toLongLong()};
    }

    static Reading look(PeerProcess &copy, const QByteArray &speedCommand, const QByteArray &stateCommand, qint64 ms)
    {
        Reading reading;
        reading.ms = ms;
        reading.speed = PeerProcess::dec(copy.call(speedCommand));
        std::tie(reading.done, reading.total) = progressOf(copy.call(stateCommand));
        return reading;
    }

    // The readings taken while bytes were still to come, once the meter has settled.
    static QList<Reading> settled(const QList<Reading> &readings)
    {
        QList<Reading> kept;
        for (const Reading &r : readings)
            if (r.ms >= kSettledMs && r.total > 0 && r.done < r.total)
                kept << r;
        return kept;
    }

    // The speed lines' median rate is the link's, or on a busy machine what
    // the whole file made of it (`floor`), and each time left is what the
    // bytes still to come need at the rate shown beside it (give or take the
    // second the line is refreshed in and the second it is rounded to).
    static void checkSpeedLines(const char *window, const QList<Reading> &all, double floor)
    {
        const QList<Reading> readings = settled(all);
        const QByteArray why = window + QByteArray(":\n") + listed(all).toUtf8();
        QList<double> rates;
        int timesLeft = 0;
        for (const Reading &r : readings) {
            const std::optional<double> rate = rateOf(r.speed);
            QVERIFY2(rate.has_value(), why.constData());
            rates << *rate;
            if (const std::optional<int> left = secondsLeftOf(r.speed)) {
                ++timesLeft;
                const double needed = double(r.total - r.done) / *rate;
                QVERIFY2(std::abs(*left - needed) <= 3, qPrintable(QStringLiteral("%1 s left shown at %2 ms, %3 s needed\n")
                                                                       .arg(*left).arg(r.ms).arg(needed, 0, 'f', 1)
                                                                   + QString::fromUtf8(why)));
            }
        }
        QVERIFY2(rates.size() >= 3, why.constData());
        QVERIFY2(timesLeft >= 2, why.constData());
        std::sort(rates.begin(), rates.end());
        const qsizetype half = rates.size() / 2;
        const double median = rates.size() % 2 ? rates[half] : (rates[half - 1] + rates[half]) / 2;
        qInfo("%s: median rate shown %.0f B/s, link %.0f B/s", window, median, kGoodput);
        QVERIFY2(median <= kGoodput * (1 + kTolerance) && median >= floor * (1 - kTolerance), why.constData());
    }

private slots:
    // The client sends a file over the shaped link; the sender's and the
    // receiver's speed lines are read once a second while it goes.
    void speedShownIsTheLinks()
    {
        ShapedLink link;
        if (const QString why = link.start(kRate); !why.isEmpty())
            QSKIP(qPrintable(why));
        const ShapedLink::Counts before = link.counts();
        QVERIFY(before.bytes >= 0);

        QTemporaryDir serverDir, clientDir;
        QVERIFY(serverDir.isValid() && clientDir.isValid());
        const QString name = u"影片.bin"_s;
        const QString path = QDir(clientDir.path()).filePath(name);
        const QByteArray hash = writeLargeFile(path, kFileSize);
        QVERIFY(!hash.isEmpty());

        // The namespace is the test's own: its addresses and the usual stream ports are free.
        const QStringList options{u"--no-announce"_s, u"--bind"_s};
        PeerProcess server(serverDir.path(), options + QStringList{kServerAddress}, link.launcher());
        PeerProcess client(clientDir.path(), options + QStringList{kClientAddress}, link.launcher());
        QVERIFY(server.started());
        QVERIFY(client.started());
        QVERIFY(linkCopies(server, client, kServerAddress, kPort));

        QCOMPARE(client.call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(client.call("send"), QByteArray("ok"));

        const QString done = u"Tamsi|檔案傳輸完畢！"_s;
        QStringList receiverBoxes;
        QList<Reading> sent, received;
        qint64 nextLook = 3000;
        while (!receiverBoxes.contains(done) && clock.elapsed() < 120000) {
            if (clock.elapsed() >= nextLook) {
                const qint64 ms = clock.elapsed();
                sent << look(client, "send-speed", "send-state", ms);
                received << look(server, "receive-speed", "receive-state", ms);
                nextLook += 1000;
            }
            const QList<QByteArray> words = server.call("boxes").split(' ');
            for (qsizetype i = 1; i < words.size(); ++i)
                receiverBoxes << PeerProcess::dec(words[i]);
            QTest::qWait(50);
        }
        const double seconds = double(clock.elapsed()) / 1000;
        QVERIFY2(receiverBoxes.contains(done), qPrintable(receiverBoxes.join(u'\n')));
        QVERIFY(boxesUntil(client, done).contains(done));
        QCOMPARE(QDir(serverDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
        QCOMPARE(hashOf(QDir(serverDir.path()).filePath(name)), hash);

        // The link is what it says: the file took about as long as the rate
        // needs for it (never less; more for linking up and for a busy
        // machine), every byte went through the bucket, and it held them back.
        const ShapedLink::Counts after = link.counts();
        const double goodput = double(kFileSize) / seconds;
        qInfo("%lld bytes in %.2f s: %.0f B/s over the link (%.0f expected); the bucket passed %lld bytes in "
              "%lld packets, held back %lld times",
              kFileSize, seconds, goodput, kGoodput, after.bytes - before.bytes, after.packets - before.packets,
              after.overlimits - before.overlimits);
        QVERIFY2(goodput <= kGoodput * 1.05 && goodput >= kGoodput * 0.6, qPrintable(QString::number(goodput)));
        QVERIFY(after.bytes - before.bytes > kFileSize);
        QVERIFY(after.overlimits > before.overlimits);

        const double floor = std::min(goodput, kGoodput);
        checkSpeedLines("sender", sent, floor);
        if (!QTest::currentTestFailed())
            checkSpeedLines("receiver", received, floor);
    }
};

QTEST_GUILESS_MAIN(TestTwoCopiesRate)
#include "test_twocopies_rate.moc"
