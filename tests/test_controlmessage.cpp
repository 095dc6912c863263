// SPDX-License-Identifier: GPL-3.0-or-later
// What a read on the control connection means: the command, its payload,
// the cut file name, the parsed progress and its status text.

#include "link/controlmessage.h"
#include "platform/cp950.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

using ControlMessage::Command;

// The test tables store their values by meta type, so a Command column needs this declaration. It
// must stand outside any namespace.
Q_DECLARE_METATYPE(Command)

class TestControlMessage : public QObject {
    Q_OBJECT

private slots:
    void classify_data()
    {
        // A command word is "CommandRequest" and two digits, 16 bytes, and the payload is what
        // follows: "CommandRequest011 / 2" is word 01 with "1 / 2". Whatever doesn't start with a
        // known word is chat, and its payload is the read as a whole, with nothing cut off.
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<Command>("command");
        QTest::addColumn<QByteArray>("payload");

        QTest::newRow("offer") << QByteArray("CommandRequest00a.txt") << Command::Offer << QByteArray("a.txt");
        QTest::newRow("progress") << QByteArray("CommandRequest011 / 2") << Command::Progress << QByteArray("1 / 2");
        QTest::newRow("abort") << QByteArray("CommandRequest02\xB6\xC7") << Command::Abort << QByteArray("\xB6\xC7");
        QTest::newRow("camera started") << QByteArray("CommandRequest03") << Command::CameraStarted << QByteArray();
        QTest::newRow("watch camera") << QByteArray("CommandRequest04") << Command::WatchCamera << QByteArray();
        QTest::newRow("stop camera, extra") << QByteArray("CommandRequest05xyz") << Command::StopCamera << QByteArray("xyz");
        // The form is right but 06 is no known number, so the read passes as chat with its word
        // kept.
        QTest::newRow("no such command") << QByteArray("CommandRequest06") << Command::Chat << QByteArray("CommandRequest06");
        QTest::newRow("other case") << QByteArray("commandrequest04") << Command::Chat << QByteArray("commandrequest04");
        QTest::newRow("15 bytes") << QByteArray("CommandRequest0") << Command::Chat << QByteArray("CommandRequest0");
        QTest::newRow("empty read") << QByteArray() << Command::Chat << QByteArray();
        QTest::newRow("chat") << QByteArray("hello") << Command::Chat << QByteArray("hello");
        QTest::newRow("word later in text") << QByteArray("xCommandRequest04") << Command::Chat << QByteArray("xCommandRequest04");
        // Two messages in one read are one: the first word decides, the rest is its payload.
        QTest::newRow("merged commands") << QByteArray("CommandRequest04CommandRequest05") << Command::WatchCamera << QByteArray("CommandRequest05");
        // The word counts at the start of a read alone. Commands behind chat are found by
        // splitAtCommandWords(), which cuts a read before it is classified.
        QTest::newRow("merged chat, command") << QByteArray("hiCommandRequest04") << Command::Chat << QByteArray("hiCommandRequest04");
        // A message split over two reads is two: the second piece stands alone.
        QTest::newRow("split, first piece") << QByteArray("CommandReq") << Command::Chat << QByteArray("CommandReq");
        QTest::newRow("split, second piece") << QByteArray("uest00a.txt") << Command::Chat << QByteArray("uest00a.txt");
    }

    void classify()
    {
        QFETCH(QByteArray, read);
        QFETCH(Command, command);
        QFETCH(QByteArray, payload);
        const ControlMessage::Message message = ControlMessage::classify(read);
        QCOMPARE(message.command, command);
        QCOMPARE(message.payload, payload);
    }

