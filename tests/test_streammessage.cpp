// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/streammessage.h"

#include <QTest>

using StreamMessage::Status;

// Lets Status be a column type: addColumn<Status>() and QFETCH pass values through Qt's meta-type
// system. The macro has to stand at namespace scope, so it comes before the class and not inside
// it.
Q_DECLARE_METATYPE(StreamMessage::Status)

class TestStreamMessage : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: header_data() runs first and fills the table, then header()
    // runs once per row. Values streamed into a row must match the columns in order and in exact
    // type, hence the explicit qint64(...) and QByteArray(...) around plain literals.
    void header_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("expected");
        // A header is a four-digit name length, the name itself and the size right-aligned with
        // blanks in ten columns. Here the name has 8 bytes, giving "0008", and 1234 is preceded by
        // six blanks.
        QTest::newRow("path") << QByteArray("C:\\a.txt") << qint64(1234) << QByteArray("0008C:\\a.txt      1234");
        QTest::newRow("empty") << QByteArray() << qint64(0) << QByteArray("0000         0");
        // 2147483647 has ten digits and fills the size field completely, so no blank separates it
        // from the name.
        QTest::newRow("largest") << QByteArray("x") << qint64(2147483647) << QByteArray("0001x2147483647");
        const QByteArray longest(9999, 'n');
        QTest::newRow("9999 name") << longest << qint64(7) << QByteArray("9999" + longest + "         7");
        // Four digits can announce at most 9999 bytes, so a name of 10005 loses its last 6. The
        // length and the bytes sent have to agree, or the receiver would take name bytes for the
        // size.
        QTest::newRow("name cut") << QByteArray(10005, 'n') << qint64(7) << QByteArray("9999" + longest + "         7");
    }
    void header()
    {
        QFETCH(QByteArray, name);
        QFETCH(qint64, size);
        QFETCH(QByteArray, expected);
        QCOMPARE(StreamMessage::header(name, size), expected);
    }

    // The reply is padded with blanks to a fixed 16 bytes, the count at which readReply() reports
    // Complete without waiting for the end of the stream.
    void reply() { QCOMPARE(StreamMessage::reply(), QByteArray("OK              ")); }

    // The whole of `received` is fed at once and again one byte at a time:
    // a field split between reads must read the same.
    void reader_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<Status>("status");
        QTest::addColumn<bool>("headerDone");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("data");
        // Total bytes taken over all feeds, header included. In the NotANumber rows it is only a
        // filler 0, because reader() skips the comparison for them.
        QTest::addColumn<qsizetype>("consumed");

        const QByteArray longest(9999, 'n');
        QTest::newRow("no name") << QByteArray("0000         5hello") << Status::Complete << true << QByteArray() << qint64(5) << QByteArray("hello") << qsizetype(19);
        // 4 length bytes + 9999 name bytes + 10 size bytes + 3 data bytes = 10016.
        QTest::newRow("9999 name") << QByteArray("9999" + longest + "         3abc") << Status::Complete << true << longest << qint64(3) << QByteArray("abc") << qsizetype(10016);
        // The second byte of the first character is 0x5C, the same value as an ASCII backslash.
        // The name must come back byte for byte, and its length counts bytes, not characters: two
        // characters, length 4.
        QTest::newRow("big5 name") << QByteArray("0004\xB3\x5C\xA4\x77         1x") << Status::Complete << true << QByteArray("\xB3\x5C\xA4\x77") << qint64(1) << QByteArray("x") << qsizetype(19);
        QTest::newRow("zero size") << QByteArray("0003abc         0") << Status::Complete << true << QByteArray("abc") << qint64(0) << QByteArray() << qsizetype(17);
        QTest::newRow("zero-padded size") << QByteArray("00000000000003xyz") << Status::Complete << true << QByteArray() << qint64(3) << QByteArray("xyz") << qsizetype(17);
        QTest::newRow("blank-padded length") << QByteArray("   2ab         1z") << Status::Complete << true << QByteArray("ab") << qint64(1) << QByteArray("z") << qsizetype(17);
        // A negative size is read as 0 and not rejected, so the message is complete as soon as its
        // 14 header bytes are in.
        QTest::newRow("negative size") << QByteArray("0000        -5") << Status::Complete << true << QByteArray() << qint64(0) << QByteArray() << qsizetype(14);
        // A negative length likewise counts as 0: the size field starts right after "-001", and 4
        // + 10 + 2 bytes are consumed.
        QTest::newRow("negative length") << QByteArray("-001         2hi") << Status::Complete << true << QByteArray() << qint64(2) << QByteArray("hi") << qsizetype(16);
        // Consumption stops at the announced size: 16 of the 20 bytes are taken and "junk" is
        // left. Fed singly, those four bytes arrive after completion and must neither add to the
        // total nor change the status.
        QTest::newRow("bytes after message") << QByteArray("0000         2hijunk") << Status::Complete << true << QByteArray() << qint64(2) << QByteArray("hi") << qsizetype(16);

        QTest::newRow("length not a number") << QByteArray("00a1x         1z") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        QTest::newRow("length all blanks") << QByteArray("             1z") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        QTest::newRow("length hex") << QByteArray("0x01x         1z") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        QTest::newRow("size with letter") << QByteArray("000012345678x9") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        // Blanks are accepted in front of the digits but not behind them: the ten size bytes here
        // are eight blanks, "1" and one more blank.
        QTest::newRow("size trailing blank") << QByteArray("0000        1 z") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        QTest::newRow("size sign only") << QByteArray("0000         -") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        // All ten characters are digits, but 9999999999 exceeds 2147483647, so the field is
        // refused with the same status as one that holds letters.
        QTest::newRow("size beyond 32 bits") << QByteArray("00009999999999") << Status::NotANumber << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);

        QTest::newRow("ends at once") << QByteArray() << Status::NeedMore << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(0);
        QTest::newRow("ends in length") << QByteArray("00") << Status::NeedMore << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(2);
        // All 6 bytes are consumed, yet the expected name is empty: a partly received name is not
        // reported.
        QTest::newRow("ends in name") << QByteArray("0005ab") << Status::NeedMore << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(6);
        QTest::newRow("ends in 9999 name") << QByteArray("9999" + longest.first(9000)) << Status::NeedMore << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(9004);
        QTest::newRow("ends in size") << QByteArray("0000    ") << Status::NeedMore << false << QByteArray() << qint64(0) << QByteArray() << qsizetype(8);
        QTest::newRow("ends after header") << QByteArray("0000         5") << Status::NeedMore << true << QByteArray() << qint64(5) << QByteArray() << qsizetype(14);
        QTest::newRow("ends in data") << QByteArray("0001a         5he") << Status::NeedMore << true << QByteArray("a") << qint64(5) << QByteArray("he") << qsizetype(17);
        // Nothing may be set aside for what is only announced.
        QTest::newRow("huge size announced") << QByteArray("00002147483647abc") << Status::NeedMore << true << QByteArray() << qint64(2147483647) << QByteArray("abc") << qsizetype(17);
    }
    void reader()
    {
        QFETCH(QByteArray, received);
        QFETCH(Status, status);
        QFETCH(bool, headerDone);
        QFETCH(QByteArray, name);
        QFETCH(qint64, size);
        QFETCH(QByteArray, data);
        QFETCH(qsizetype, consumed);

        const StreamMessage::Header h = StreamMessage::readHeader(received);
        // readHeader() judges the header alone. A row such as "ends in data" therefore expects
        // Complete here, although the Reader below still reports NeedMore for the same bytes.
        QCOMPARE(h.status, status == Status::NotANumber ? Status::NotANumber : headerDone ? Status::Complete : Status::NeedMore);
        if (headerDone) {
            QCOMPARE(h.name, name);
            QCOMPARE(h.dataSize, size);
        }

        // For the empty row the first chunk size is 0, which could never advance the loop; the
        // loop body is not entered then, and last keeps its initial NeedMore.
        for (const qsizetype chunkSize : {received.size(), qsizetype(1)}) {
            StreamMessage::Reader reader;
            Status last = Status::NeedMore;
            QByteArray collected;
            qsizetype total = 0;
            // The position advances by the chunk size, not by step.consumed, so bytes a feed
            // leaves over are not offered again. Feeding goes on after Complete but ends at
            // NotANumber.
            for (qsizetype at = 0; at < received.size() && last != Status::NotANumber; at += chunkSize) {
                const StreamMessage::Reader::Step step = reader.feed(QByteArrayView(received).sliced(at, std::min(chunkSize, received.size() - at)));
                last = step.status;
                collected += step.data.toByteArray();
                total += step.consumed;
            }
            QCOMPARE(last, status);
            QCOMPARE(reader.headerDone(), headerDone);
            QCOMPARE(reader.name(), name);
            QCOMPARE(reader.dataSize(), size);
            QCOMPARE(collected, data);
            if (status != Status::NotANumber)
                QCOMPARE(total, consumed);
        }
    }

    // The receiver's own limit refuses the size as soon as the field is read:
    // not one data byte is handed on, whatever follows.
    void sizeLimit_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QByteArray>("data");
        // 64 << 20 is 67108864, the number written out in the first row; the second row announces
        // one more. The limit is inclusive, so only the second is refused.
        const qint64 pictures = qint64(64) << 20;
        QTest::newRow("picture at the limit") << pictures << QByteArray("0000  67108864abc") << Status::NeedMore << QByteArray("abc");
        QTest::newRow("picture one over") << pictures << QByteArray("0000  67108865abc") << Status::TooLarge << QByteArray();
        // This size still fits in 32 bits, so it is the limit that turns it down, with TooLarge
        // and not NotANumber.
        QTest::newRow("picture of 2,000,000,000") << pictures << QByteArray("00002000000000abc") << Status::TooLarge << QByteArray();
        QTest::newRow("file at the protocol's maximum") << StreamMessage::kMaxDataSize << QByteArray("00002147483647abc") << Status::NeedMore << QByteArray("abc");
        QTest::newRow("limit 0, empty data") << qint64(0) << QByteArray("0002ab         0") << Status::Complete << QByteArray();
        // The size is raised to 0 before it meets the limit, so even a limit of 0 accepts it.
        QTest::newRow("limit 0, negative size") << qint64(0) << QByteArray("0000        -7") << Status::Complete << QByteArray();
        QTest::newRow("limit 0, one byte") << qint64(0) << QByteArray("0000         1x") << Status::TooLarge << QByteArray();
    }
    void sizeLimit()
    {
        QFETCH(qint64, limit);
        QFETCH(QByteArray, received);
        QFETCH(Status, status);
        QFETCH(QByteArray, data);
        for (const qsizetype chunkSize : {received.size(), qsizetype(1)}) {
            StreamMessage::Reader reader(limit);
            Status last = Status::NeedMore;
            QByteArray collected;
            // Unlike the loop in reader(), this one does not stop at a refusal. In the one-byte
            // pass the bytes after the size field are still fed, and must yield no data and leave
            // the status at TooLarge.
            for (qsizetype at = 0; at < received.size(); at += chunkSize) {
                const StreamMessage::Reader::Step step = reader.feed(QByteArrayView(received).sliced(at, std::min(chunkSize, received.size() - at)));
                last = step.status;
                collected += step.data.toByteArray();
            }
            QCOMPARE(last, status);
            QCOMPARE(collected, data);
            if (status == Status::TooLarge)
                QCOMPARE(reader.feed("more").status, Status::TooLarge); // stays refused
        }
    }

    // Checks that header() and Reader agree with each other, not just with literals. The name
    // holds both a real backslash and a 0x5C that is the second byte of a character, and neither
    // may be altered on the way.
    void headerRoundTrip()
    {
        const QByteArray name("C:\\\xB3\x5C.txt");
        const QByteArray wire = StreamMessage::header(name, 4) + "data";
        StreamMessage::Reader reader;
        const StreamMessage::Reader::Step step = reader.feed(wire);
        QCOMPARE(step.status, Status::Complete);
        QCOMPARE(reader.name(), name);
        QCOMPARE(step.data, QByteArrayView("data"));
    }

    void readReply_data()
    {
        QTest::addColumn<QByteArray>("received");
        // True when the peer has closed the stream and no more bytes can follow; this decides
        // whether a short reply is final.
        QTest::addColumn<bool>("ended");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("whole") << StreamMessage::reply() << false << Status::Complete << StreamMessage::reply();
        // Only the first 16 bytes belong to the reply; "XYZ" is not returned.
        QTest::newRow("more than 16") << QByteArray("0123456789abcdefXYZ") << false << Status::Complete << QByteArray("0123456789abcdef");
        // The same five bytes give two results: while the stream is open they are held back and
        // the reply stays empty, and once it has ended they are returned as they are, without
        // padding.
        QTest::newRow("short, still open") << QByteArray("OK   ") << false << Status::NeedMore << QByteArray();
        QTest::newRow("short, ended") << QByteArray("OK   ") << true << Status::Complete << QByteArray("OK   ");
        QTest::newRow("none, ended") << QByteArray() << true << Status::Complete << QByteArray();
    }
    void readReply()
    {
        QFETCH(QByteArray, received);
        QFETCH(bool, ended);
        QFETCH(Status, status);
        QFETCH(QByteArray, reply);
        const StreamMessage::Reply r = StreamMessage::readReply(received, ended);
        QCOMPARE(r.status, status);
        QCOMPARE(r.bytes, reply);
    }
};

// Supplies main() with a QCoreApplication, so the test runs without a display. The .moc include
// below is needed because a Q_OBJECT class is defined in a .cpp file, and it must follow the
// class.
QTEST_GUILESS_MAIN(TestStreamMessage)
#include "test_streammessage.moc"
