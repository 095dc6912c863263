// SPDX-License-Identifier: GPL-3.0-or-later
// How a burst of chats or files becomes one desktop notice: the counts, the
// text cut to 200 characters, one notice a second, and the id of the notice
// shown, which comes back later than the next update may.

#include "platform/cp950.h"
#include "desktop/noticemerge.h"

#include <QTest>

using namespace Qt::StringLiterals;

// The cases hand the merger its times and server answers as data, so a second or a minute passes
// without waiting and no notification server is needed.
class TestNoticeMerge : public QObject {
    Q_OBJECT

private slots:
    // Lengths count UTF-16 code units, and the ellipsis takes one of the 200. An overlong text so
    // keeps 199 units at most, fewer if the cut would fall inside a character.
    void cut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString zhong = QStringLiteral("中");
        QTest::newRow("short") << u"hello"_s << u"hello"_s;
        QTest::newRow("200 Chinese characters, whole") << zhong.repeated(200) << zhong.repeated(200);
        // One too many costs two: 199 characters stay and the ellipsis makes 200.
        QTest::newRow("201 Chinese characters") << zhong.repeated(201) << zhong.repeated(199) + u"…"_s;
        // Double-byte code page 950 text as it comes off the wire, with a
        // 0x5C trail byte ("許") that must not split.
        QTest::newRow("code page 950, 150 pairs")
            << cp950::toUnicode(QByteArray("\xB3\x5C\xA4\xE5").repeated(150))
            << u"許文"_s.repeated(99) + u"許…"_s;
        // 198 letters and two surrogate pairs are 202 units. Keeping 199 would leave half a pair,
        // so the cut steps back to 198 and the result is 199 long.
        QTest::newRow("a character of two code units on the edge")
            << u"a"_s.repeated(198) + u"😀😀"_s << u"a"_s.repeated(198) + u"…"_s;
        // Unit 199 is the "e" and its accent comes next. Cutting between them would show a bare
        // "e", so both go.
        QTest::newRow("a combining accent on the edge")
            << u"a"_s.repeated(198) + u"e\u0301xyz"_s << u"a"_s.repeated(198) + u"…"_s;
        // Escaping is not done by cut(): the text comes back as it went in.
        QTest::newRow("markup stays text") << u"<b>&amp;</b>"_s << u"<b>&amp;</b>"_s;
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
        // The count of 3 includes the chat already shown, since the new notice replaces that one,
        // id 7. At 999 ms the second is not yet over.
        QTest::newRow("the first at once, the rest of the second held and merged")
            << QStringList{u"chat one"_s, u"due 0"_s, u"take 0: 收到訊息|one|0"_s, u"due -1"_s, u"answer 7"_s,
                           u"chat two"_s, u"chat three"_s, u"due 1000"_s, u"take 500: -"_s,
                           u"take 999: -"_s, u"take 1000: 收到 3 則訊息|three|7"_s, u"answer 7"_s,
                           u"take 5000: -"_s, u"due -1"_s};
        // Without the id there is nothing to replace, so even 3000 ms gives no notice. Once it
        // comes, the due time is 1000, a second after the take and not after the answer.
        QTest::newRow("the next waits for the id of the one before")
            << QStringList{u"chat a"_s, u"take 0: 收到訊息|a|0"_s, u"chat b"_s, u"due -1"_s,
                           u"take 3000: -"_s, u"answer 9"_s, u"due 1000"_s, u"take 3000: 收到 2 則訊息|b|9"_s};
        // The second runs from the take at 60000, not from when the notice fell due, so the third
        // chat waits until 61000.
        QTest::newRow("a late update after a quiet while goes at once")
            << QStringList{u"chat a"_s, u"take 0: 收到訊息|a|0"_s, u"answer 4"_s,
                           u"chat b"_s, u"take 60000: 收到 2 則訊息|b|4"_s, u"answer 4"_s,
                           u"chat c"_s, u"take 60500: -"_s, u"take 61000: 收到 3 則訊息|c|4"_s};
        // Closing id 99, which is not the notice shown, changes nothing. Closing 5 drops both the
        // count and the id to replace.
        QTest::newRow("closed by the server: a new notice, counted afresh")
            << QStringList{u"chat a"_s, u"chat b"_s, u"take 0: 收到 2 則訊息|b|0"_s, u"answer 5"_s,
                           u"close 99"_s, u"chat c"_s, u"take 1000: 收到 3 則訊息|c|5"_s, u"answer 5"_s,
                           u"close 5"_s, u"chat d"_s, u"take 2000: 收到訊息|d|0"_s};
        // The close of 5 arrives before the answer 6. It restarts the count, yet 6 is still taken
        // as the notice to replace.
        QTest::newRow("closed while its replacement is on its way")
            << QStringList{u"chat a"_s, u"take 0: 收到訊息|a|0"_s, u"answer 5"_s, u"chat b"_s,
                           u"take 1000: 收到 2 則訊息|b|5"_s, u"close 5"_s, u"answer 6"_s, u"chat c"_s,
                           u"take 2000: 收到訊息|c|6"_s};
        QTest::newRow("the user back: counted afresh, the notice still replaced")
            << QStringList{u"chat a"_s, u"chat b"_s, u"take 0: 收到 2 則訊息|b|0"_s, u"answer 5"_s, u"back"_s,
                           u"chat c"_s, u"take 1000: 收到訊息|c|5"_s};
        // Id 0 stands for the failure. Chat "a" stays in the count but is not due again by itself,
        // and the second between calls still holds.
        QTest::newRow("a failed call: the next is a new notice, nothing lost")
            << QStringList{u"chat a"_s, u"take 0: 收到訊息|a|0"_s, u"answer 0"_s, u"due -1"_s,
                           u"chat b"_s, u"take 999: -"_s, u"take 1000: 收到 2 則訊息|b|0"_s};
        QTest::newRow("line breaks as one, control characters dropped")
            << QStringList{u"chat a\r\nb\rc\nd\te\u0001\u0000f"_s, u"take 0: 收到訊息|a\nb\nc\nd\tef|0"_s};
        // The cut comes after the line breaks are joined: one break, 99 pairs and the ellipsis
        // make 200.
        QTest::newRow("a line of 60,000 characters")
            << QStringList{u"chat "_s + u"\r\n許"_s.repeated(30000), u"take 0: 收到訊息|\n"_s + u"許\n"_s.repeated(99) + u"…|0"_s};
        // The live folder follows the notice on screen: /tmp/other counts only once its notice is
        // answered, not when the file is added or the notice taken.
        QTest::newRow("files: the last name, the last folder")
            << QStringList{u"file x.txt|/home/u/in"_s, u"take 0: 收到檔案 x.txt|存放於 /home/u/in|0"_s,
                           u"answer 3"_s, u"folder /home/u/in"_s, u"file y.txt|/home/u/in"_s,
                           u"file z (2).txt|/tmp/other"_s, u"folder /home/u/in"_s,
                           u"take 1000: 收到 3 個檔案|最後一個：z (2).txt\n存放於 /tmp/other|3"_s,
                           u"folder /home/u/in"_s, u"answer 3"_s, u"folder /tmp/other"_s};
        // The fixed words count too: five units before the name, 194 of it and the ellipsis make
        // 200. The body adds up the same way, its slash included.
        QTest::newRow("files: a long name and folder cut")
            << QStringList{u"file "_s + u"名"_s.repeated(300) + u"|/"_s + u"d"_s.repeated(300),
                           u"take 0: 收到檔案 "_s + u"名"_s.repeated(194) + u"…|存放於 /"_s + u"d"_s.repeated(194)
                               + u"…|0"_s};
    }
    void merge()
    {
        QFETCH(QStringList, steps);
        NoticeMerge merge;
        for (const QString &step : steps) {
            const QString op = step.section(u' ', 0, 0);
            // All after the first space, so a text or file name may hold spaces itself.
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
                const QString expected = arg.section(u": "_s, 1);
                const std::optional<NoticeMerge::Notice> notice = merge.take(at);
                const QString got = notice ? QStringList{notice->summary, notice->body, QString::number(notice->replaces)}.join(u'|')
                                           : u"-"_s;
                // The message names the step, as one row may take several notices.
                QVERIFY2(got == expected, qPrintable(u"%1 gave %2"_s.arg(step, got)));
                if (notice) {
                    QVERIFY(notice->summary.size() <= NoticeMerge::kTextMax);
                    QVERIFY(notice->body.size() <= NoticeMerge::kTextMax);
                }
            } else {
                // A mistyped step fails the row instead of being passed over.
                QFAIL(qPrintable(step));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestNoticeMerge)
#include "test_noticemerge.moc"