    // Reads that hold several messages, cut before every command word.
    void split_data()
    {
        // Joined together, the pieces of a row give the read again. In the row with the lead byte
        // the literal is closed after \xB8, since the C that follows is a hex digit and would
        // become part of the escape.
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<QList<QByteArray>>("pieces");
        using L = QList<QByteArray>;
        QTest::newRow("one command") << QByteArray("CommandRequest04") << L{"CommandRequest04"};
        QTest::newRow("chat only") << QByteArray("hello") << L{"hello"};
        // An empty read gives one empty piece, not an empty list, so that it still counts as a
        // message.
        QTest::newRow("empty read") << QByteArray() << L{""};
        QTest::newRow("offer, progress") << QByteArray("CommandRequest00a.txtCommandRequest011 / 2")
                                         << L{"CommandRequest00a.txt", "CommandRequest011 / 2"};
        QTest::newRow("three progress") << QByteArray("CommandRequest011 / 3CommandRequest012 / 3CommandRequest013 / 3")
                                        << L{"CommandRequest011 / 3", "CommandRequest012 / 3", "CommandRequest013 / 3"};
        QTest::newRow("chat, command") << QByteArray("hiCommandRequest04") << L{"hi", "CommandRequest04"};
        // The name "12 / 34" sits right behind the digits of word 00 and looks like progress. The
        // cut must come before the next full word and nowhere else.
        QTest::newRow("name of digits and slashes") << QByteArray("CommandRequest0012 / 34CommandRequest0112 / 34")
                                                    << L{"CommandRequest0012 / 34", "CommandRequest0112 / 34"};
        // 0xB8 begins a pair; the word after it still begins a message.
        QTest::newRow("name ends in a lead byte") << QByteArray("CommandRequest00x\xB8" "CommandRequest011 / 1")
                                                  << L{"CommandRequest00x\xB8", "CommandRequest011 / 1"};
        QTest::newRow("no such word") << QByteArray("aCommandRequest06b") << L{"aCommandRequest06b"};
        QTest::newRow("other case") << QByteArray("acommandrequest04") << L{"acommandrequest04"};
        // The last word lacks its second digit, so there is no cut and the stem stays in the
        // payload of 04.
        QTest::newRow("stem at the end") << QByteArray("CommandRequest04CommandRequest0") << L{"CommandRequest04CommandRequest0"};
    }

    void split()
    {
        QFETCH(QByteArray, read);
        QFETCH(QList<QByteArray>, pieces);
        QCOMPARE(ControlMessage::splitAtCommandWords(read), pieces);
    }

    // Chat that the network split is joined while its pieces come within the
    // quiet time; a command word always begins a message of its own.
    void reader()
    {
        // The callback adds to this list, so the order of the entries is the order in which the
        // reader delivered them.
        QList<ControlMessage::Message> got;
        ControlMessage::Reader reader([&](const ControlMessage::Message &m) { got << m; }, 1000);

        reader.take("part one, ");
        reader.take("part two");
        QVERIFY(got.isEmpty());
        QVERIFY(reader.holdsChat());
        // A command doesn't wait for the quiet time: it first ends the held chat, then is
        // delivered itself, so the order on the wire is kept.
        reader.take("CommandRequest04");
        QCOMPARE(got, (QList<ControlMessage::Message>{{Command::Chat, "part one, part two"}, {Command::WatchCamera, ""}}));

        got.clear();
        // Text behind a command can't be told from its payload, so "more chat" goes to the
        // progress message and no chat is held afterwards.
        reader.take("a chatCommandRequest011 / 2more chat");
        QCOMPARE(got, (QList<ControlMessage::Message>{{Command::Chat, "a chat"}, {Command::Progress, "1 / 2more chat"}}));
        QVERIFY(!reader.holdsChat());

        // The quiet time ends a chat.
        got.clear();
        // Shortened from 1000 so that the test needn't wait long. QTRY_COMPARE runs the event
        // loop, without which the timer could not fire.
        reader.quietTimer().setInterval(10);
        reader.take("first");
        QTRY_COMPARE(got, (QList<ControlMessage::Message>{{Command::Chat, "first"}}));
        // The first chat has been delivered by now, so this one must become a message of its own
        // and not be joined to it.
        reader.take("second");
        QTRY_COMPARE(got.size(), 2);
        QCOMPARE(got.last(), (ControlMessage::Message{Command::Chat, "second"}));

        // An empty read is chat too.
        got.clear();
        reader.take("");
        // Delivers the held chat at once, without the timer. One message with an empty payload
        // must come out, not none.
        reader.flush();
        QCOMPARE(got, (QList<ControlMessage::Message>{{Command::Chat, ""}}));
    }

