// SPDX-License-Identifier: GPL-3.0-or-later
// Copies of the program in the language of their environment: which one a
// desktop's settings give, two copies in two languages used together (each
// shows its own), and the same wire from both.

#include "peerprocess.h"
#include "testfiles.h"

#include "platform/cp950.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

const CopyNet kNet;
const int kPort = kNet.controlPort;

// The environment of a desktop in `settings` ("LANG=en_US.UTF-8 LANGUAGE=zh_TW"),
// none of the four variables set otherwise.
QProcessEnvironment desktop(const QString &settings)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        env.remove(QString::fromLatin1(name));
    for (const QString &setting : settings.split(u' ', Qt::SkipEmptyParts))
        env.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    return env;
}

const QString kEnglish = QStringLiteral("LANG=en_US.UTF-8");
const QString kChinese = QStringLiteral("LANG=zh_TW.UTF-8");

std::unique_ptr<PeerProcess> copyIn(const QString &settings, int copy, const QString &dir)
{
    return std::make_unique<PeerProcess>(dir, QStringList{u"--bind"_s, kNet.address(copy)} + kNet.arguments(),
                                         QStringList{}, desktop(settings));
}

// What a copy shows, in the language of its row.
struct Texts {
    QString connected, error, received, sent, done, stopped, senderStopped, receiverStopped, savedAs;
};

const Texts kEnglishTexts{u"Connected!"_s, u"Error"_s, u"<Received>"_s, u"<Sent>"_s,
                          u"File transfer complete!"_s, u"File transfer stopped!"_s,
                          u"The sender stopped the file transfer!"_s, u"The receiver stopped the file transfer!"_s,
                          u"Saved as %1"_s};
const Texts kChineseTexts{u"已連線！"_s, u"錯誤"_s, u"<接收>"_s, u"<傳送>"_s, u"檔案傳輸完畢！"_s,
                          u"檔案傳輸中止！"_s, u"傳送端中止檔案傳輸！"_s, u"接收端中止檔案傳輸！"_s, u"已存為 %1"_s};

// Everything that comes on `socket` until it has been quiet for a while.
QByteArray drain(QTcpSocket &socket, int quietMs = 300)
{
    QByteArray got = socket.readAll();
    while (socket.waitForReadyRead(quietMs))
        got += socket.readAll();
    return got;
}

// Control messages cut apart where a command word begins.
QList<QByteArray> messages(const QByteArray &wire)
{
    QList<QByteArray> cut;
    qsizetype at = 0;
    while (at < wire.size()) {
        const qsizetype next = wire.indexOf("CommandRequest", at + 1);
        const qsizetype end = next < 0 ? wire.size() : next;
        cut << wire.sliced(at, end - at);
        at = end;
    }
    return cut;
}

} // namespace

