// SPDX-License-Identifier: GPL-3.0-or-later
// How a burst of chats or files becomes one desktop notice: the counts, the
// text cut to 200 characters, one notice a second, and the id of the notice
// shown, which comes back later than the next update may.

#include "platform/cp950.h"
#include "desktop/noticemerge.h"

#include <QTest>

class TestNoticeMerge : public QObject {
    Q_OBJECT

private slots:
    void cut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString zhong = QStringLiteral("中");
        QTest::newRow("short") << u"hello"_qs << u"hello"_qs;
        QTest::newRow("200 Chinese characters, whole") << zhong.repeated(200) << zhong.repeated(200);
        QTest::newRow("201 Chinese characters") << zhong.repeated(201) << zhong.repeated(199) + u"…"_qs;
        // Double-byte code page 950 text as it comes off the wire, with a
        // 0x5C trail byte ("許") that must not split.
        QTest::newRow("code page 950, 150 pairs")
            << cp950::toUnicode(QByteArray("\xB3\x5C\xA4\xE5").repeated(150))
            << u"許文"_qs.repeated(99) + u"許…"_qs;
        QTest::newRow("a character of two code units on the edge")
            << u"a"_qs.repeated(198) + u"😀😀"_qs << u"a"_qs.repeated(198) + u"…"_qs;
        QTest::newRow("a combining accent on the edge")
            << u"a"_qs.repeated(198) + u"e\u0301xyz"_qs << u"a"_qs.repeated(198) + u"…"_qs;
        QTest::newRow("markup stays text") << u"<b>&amp;</b>"_qs << u"<b>&amp;</b>"_qs;
    }
    void cut()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QString got = NoticeMerge::cut(text);
        QCOMPARE(got, expected);
        QVERIFY(got.size() <= NoticeMerge::kTextMax);
    }

    // Steps, one a line:
    //   chat TEXT | file NAME|FOLDER | back | answer ID | close ID
    //   take MS: SUMMARY|BODY|REPLACES   what take(MS) gives ("take MS: -" for nothing)
    //   due MS | folder PATH             dueAt() and liveFolder()
    void merge_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("the first at once, the rest of the second held and merged")
            << QStringList{u"chat one"_qs, u"due 0"_qs, u"take 0: 收到訊息|one|0"_qs, u"due -1"_qs, u"answer 7"_qs,
                           u"chat two"_qs, u"chat three"_qs, u"due 1000"_qs, u"take 500: -"_qs,
                           u"take 999: -"_qs, u"take 1000: 收到 3 則訊息|three|7"_qs, u"answer 7"_qs,
                           u"take 5000: -"_qs, u"due -1"_qs};
        QTest::newRow("the next waits for the id of the one before")
            << QStringList{u"chat a"_qs, u"take 0: 收到訊息|a|0"_qs, u"chat b"_qs, u"due -1"_qs,
                           u"take 3000: -"_qs, u"answer 9"_qs, u"due 1000"_qs, u"take 3000: 收到 2 則訊息|b|9"_qs};
        QTest::newRow("a late update after a quiet while goes at once")
            << QStringList{u"chat a"_qs, u"take 0: 收到訊息|a|0"_qs, u"answer 4"_qs,
                           u"chat b"_qs, u"take 60000: 收到 2 則訊息|b|4"_qs, u"answer 4"_qs,
                           u"chat c"_qs, u"take 60500: -"_qs, u"take 61000: 收到 3 則訊息|c|4"_qs};
        QTest::newRow("closed by the server: a new notice, counted afresh")
            << QStringList{u"chat a"_qs, u"chat b"_qs, u"take 0: 收到 2 則訊息|b|0"_qs, u"answer 5"_qs,
                           u"close 99"_qs, u"chat c"_qs, u"take 1000: 收到 3 則訊息|c|5"_qs, u"answer 5"_qs,
                           u"close 5"_qs, u"chat d"_qs, u"take 2000: 收到訊息|d|0"_qs};
        QTest::newRow("closed while its replacement is on its way")
            << QStringList{u"chat a"_qs, u"take 0: 收到訊息|a|0"_qs, u"answer 5"_qs, u"chat b"_qs,
                           u"take 1000: 收到 2 則訊息|b|5"_qs, u"close 5"_qs, u"answer 6"_qs, u"chat c"_qs,
                           u"take 2000: 收到訊息|c|6"_qs};
        QTest::newRow("the user back: counted afresh, the notice still replaced")
            << QStringList{u"chat a"_qs, u"chat b"_qs, u"take 0: 收到 2 則訊息|b|0"_qs, u"answer 5"_qs, u"back"_qs,
                           u"chat c"_qs, u"take 1000: 收到訊息|c|5"_qs};
        QTest::newRow("a failed call: the next is a new notice, nothing lost")
            << QStringList{u"chat a"_qs, u"take 0: 收到訊息|a|0"_qs, u"answer 0"_qs, u"due -1"_qs,
                           u"chat b"_qs, u"take 999: -"_qs, u"take 1000: 收到 2 則訊息|b|0"_qs};
        QTest::newRow("line breaks as one, control characters dropped")
            << QStringList{u"chat a\r\nb\rc\nd\te\u0001\u0000f"_qs, u"take 0: 收到訊息|a\nb\nc\nd\tef|0"_qs};
        QTest::newRow("a line of 60,000 characters")
            << QStringList{u"chat "_qs + u"\r\n許"_qs.repeated(30000), u"take 0: 收到訊息|\n"_qs + u"許\n"_qs.repeated(99) + u"…|0"_qs};
        QTest::newRow("files: the last name, the last folder")
            << QStringList{u"file x.txt|/home/u/in"_qs, u"take 0: 收到檔案 x.txt|存放於 /home/u/in|0"_qs,
                           u"answer 3"_qs, u"folder /home/u/in"_qs, u"file y.txt|/home/u/in"_qs,
                           u"file z (2).txt|/tmp/other"_qs, u"folder /home/u/in"_qs,
                           u"take 1000: 收到 3 個檔案|最後一個：z (2).txt\n存放於 /tmp/other|3"_qs,
                           u"folder /home/u/in"_qs, u"answer 3"_qs, u"folder /tmp/other"_qs};
        QTest::newRow("files: a long name and folder cut")
            << QStringList{u"file "_qs + u"名"_qs.repeated(300) + u"|/"_qs + u"d"_qs.repeated(300),
                           u"take 0: 收到檔案 "_qs + u"名"_qs.repeated(194) + u"…|存放於 /"_qs + u"d"_qs.repeated(194)
                               + u"…|0"_qs};
    }
    void merge()
    {
        QFETCH(QStringList, steps);
        NoticeMerge merge;
        for (const QString &step : steps) {
            const QString op = step.section(u' ', 0, 0);
            const QString arg = step.section(u' ', 1);
            if (op == u"chat") {
                merge.addChat(arg);
            } else if (op == u"file") {
                merge.addFile(arg.section(u'|', 0, 0), arg.section(u'|', 1));
            } else if (op == u"back") {
                merge.userBack();
            } else if (op == u"answer") {
                merge.answered(arg.toUInt());
            } else if (op == u"close") {
                merge.closed(arg.toUInt());
            } else if (op == u"due") {
                QCOMPARE(merge.dueAt(), arg.toLongLong());
            } else if (op == u"folder") {
                QCOMPARE(merge.liveFolder(), arg);
            } else if (op == u"take") {
                const qint64 at = arg.section(u':', 0, 0).toLongLong();
                const QString expected = arg.section(u": "_qs, 1);
                const std::optional<NoticeMerge::Notice> notice = merge.take(at);
                const QString got = notice ? QStringList{notice->summary, notice->body, QString::number(notice->replaces)}.join(u'|')
                                           : u"-"_qs;
                QVERIFY2(got == expected, qPrintable(u"%1 gave %2"_qs.arg(step, got)));
                if (notice) {
                    QVERIFY(notice->summary.size() <= NoticeMerge::kTextMax);
                    QVERIFY(notice->body.size() <= NoticeMerge::kTextMax);
                }
            } else {
                QFAIL(qPrintable(step));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestNoticeMerge)
#include "test_noticemerge.moc"
