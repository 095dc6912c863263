// SPDX-License-Identifier: GPL-3.0-or-later
// The rate meter: series of progress samples and the texts they show.
#include "transfer/transferrate.h"

#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 MiB = 1024 * 1024;

struct Sample {
    qint64 ms = 0;
    qint64 done = 0;
    qint64 total = 0;
};

struct Check {
    qint64 ms = 0;
    QString text;
};

// Progress as a sender or a receiver sees it: pieces at a pace, pauses.
struct Series {
    qint64 total = 0;
    qint64 ms = 0;
    qint64 done = 0;
    QList<Sample> samples;

    explicit Series(qint64 all) : total(all) {}
    // `ms` at `bytesPerSecond`, told every `stepMs` (a burst each when long).
    Series &flow(qint64 forMs, double bytesPerSecond, qint64 stepMs = 100)
    {
        for (qint64 at = stepMs; at <= forMs; at += stepMs)
            samples.append({ms + at, done + qint64(bytesPerSecond * double(at) / 1000.0), total});
        done += qint64(bytesPerSecond * double(forMs) / 1000.0);
        ms += forMs;
        return *this;
    }
    Series &pause(qint64 forMs)
    {
        ms += forMs;
        return *this;
    }
    Series &raw(qint64 at, qint64 bytes, qint64 of)
    {
        samples.append({at, bytes, of});
        return *this;
    }
};

} // namespace

Q_DECLARE_METATYPE(QList<Sample>)
Q_DECLARE_METATYPE(QList<Check>)

class TestTransferRate : public QObject {
    Q_OBJECT

private slots:
    // The line while under way, at whole seconds; as the windows do, the
    // meter is also told the latest figures once a second.
    void underWay_data()
    {
        QTest::addColumn<QList<Sample>>("samples");
        QTest::addColumn<QList<Check>>("checks");

        QTest::newRow("steady, nothing in the first two seconds")
            << Series(10 * MiB).flow(10000, MiB).samples
            << QList<Check>{{0, {}}, {1000, {}}, {1999, {}}, {2000, u"1.0 MB/s，剩餘 0:08"_s},
                            {5000, u"1.0 MB/s，剩餘 0:05"_s}, {9000, u"1.0 MB/s，剩餘 0:01"_s}};
        QTest::newRow("slow, in bytes")
            << Series(5000).flow(10000, 300).samples
            << QList<Check>{{3000, u"300 B/s，剩餘 0:14"_s}, {8000, u"300 B/s，剩餘 0:09"_s}};
        QTest::newRow("an hour and more left")
            << Series(4000 * MiB).flow(3000, MiB).samples
            << QList<Check>{{2000, u"1.0 MB/s，剩餘 1:06:38"_s}, {3000, u"1.0 MB/s，剩餘 1:06:37"_s}};
        // Rate from the pieces around the window; a stall counts once past
        // the grace, and the time left is given up past the stall limit.
        QTest::newRow("stalled, then resumed")
            << Series(100 * MiB).flow(4000, MiB).pause(8000).flow(6000, MiB).samples
            << QList<Check>{{4000, u"1.0 MB/s，剩餘 1:36"_s},
                            {5000, u"1.0 MB/s，剩餘 1:36"_s},
                            {6000, u"819.2 KB/s，剩餘 2:00"_s},
                            {7000, u"614.4 KB/s，剩餘時間不明"_s},
                            {9000, u"204.8 KB/s，剩餘時間不明"_s},
                            {12000, u"0 B/s，剩餘時間不明"_s},
                            {13000, u"204.8 KB/s，剩餘 7:55"_s},
                            {15000, u"614.4 KB/s，剩餘 2:35"_s},
                            {17000, u"1.0 MB/s，剩餘 1:31"_s}};
        // Pieces every 700 ms, or unevenly: the rate is that of the flow.
        QList<Check> bursts;
        for (qint64 s = 2; s <= 9; ++s)
            bursts.append({s * 1000, u"1.0 MB/s，剩餘 0:%1"_s.arg(20 - (s * 1000 / 700 * 700) / 1000, 2, 10, QChar(u'0'))});
        QTest::newRow("bursts") << Series(20 * MiB).flow(10000, MiB, 700).samples << bursts;
        Series uneven(20 * MiB);
        for (int i = 0; i < 10; ++i)
            uneven.flow(300, MiB, 300).flow(900, MiB, 900);
        QList<Check> unevenChecks;
        for (qint64 s = 3; s <= 11; ++s)
            unevenChecks.append({s * 1000, u"1.0 MB/s"_s});
        QTest::newRow("uneven bursts") << uneven.samples << unevenChecks;
        // A batch: the counts are the whole batch's, with a pause between files.
        QTest::newRow("batch")
            << Series(12 * MiB).flow(2000, 2 * MiB).pause(500).flow(4000, 2 * MiB).samples
            << QList<Check>{{2000, u"2.0 MB/s，剩餘 0:04"_s}, {6000, u"1.8 MB/s，剩餘 0:01"_s}};
        QTest::newRow("speed change followed within the window")
            << Series(100 * MiB).flow(6000, MiB).flow(6000, 4 * MiB).samples
            << QList<Check>{{6000, u"1.0 MB/s，剩餘 1:34"_s}, {8000, u"2.2 MB/s，剩餘 0:40"_s},
                            {11000, u"4.0 MB/s，剩餘 0:19"_s}};
        QTest::newRow("speed drop followed within the window")
            << Series(100 * MiB).flow(6000, 4 * MiB).flow(6000, MiB).samples
            << QList<Check>{{6000, u"4.0 MB/s，剩餘 0:19"_s}, {11000, u"1.0 MB/s，剩餘 1:11"_s}};
        // Figures from the peer that go back move nothing.
        QTest::newRow("counts that go back")
            << Series(10 * MiB).flow(2000, MiB).raw(2050, 5, 10 * MiB).raw(2060, MiB, 10).raw(2070, -7, -7).flow(1000, MiB).samples
            << QList<Check>{{2000, u"1.0 MB/s，剩餘 0:08"_s}, {3000, u"1.0 MB/s，剩餘 0:07"_s}};
        const qint64 huge = std::numeric_limits<qint64>::max();
        QTest::newRow("huge total")
            << Series(huge).flow(3000, 1000.0 * MiB).samples
            << QList<Check>{{3000, u"1000.0 MB/s，剩餘時間不明"_s}};
    }