    // Chat without a pause goes on in pieces of at most 64 KiB, none
    // splitting a character, whatever the reads; together they are all of it,
    // and a command after it comes after all of it.
    void longChat_data()
    {
        // 4093 is odd and no multiple of the 9 byte group in the text, so cuts fall inside
        // characters too: the second, at byte 8186, is 5 bytes into a group and parts the two
        // bytes of 蓋. The other size exceeds the whole text and gives a single read.
        QTest::addColumn<qsizetype>("readSize");
        QTest::newRow("small reads") << qsizetype(4093);
        QTest::newRow("one large read") << qsizetype(1 << 30);
    }
    void longChat()
    {
        QFETCH(qsizetype, readSize);
        QList<ControlMessage::Message> got;
        // A quiet time of a minute keeps the timer out of it, so the pieces must come from the
        // size limit and from the command at the end.
        ControlMessage::Reader reader([&](const ControlMessage::Message &m) { got << m; }, 60000);
        // Three characters of two bytes and three of one make 9 bytes, 270000 in all. At 64 KiB a
        // piece that needs at least five pieces.
        const QByteArray chat = cp950::fromUnicode(u"許功蓋abc"_s.repeated(30000)); // odd lengths, 0x5C trail bytes
        const QByteArray wire = chat + "CommandRequest04";
        // The last read is shorter, as sliced() may not reach past the end. With small reads it
        // begins at 266045, so the command word at 270000 arrives whole; a parted word would be
        // taken for chat.
        for (qsizetype at = 0; at < wire.size(); at += readSize)
            reader.take(QByteArrayView(wire).sliced(at, std::min(readSize, wire.size() - at)));
        QVERIFY(!reader.holdsChat());
        QVERIFY(got.size() > 2);
        QCOMPARE(got.last(), (ControlMessage::Message{Command::WatchCamera, ""}));
        QByteArray joined;
        // Stops before the last entry, which is the command.
        for (qsizetype i = 0; i + 1 < got.size(); ++i) {
            QCOMPARE(got[i].command, Command::Chat);
            QVERIFY(got[i].payload.size() <= ControlMessage::Reader::kMaxChatPiece);
            // A piece that ends between the two bytes of a character would decode to a replacement
            // character.
            QVERIFY(!cp950::toUnicode(got[i].payload).contains(QChar::ReplacementCharacter));
            joined += got[i].payload;
        }
        // A plain truth check, so a failure doesn't print the long texts.
        QVERIFY(joined == chat);
    }

    // A peer's long payloads are handled in time linear in their length, and
    // the status text is cut to what a status bar can show.
    void longPayloads()
    {
        // 262144 digits leave a first group of one, since 262144 is 3 times 87381 plus 1. The
        // result therefore starts with "7," and holds 87381 commas.
        const QByteArray digits(256 * 1024, '7');
        const QByteArray grouped = ControlMessage::GroupDigits(digits);
        QCOMPARE(grouped.size(), digits.size() + (digits.size() - 1) / 3);
        QCOMPARE(grouped.first(8), QByteArray("7,777,77"));
        QCOMPARE(grouped.count(','), (digits.size() - 1) / 3);

        const ControlMessage::Progress progress = ControlMessage::parseProgress(digits + " / " + digits);
        // A number too large for 32 bits stops at the greatest value, 2147483647, and neither
        // wraps round nor counts as unreadable.
        QCOMPARE(progress.sent, std::optional<qint32>(std::numeric_limits<qint32>::max()));
        QCOMPARE(progress.statusText.size(), ControlMessage::kStatusTextLimit);
        QVERIFY(progress.statusText.startsWith("7,777,777,"));

    }

    void bareFileName_data()
    {
        // What is kept is the part after the last slash, backslash or colon. The rest is left as
        // it is: ".." stays "..", and a name that ends in a separator becomes empty.
        QTest::addColumn<QByteArray>("announced");
        QTest::addColumn<QByteArray>("stored");

        QTest::newRow("bare") << QByteArray("x.txt") << QByteArray("x.txt");
        QTest::newRow("folders") << QByteArray("a/b/x.txt") << QByteArray("x.txt");
        QTest::newRow("backslashes") << QByteArray("C:\\dir\\x.txt") << QByteArray("x.txt");
        QTest::newRow("drive only") << QByteArray("D:x.txt") << QByteArray("x.txt");
        QTest::newRow("parent step") << QByteArray("..\\..\\etc/passwd") << QByteArray("passwd");
        QTest::newRow("parent only") << QByteArray("..") << QByteArray("..");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("ends in folder") << QByteArray("a/") << QByteArray();
        // 許 is B3 5C: its second byte is no backslash.
        QTest::newRow("trail byte 5C") << cp950::fromUnicode(u"許功蓋.txt") << cp950::fromUnicode(u"許功蓋.txt");
        // The bytes after "C:" are 5C, B3 5C, 5C, B3 5C and ".txt". A search for the last 5C byte
        // would cut inside the second 許, so the name has to be read by characters.
        QTest::newRow("trail 5C in folder") << cp950::fromUnicode(u"C:\\許\\許.txt") << cp950::fromUnicode(u"許.txt");
    }