class TestTwoCopiesLanguages : public QObject {
    Q_OBJECT

private slots:
    // Any Chinese gives the designed texts and Qt's in Taiwan's Chinese,
    // anything else English, as the desktop's other programs read the
    // variables: LANGUAGE first, but not under the C locale; then LC_ALL,
    // LC_MESSAGES, LANG.
    void language_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("en_US") << kEnglish << false;
        QTest::newRow("zh_TW") << kChinese << true;
        QTest::newRow("zh_CN") << u"LANG=zh_CN.UTF-8"_s << true;
        QTest::newRow("zh_HK by LC_ALL over LANG") << u"LANG=en_US.UTF-8 LC_ALL=zh_HK.UTF-8"_s << true;
        QTest::newRow("LC_MESSAGES over LANG") << u"LANG=zh_TW.UTF-8 LC_MESSAGES=en_GB.UTF-8"_s << false;
        QTest::newRow("LC_ALL over LC_MESSAGES") << u"LC_MESSAGES=en_US.UTF-8 LC_ALL=zh_TW.UTF-8"_s << true;
        QTest::newRow("LANGUAGE over LANG") << u"LANG=en_US.UTF-8 LANGUAGE=zh_TW:en"_s << true;
        QTest::newRow("LANGUAGE English first") << u"LANG=zh_TW.UTF-8 LANGUAGE=en_US:zh_TW"_s << false;
        QTest::newRow("LANGUAGE untranslated first") << u"LANG=de_DE.UTF-8 LANGUAGE=de:zh_TW"_s << true;
        QTest::newRow("German") << u"LANG=de_DE.UTF-8"_s << false;
        QTest::newRow("C locale ignores LANGUAGE") << u"LANG=C LANGUAGE=zh_TW"_s << false;
        QTest::newRow("nothing set") << QString() << false;
    }

    void language()
    {
        QFETCH(QString, settings);
        QFETCH(bool, chinese);
        QTemporaryDir dir;
        const auto copy = copyIn(settings, 0, dir.path());
        QVERIFY(copy->started());
        const QByteArray expected = chinese ? PeerProcess::enc(u"錯誤"_s) + ' ' + PeerProcess::enc(u"建 立 連 線"_s) + ' '
                                                  + PeerProcess::enc(u"確定"_s)
                                            : "Error Connection OK";
        QCOMPARE(copy->call("language"), expected);
    }

    // An English and a Chinese copy used together: a chat, a file and an
    // abort each way; each side reads its boxes and status texts in its own
    // language, whatever the other's.
    void twoLanguages_data()
    {
        QTest::addColumn<bool>("englishServes");
        QTest::newRow("English server, Chinese client") << true;
        QTest::newRow("Chinese server, English client") << false;
    }

    void twoLanguages()
    {
        QFETCH(bool, englishServes);
        QTemporaryDir serverDir, clientDir;
        const auto server = copyIn(englishServes ? kEnglish : kChinese, 0, serverDir.path());
        const auto client = copyIn(englishServes ? kChinese : kEnglish, 1, clientDir.path());
        QVERIFY(server->started() && client->started());
        const Texts &s = englishServes ? kEnglishTexts : kChineseTexts;
        const Texts &c = englishServes ? kChineseTexts : kEnglishTexts;

        QVERIFY(linkCopies(*server, *client, kNet.address(0), kPort));
        QCOMPARE(server->call("state"), "1 " + kNet.address(1).toLatin1() + ' ' + PeerProcess::enc(s.connected));
        QCOMPARE(client->call("state"), "0 " + kNet.address(0).toLatin1() + ' ' + PeerProcess::enc(c.connected));

        // Chat: the words as typed, the markers in each one's language.
        const QString hello = u"Hello 許先生"_s;
        QCOMPARE(client->call("chat " + PeerProcess::enc(hello)), QByteArray("ok"));
        const QByteArray serverMemo = PeerProcess::enc(s.received + u'\n' + hello);
        QCOMPARE(server->waitFor("memo1", serverMemo), serverMemo);
        QCOMPARE(server->call("chat " + PeerProcess::enc(hello)), QByteArray("ok"));
        const QByteArray clientMemo = PeerProcess::enc(c.sent + u'\n' + hello + u'\n' + c.received + u'\n' + hello);
        QCOMPARE(client->waitFor("memo1", clientMemo), clientMemo);

        // A file each way; the second lands beside the one of its name that
        // went the first way, and is kept under another.
        struct Way {
            PeerProcess *sender, *receiver;
            QString senderDir;
            const Texts *senderTexts, *receiverTexts;
        };
        const QList<Way> ways{{client.get(), server.get(), clientDir.path(), &c, &s},
                              {server.get(), client.get(), serverDir.path(), &s, &c}};
        for (const Way &w : ways) {
            const bool second = w.sender == server.get();
            const QString path = QDir(w.senderDir).filePath(u"報告.txt"_s);
            QVERIFY(writeFile(path, pattern(5000)));
            QCOMPARE(w.sender->call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
            QCOMPARE(w.sender->call("send"), QByteArray("ok"));
            const QString senderDone = u"Tamsi|"_s + w.senderTexts->done;
            const QString savedAs = w.receiverTexts->savedAs.arg(u"報告 (2).txt"_s);
            const QString receiverDone = u"Tamsi|"_s + w.receiverTexts->done + (second ? u'\n' + savedAs : QString());
            QCOMPARE(boxesUntil(*w.sender, senderDone), QStringList{senderDone});
            QCOMPARE(boxesUntil(*w.receiver, receiverDone), QStringList{receiverDone});
            // The progress the sender told is the same words on both sides
            // (the last progress message and the file come on different
            // connections: the receiver's status may read it after the box).
            const QByteArray told = "5000/5000 " + PeerProcess::enc(u"5,000 / 5,000 Bytes"_s);
            QCOMPARE(w.sender->call("send-state"), told);
            if (!second) {
                const QByteArray received = told + ' ' + PeerProcess::enc(u"報告.txt"_s);
                QCOMPARE(w.receiver->waitFor("receive-state", received), received);
            }
        }

        // An abort each way: the client's send stopped by its sender, the
        // server's by its receiver.
        for (int i = 0; i < 2; ++i) {
            const Way &w = ways[i];
            const bool senderAborts = i == 0;
            const QString path = QDir(w.senderDir).filePath(u"big.bin"_s);
            QVERIFY(writeFile(path, pattern(8 << 20)));
            QCOMPARE(w.sender->call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
            QCOMPARE(w.sender->call("pause-send " + QByteArray::number(2 << 20)), QByteArray("ok"));
            QCOMPARE(w.sender->call("send"), QByteArray("ok"));
            QCOMPARE(w.sender->waitFor("paused", "1"), QByteArray("1"));
            QCOMPARE(w.receiver->waitFor("receiving", "1"), QByteArray("1"));
            QCOMPARE(w.receiver->call("boxes"), QByteArray("boxes"));
            QCOMPARE(w.receiver->call("boxes"), QByteArray("boxes"));
            PeerProcess *aborting = senderAborts ? w.sender : w.receiver;
            PeerProcess *told = senderAborts ? w.receiver : w.sender;
            const Texts *abortingTexts = senderAborts ? w.senderTexts : w.receiverTexts;
            const Texts *toldTexts = senderAborts ? w.receiverTexts : w.senderTexts;
            QCOMPARE(aborting->call(senderAborts ? "abort-send" : "abort-receive"), QByteArray("ok"));
            const QByteArray stopped = boxes(abortingTexts->error + u'|' + abortingTexts->stopped);
            QCOMPARE(aborting->waitFor("boxes", stopped), stopped);
            const QByteArray heard = boxes(toldTexts->error + u'|'
                                           + (senderAborts ? toldTexts->senderStopped : toldTexts->receiverStopped));
            QCOMPARE(told->waitFor("boxes", heard), heard);
            QCOMPARE(w.sender->call("resume-send"), QByteArray("ok"));
            QCOMPARE(w.sender->waitFor("sending", "0"), QByteArray("0"));
            QCOMPARE(w.receiver->waitFor("receiving", "0"), QByteArray("0"));
            QCOMPARE(w.sender->call("boxes"), QByteArray("boxes"));
            QCOMPARE(w.receiver->call("boxes"), QByteArray("boxes"));
        }
    }

    // A raw peer does the same with an English and a Chinese copy and sees
    // the same bytes from both: the chat, the offer, the progress, the file
    // and both abort texts. What it sends is shown in each copy's language
    // where it is one of the known abort texts, and as it came otherwise.
    void sameWire()
    {
        QMap<QString, QByteArray> control, stream; // the file's stream after its name
        for (const QString &settings : {kEnglish, kChinese}) {
            const bool chinese = settings == kChinese;
            const Texts &t = chinese ? kChineseTexts : kEnglishTexts;
            QTemporaryDir dir;
            const auto copy = copyIn(settings, 0, dir.path());
            QVERIFY(copy->started());
            QTcpServer rawControl, rawFiles;
            QVERIFY(rawControl.listen(kNet.addresses[1], quint16(kPort)));
            QVERIFY(rawFiles.listen(kNet.addresses[1], kNet.filePort));
            QCOMPARE(copy->call("client " + kNet.address(1).toLatin1() + ' ' + QByteArray::number(kPort)), QByteArray("ok"));
            QVERIFY(rawControl.waitForNewConnection(10000));
            std::unique_ptr<QTcpSocket> peer(rawControl.nextPendingConnection());
            QCOMPARE(copy->call("wait-link 0 10000"), QByteArray("ok"));
            QByteArray &wire = control[settings];

            QCOMPARE(copy->call("chat " + PeerProcess::enc(u"Hello 許功蓋"_s)), QByteArray("ok"));
            wire += drain(*peer);

            // A small file, taken whole.
            const QString path = QDir(dir.path()).filePath(u"許功蓋 報告.txt"_s);
            QVERIFY(writeFile(path, pattern(3000)));
            QCOMPARE(copy->call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
            QCOMPARE(copy->call("send"), QByteArray("ok"));
            QVERIFY(rawFiles.waitForNewConnection(10000));
            std::unique_ptr<QTcpSocket> file(rawFiles.nextPendingConnection());
            const qsizetype whole = 4 + cp950::fromUnicode(path).size() + 10 + 3000;
            while (stream[settings].size() < whole && file->waitForReadyRead(10000))
                stream[settings] += file->readAll();
            QCOMPARE(stream[settings].size(), whole);
            // The name is the picked file's path, which is this run's own.
            QCOMPARE(stream[settings].mid(4, stream[settings].left(4).toInt()), cp950::fromUnicode(path));
            stream[settings].remove(0, 4 + stream[settings].left(4).toInt());
            file->write("OK              ");
            QVERIFY(file->waitForBytesWritten(5000));
            const QByteArray done = boxes(u"Tamsi|"_s + t.done);
            QCOMPARE(copy->waitFor("boxes", done), done);
            wire += drain(*peer);

            // A file offered by the peer and stopped by this copy's user.
            peer->write("CommandRequest00in.bin");
            QVERIFY(peer->waitForBytesWritten(5000));
            QCOMPARE(copy->waitFor("visible ReceiveForm", "1"), QByteArray("1"));
            QTcpSocket incoming;
            incoming.bind(kNet.addresses[1], 0);
            incoming.connectToHost(kNet.addresses[0], kNet.filePort);
            QVERIFY(incoming.waitForConnected(5000));
            incoming.write("0006in.bin   1000000" + pattern(1000));
            QVERIFY(incoming.waitForBytesWritten(5000));
            QCOMPARE(copy->waitFor("receiving", "1"), QByteArray("1"));
            QCOMPARE(copy->call("abort-receive"), QByteArray("ok"));
            const QByteArray stopped = boxes(t.error + u'|' + t.stopped);
            QCOMPARE(copy->waitFor("boxes", stopped), stopped);
            wire += drain(*peer);

            // Abort texts from the peer: the known ones in this copy's
            // language, another as it came.
            const QList<std::pair<QString, QString>> shown{
                {u"傳送端中止檔案傳輸！"_s, t.senderStopped}, {u"接收端中止檔案傳輸！"_s, t.receiverStopped},
                {u"對方電腦當機了"_s, u"對方電腦當機了"_s}};
            for (const auto &[sent, expected] : shown) {
                peer->write("CommandRequest02" + cp950::fromUnicode(sent));
                QVERIFY(peer->waitForBytesWritten(5000));
                const QByteArray box = boxes(t.error + u'|' + expected);
                QCOMPARE(copy->waitFor("boxes", box), box);
            }

            // A large file stopped by this copy's user while under way.
            const QString big = QDir(dir.path()).filePath(u"big.bin"_s);
            QVERIFY(writeFile(big, pattern(8 << 20)));
            QCOMPARE(copy->call("pick " + PeerProcess::enc(big)), "ok " + PeerProcess::enc(big));
            QCOMPARE(copy->call("pause-send " + QByteArray::number(1 << 20)), QByteArray("ok"));
            QCOMPARE(copy->call("send"), QByteArray("ok"));
            QVERIFY(rawFiles.waitForNewConnection(10000));
            std::unique_ptr<QTcpSocket> bigFile(rawFiles.nextPendingConnection());
            QCOMPARE(copy->waitFor("paused", "1"), QByteArray("1"));
            QCOMPARE(copy->call("abort-send"), QByteArray("ok"));
            QCOMPARE(copy->waitFor("boxes", stopped), stopped);
            QCOMPARE(copy->call("resume-send"), QByteArray("ok"));
            QCOMPARE(copy->waitFor("sending", "0"), QByteArray("0"));
            wire += drain(*peer);
        }

        // How many progress messages a large send tells depends on the
        // clock, not the language: those of the stopped send are left out.
        auto withoutLateProgress = [](const QByteArray &wire) {
            QList<QByteArray> kept;
            bool big = false;
            for (const QByteArray &message : messages(wire)) {
                big = big || message.endsWith("big.bin");
                if (!(big && message.startsWith("CommandRequest01")))
                    kept << message;
            }
            return kept;
        };
        const QList<QByteArray> english = withoutLateProgress(control[kEnglish]);
        QCOMPARE(english, withoutLateProgress(control[kChinese]));
        QCOMPARE(stream[kEnglish], stream[kChinese]);
        // And it is the wire as it always was: code page 950, the designed abort texts.
        QCOMPARE(english.value(0), cp950::fromUnicode(u"Hello 許功蓋"_s));
        QVERIFY(english.value(1).startsWith("CommandRequest00") && english.value(1).endsWith(cp950::fromUnicode(u"許功蓋 報告.txt"_s)));
        QCOMPARE(english.value(2), QByteArray("CommandRequest013000 / 3000"));
        QCOMPARE(english.value(3), "CommandRequest02" + cp950::fromUnicode(u"接收端中止檔案傳輸！"_s));
        QVERIFY(english.value(4).startsWith("CommandRequest00") && english.value(4).endsWith("big.bin"));
        QCOMPARE(english.value(5), "CommandRequest02" + cp950::fromUnicode(u"傳送端中止檔案傳輸！"_s));
        QCOMPARE(english.size(), 6);
    }
};

QTEST_GUILESS_MAIN(TestTwoCopiesLanguages)
#include "test_twocopies_languages.moc"