    void underWay()
    {
        QFETCH(QList<Sample>, samples);
        QFETCH(QList<Check>, checks);
        TransferRate rate;
        rate.start(0);
        qsizetype next = 0;
        Sample latest;
        qint64 tick = 1000;
        for (const Check &check : std::as_const(checks)) {
            // Pieces and the once-a-second ticks up to the check, in order.
            for (;;) {
                const bool piece = next < samples.size() && samples[next].ms <= check.ms;
                if (piece && samples[next].ms <= tick) {
                    latest = samples[next++];
                    rate.sample(latest.ms, latest.done, latest.total);
                } else if (tick <= check.ms) {
                    rate.sample(tick, latest.done, latest.total);
                    tick += 1000;
                } else if (piece) {
                    latest = samples[next++];
                    rate.sample(latest.ms, latest.done, latest.total);
                } else {
                    break;
                }
            }
            const QString shown = rate.text(check.ms);
            if (check.text.endsWith(u"/s"))
                QVERIFY2(shown.startsWith(check.text + u'，'), qPrintable(u"at %1 ms: %2"_s.arg(check.ms).arg(shown)));
            else
                QCOMPARE(shown, check.text);
        }
    }

    // The line and the box at the end: size, time taken, mean rate.
    void completion_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        const qint64 huge = std::numeric_limits<qint64>::max();
        QTest::newRow("empty, at once") << qint64(0) << qint64(0) << u"0 B，不到 1 秒，平均 0 B/s"_s;
        QTest::newRow("bytes under a second") << qint64(512) << qint64(500) << u"512 B，不到 1 秒，平均 1.0 KB/s"_s;
        QTest::newRow("just under a KB") << qint64(1023) << qint64(999) << u"1023 B，不到 1 秒，平均 1.0 KB/s"_s;
        QTest::newRow("KB, a second") << qint64(1536) << qint64(1000) << u"1.5 KB，1 秒，平均 1.5 KB/s"_s;
        QTest::newRow("rounds up to the next unit") << qint64(MiB - 1) << qint64(1499) << u"1.0 MB，1 秒，平均 683.1 KB/s"_s;
        QTest::newRow("MB, seconds") << 12 * MiB << qint64(8000) << u"12.0 MB，8 秒，平均 1.5 MB/s"_s;
        QTest::newRow("GB, minutes and seconds") << 1536 * MiB << qint64(128000) << u"1.5 GB，2 分 8 秒，平均 12.0 MB/s"_s;
        QTest::newRow("whole minutes") << 60 * MiB << qint64(120000) << u"60.0 MB，2 分，平均 512.0 KB/s"_s;
        QTest::newRow("rounds to a minute") << 60 * MiB << qint64(59500) << u"60.0 MB，1 分，平均 1.0 MB/s"_s;
        QTest::newRow("hours and minutes") << 3720 * MiB << qint64(3720000) << u"3.6 GB，1 小時 2 分，平均 1.0 MB/s"_s;
        QTest::newRow("whole hour") << 3600 * MiB << qint64(3599600) << u"3.5 GB，1 小時，平均 1.0 MB/s"_s;
        QTest::newRow("huge size at once") << huge << qint64(1) << u"8589934592.0 GB，不到 1 秒，平均 8589934592000.0 GB/s"_s;
        QTest::newRow("huge time") << huge << huge << u"8589934592.0 GB，2562047788015 小時 13 分，平均 1000 B/s"_s;
    }

    void completion()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(TransferRate::completionText(bytes, ms), text);
        // The meter's own: what it saw done from its start to the moment asked.
        const qint64 huge = std::numeric_limits<qint64>::max();
        if (bytes > huge - 7 || ms > huge - 1000)
            return;
        TransferRate rate;
        rate.start(1000, 7);
        rate.sample(1000 + ms / 2, 7 + bytes / 2, 7 + bytes);
        rate.sample(1000 + ms, 7 + bytes, 7 + bytes);
        QCOMPARE(rate.completion(1000 + ms), text);
    }
};

QTEST_GUILESS_MAIN(TestTransferRate)
#include "test_transferrate.moc"