    void bareFileName()
    {
        QFETCH(QByteArray, announced);
        QFETCH(QByteArray, stored);
        QCOMPARE(ControlMessage::bareFileName(announced), stored);
    }

    void groupDigits_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("grouped");
        // Up to three bytes there is no comma, and above all none in front.
        for (const char *same : {"", "7", "42", "999"})
            QTest::newRow(same) << QByteArray(same) << QByteArray(same);
        QTest::newRow("1000") << QByteArray("1000") << QByteArray("1,000");
        QTest::newRow("123456") << QByteArray("123456") << QByteArray("123,456");
        QTest::newRow("1234567") << QByteArray("1234567") << QByteArray("1,234,567");
        QTest::newRow("2147483647") << QByteArray("2147483647") << QByteArray("2,147,483,647");
        // Commas are placed by counting bytes from the end, whatever the bytes are; the minus sign
        // counts as one.
        QTest::newRow("positions only") << QByteArray("-1000") << QByteArray("-1,000");
    }

    void groupDigits()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, grouped);
        QCOMPARE(ControlMessage::GroupDigits(text), grouped);
    }

    void progress_data()
    {
        // The numbers and the status text are worked out separately, so a payload that can't be
        // parsed still gets its text. sent and total mean nothing in rows where parsed is false.
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("total");
        QTest::addColumn<QByteArray>("status");

        QTest::newRow("example") << QByteArray("1234 / 567890") << true << 1234 << 567890 << QByteArray("1,234 / 567,890 Bytes");
        QTest::newRow("zero") << QByteArray("0 / 0") << true << 0 << 0 << QByteArray("0 / 0 Bytes");
        // The text is cut at the first blank. Here there is none, so the whole "5/10" is grouped
        // as the left part and the right part stays empty, although both numbers were read.
        QTest::newRow("no blanks") << QByteArray("5/10") << true << 5 << 10 << QByteArray("5,/10 /  Bytes");
        // The first blank is the very first byte, so the left part is empty. Three bytes, the
        // usual length of " / ", are skipped, here two blanks and the 5, and the remaining seven
        // are grouped as 1, 3 and 3.
        QTest::newRow("more white space") << QByteArray("  5 \t/\n 10") << true << 5 << 10 << QByteArray(" /  ,\t/\n, 10 Bytes");
        // Two progress messages in one read: the bar from the first, the rest in the text.
        QTest::newRow("two in one read") << QByteArray("65536 / 131072CommandRequest01131072 / 131072") << true << 65536 << 131072
                                         << QByteArray("65,536 / 1,310,72C,omm,and,Req,ues,t01,131,072, / ,131,072 Bytes");
        QTest::newRow("not numbers") << QByteArray("abc / def") << false << 0 << 0 << QByteArray("abc / def Bytes");
        // One number isn't enough: both must be there to count as parsed.
        QTest::newRow("one number") << QByteArray("12") << false << 0 << 0 << QByteArray("12 /  Bytes");
        QTest::newRow("empty") << QByteArray() << false << 0 << 0 << QByteArray(" /  Bytes");
    }

    void progress()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, parsed);
        QFETCH(int, sent);
        QFETCH(int, total);
        QFETCH(QByteArray, status);
        const ControlMessage::Progress progress = ControlMessage::parseProgress(payload);
        QCOMPARE(progress.sent.has_value() && progress.total.has_value(), parsed);
        // The values may be missing otherwise, and reading an empty optional is undefined.
        if (parsed) {
            QCOMPARE(*progress.sent, sent);
            QCOMPARE(*progress.total, total);
        }
        QCOMPARE(progress.statusText, status);
    }

    void progressMessage()
    {
        // Numbers travel without commas, directly behind the word, so "0165536" is word 01 and
        // then 65536. The commas are added for the status text alone.
        QCOMPARE(ControlMessage::progressMessage(65536, 1234567), QByteArray("CommandRequest0165536 / 1234567"));
        QCOMPARE(ControlMessage::progressStatus("999", "1000"), QByteArray("999 / 1,000 Bytes"));
    }
};

// No window is needed, but the reader's quiet timer does need the event loop of a core
// application.
QTEST_GUILESS_MAIN(TestControlMessage)
#include "test_controlmessage.moc"
