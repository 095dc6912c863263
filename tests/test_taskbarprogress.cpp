// SPDX-License-Identifier: GPL-3.0-or-later
// What the task-bar entry shows of the send and the receive under way, and
// when a change goes out: the fraction of both, shown while either is under
// way and cleared once both have ended; moves at most every 200 ms and only
// by 1% or more, while full, cleared and urgent are never lost; urgent only
// for a user who is away, until the user is back.
//
// Each case is a script run against one TaskbarProgress as the launcher
// entry drives it: after every step whatever is due now goes out. A step is
// "MS WHAT [ARGUMENTS] > DUE", DUE being the wait before the state is to go
// out ("-" for nothing to tell), or "MS shown PROGRESS VISIBLE URGENT" to
// check what the dock was last told.
//   begin s|r     end s|r     move s|r DONE TOTAL
//   fail s|r away|here     attention     back     tick     expire

#include "desktop/taskbarprogress.h"

#include <QTest>

using namespace Qt::StringLiterals;

using Side = TaskbarProgress::Side;

class TestTaskbarProgress : public QObject {
    Q_OBJECT

    static Side side(const QString &word) { return word == u"s" ? Side::Send : Side::Receive; }
    static QStringList lines(std::initializer_list<const char *> steps)
    {
        QStringList out;
        for (const char *step : steps)
            out << QString::fromLatin1(step);
        return out;
    }

private slots:
    void script_data()
    {
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("one send: rises, then cleared")
            << lines({"0 begin s > -",         "0 shown 0 0 0",     "0 move s 0 1000 > 0", "0 shown 0 1 0",
                      "300 move s 500 1000 > 0", "300 shown 0.5 1 0",
                      "600 move s 1000 1000 > 0", "600 shown 1 1 0", "700 end s > 0", "700 shown 0 0 0"});
        QTest::newRow("send and receive together: the bytes of both")
            << lines({"0 begin s > -",        "0 begin r > -",           "0 move s 100 400 > 0",
                      "0 shown 0.25 1 0",     "300 move r 500 600 > 0",  "300 shown 0.6 1 0",
                      // The send ends: only the receive is left to show.
                      "600 end s > 0",        "600 shown 0.833333 1 0",  "900 end r > 0", "900 shown 0 0 0"});
        QTest::newRow("a batch's fraction as the sender counts it, across files")
            << lines({"0 begin s > -", "0 move s 0 3000 > 0", "300 move s 1000 3000 > 0",
                      // The next file of the batch begins: the bar goes on where it was.
                      "300 begin s > -", "300 shown 0.333333 1 0", "600 move s 2000 3000 > 0",
                      "600 shown 0.666667 1 0"});
        QTest::newRow("the peer's counts beyond reason are kept in bounds")
            << lines({"0 begin r > -", "0 move r 900 -5 > 0", "0 shown 0 1 0", "300 move r -40 100 > -",
                      "300 shown 0 1 0", "600 move r 7000 100 > 0", "600 shown 1 1 0"});
        QTest::newRow("progress of no transfer, or after its end, shows nothing")
            << lines({"0 move r 50 100 > -",  "0 shown 0 0 0",      "0 begin r > -",   "0 move r 50 100 > 0",
                      "10 end r > 0",         "300 move r 80 100 > -", "300 shown 0 0 0",
                      // The next offer counts again.
                      "400 begin r > -",       "400 move r 10 100 > 0", "400 shown 0.1 1 0"});
        QTest::newRow("offered but no progress yet: nothing to show")
            << lines({"0 begin r > -", "0 shown 0 0 0", "500 end r > -", "500 shown 0 0 0"});

        QTest::newRow("moves within 200 ms wait for the rest of it")
            << lines({"0 begin s > -",           "1000 move s 10 100 > 0", "1050 move s 20 100 > 150",
                      "1050 shown 0.1 1 0",      "1120 move s 30 100 > 80", "1200 tick > 0",
                      "1200 shown 0.3 1 0",      "1250 move s 40 100 > 150"});
        QTest::newRow("moves under 1% are not told, however long it stands")
            << lines({"0 begin s > -",           "0 move s 1000 10000 > 0",
                      "5000 move s 1099 10000 > -", "9000 tick > -",
                      "9000 shown 0.1 1 0",      "9100 move s 1100 10000 > 0", "9100 shown 0.11 1 0",
                      // Back by 1% counts as well.
                      "9400 move s 1000 10000 > 0"});
        QTest::newRow("full goes out though under 1% from the last told")
            << lines({"0 begin s > -", "0 move s 9995 10000 > 0", "100 move s 10000 10000 > 100",
                      "200 tick > 0",  "200 shown 1 1 0"});
        QTest::newRow("cleared at once, even right after a move")
            << lines({"0 begin s > -", "0 move s 1 2 > 0", "10 end s > 0", "10 shown 0 0 0"});
        QTest::newRow("a move held back and then cleared: only the clearing")
            << lines({"0 begin s > -", "0 move s 1 4 > 0",  "50 move s 3 4 > 150", "60 end s > 0",
                      "200 tick > -",  "200 shown 0 0 0"});
        QTest::newRow("shown again after clearing waits out the interval")
            << lines({"0 begin s > -", "0 move s 1 4 > 0", "10 end s > 0", "20 begin r > -",
                      "20 move r 1 2 > 190", "210 tick > 0", "210 shown 0.5 1 0"});

        QTest::newRow("a failure while away is urgent until the user is back")
            << lines({"0 begin s > -",  "0 move s 1 4 > 0", "50 fail s away > 0",
                      "50 shown 0 0 1", "9000 back > 0", "9000 shown 0 0 0"});
        QTest::newRow("a failure while at work is not urgent")
            << lines({"0 begin r > -", "0 move r 1 4 > 0", "50 fail r here > 0",
                      "50 shown 0 0 0"});
        QTest::newRow("only the first word of a failure counts")
            << lines({"0 begin r > -", "0 move r 1 4 > 0", "50 fail r here > 0", "60 fail r away > -",
                      "60 shown 0 0 0", "70 begin s > -", "70 fail s away > 0", "70 shown 0 0 1"});
        QTest::newRow("a failure before any progress is urgent too")
            << lines({"0 begin r > -", "10 fail r away > 0", "10 shown 0 0 1"});
        QTest::newRow("a failure of no transfer is no news")
            << lines({"0 fail s away > -", "0 begin r > -", "0 move r 1 2 > 0", "10 fail s away > -",
                      "10 shown 0.5 1 0"});
        QTest::newRow("urgent goes out at once, within the interval of a move")
            << lines({"0 begin r > -", "0 move r 1 4 > 0", "5 begin s > -", "10 fail s away > 0",
                      "10 shown 0.25 1 1", "20 move r 3 4 > 190", "300 back > 0", "300 shown 0.75 1 0"});
        QTest::newRow("attention, wherever the user is, until back")
            << lines({"0 attention > 0", "0 shown 0 0 1", "10 attention > -", "20 back > 0",
                      "20 shown 0 0 0", "30 back > -"});

        QTest::newRow("a receive quiet for a minute is gone")
            << lines({"0 begin s > -",         "0 begin r > -",          "0 move s 1 4 > 0",
                      "0 move r 3 4 > 200",    "30000 tick > 0",         "30000 shown 0.5 1 0",
                      "59999 expire > -",
                      "60000 expire > 0",      "60000 shown 0.25 1 0",  // the send's 1 of 4 alone
                      "70000 move r 2 4 > -",  "200000 expire > -",      "200000 shown 0.25 1 0"});
        QTest::newRow("each move of the receive starts the minute again")
            << lines({"0 begin r > -", "0 move r 1 4 > 0", "50000 move r 2 4 > 0", "100000 expire > -",
                      "110000 expire > 0", "110000 shown 0 0 0"});
    }

    void script()
    {
        QFETCH(QStringList, steps);
        TaskbarProgress p;
        for (const QString &step : steps) {
            const QStringList parts = step.split(u" > "_s);
            const QStringList w = parts.first().split(u' ');
            const qint64 at = w[0].toLongLong();
            const QString what = w[1];
            if (what == u"shown") {
                const TaskbarProgress::Shown s = p.shown();
                QVERIFY2(qAbs(s.progress - w[2].toDouble()) < 1e-6, qPrintable(step + u" got "_s + QString::number(s.progress)));
                QVERIFY2(s.visible == (w[3] == u"1"), qPrintable(step));
                QVERIFY2(s.urgent == (w[4] == u"1"), qPrintable(step));
                QVERIFY2(s.visible || s.progress == 0, qPrintable(step));
                continue;
            }
            if (what == u"begin")
                p.begin(side(w[2]));
            else if (what == u"end")
                p.ended(side(w[2]));
            else if (what == u"move")
                p.moved(side(w[2]), w[3].toLongLong(), w[4].toLongLong(), at);
            else if (what == u"fail")
                p.failed(side(w[2]), w[3] == u"away");
            else if (what == u"attention")
                p.attention();
            else if (what == u"back")
                p.userBack();
            else if (what == u"expire")
                p.expire(at);
            else
                QVERIFY2(what == u"tick", qPrintable(step));
            const qint64 due = p.dueIn(at);
            const QString expected = parts.value(1);
            QVERIFY2(!expected.isEmpty(), qPrintable(step));
            QVERIFY2(due == (expected == u"-" ? -1 : expected.toLongLong()),
                     qPrintable(step + u" got "_s + QString::number(due)));
            if (due == 0)
                p.told(at);
        }
    }

    // The send never expires; an idle receive has nothing to expire.
    void expiresAt()
    {
        TaskbarProgress p;
        p.begin(Side::Send);
        p.moved(Side::Send, 1, 2, 0);
        p.begin(Side::Receive);
        QCOMPARE(p.expiresAt(), qint64(-1));
        QVERIFY(!p.expire(10'000'000));
        QVERIFY(p.underWay(Side::Send) && p.underWay(Side::Receive));
        p.moved(Side::Receive, 1, 2, 500);
        QCOMPARE(p.expiresAt(), 500 + TaskbarProgress::kQuietLimitMs);
        QCOMPARE(p.expiresAt(1000), qint64(1500));
        QVERIFY(p.expire(1500, 1000));
        QVERIFY(!p.underWay(Side::Receive));
        QVERIFY(p.underWay(Side::Send));
        QCOMPARE(p.expiresAt(), qint64(-1));
    }
};

QTEST_APPLESS_MAIN(TestTaskbarProgress)
#include "test_taskbarprogress.moc"
