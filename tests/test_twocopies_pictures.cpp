// SPDX-License-Identifier: GPL-3.0-or-later
// Two copies of the program, each in its own process, watching each other's
// camera at the same time from one shared working directory, where both
// store their frames and pictures under the same names.

#include "peerprocess.h"

#include <QDir>
#include <QTemporaryDir>

namespace {
const CopyNet kNet;
const QByteArray kServerAddress = kNet.address(0).toLatin1();
const int kPort = kNet.controlPort;
constexpr int kPictures = 25; // shown on each side before it stops
} // namespace

class TestTwoCopiesPictures : public QObject {
    Q_OBJECT

    struct Counts {
        qint64 arrived = -1, shown = -1, undecodable = -1, sent = -1, dropped = -1;
        bool settled = false;
    };

    static Counts countsOf(PeerProcess &copy)
    {
        const QList<QByteArray> words = copy.call("picture-counts").split(' ');
        if (words.size() != 7)
            return {};
        return {words[0].toLongLong(), words[1].toLongLong(), words[2].toLongLong(),
                words[3].toLongLong(), words[5].toLongLong(), words[6] == "1"};
    }

    // The counts at a moment when every picture that arrived has been shown,
    // refused or dropped for a newer one: pictures keep coming meanwhile.
    static Counts settledCounts(PeerProcess &copy)
    {
        Counts counts;
        QElapsedTimer timer;
        timer.start();
        while (!(counts = countsOf(copy)).settled && timer.elapsed() < 20000)
            QTest::qWait(10);
        return counts;
    }

    static bool showsAtLeast(PeerProcess &copy, qint64 pictures)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            if (countsOf(copy).shown >= pictures)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private slots:
    void watchingEachOther()
    {
        QTemporaryDir shared;
        QVERIFY(shared.isValid());
        const QStringList camera{QStringLiteral("--camera"), QStringLiteral("test")};
        auto server = std::make_unique<PeerProcess>(kNet, 0, shared.path(), camera);
        auto client = std::make_unique<PeerProcess>(kNet, 1, shared.path(), camera);
        QVERIFY(server->started());
        QVERIFY(client->started());

        QVERIFY(linkCopies(*server, *client, QString::fromLatin1(kServerAddress), kPort));
        for (PeerProcess *copy : {server.get(), client.get()})
            QCOMPARE(copy->call("rate 10"), QByteArray("ok"));

        // Each asks for the other's camera, one after the other: control
        // messages have no framing, so an answer and a request crossing at
        // once could arrive as one message.
        for (PeerProcess *copy : {server.get(), client.get()}) {
            QCOMPARE(copy->call("click-main GetCapture"), QByteArray("ok"));
            QCOMPARE(copy->waitFor("visible GetCaptureForm", "1"), QByteArray("1"));
        }
        for (PeerProcess *copy : {server.get(), client.get()}) {
            QCOMPARE(copy->call("visible CaptureForm"), QByteArray("1"));
            QCOMPARE(copy->call("timer"), QByteArray("1 100"));
        }

        QVERIFY(showsAtLeast(*server, kPictures));
        QVERIFY(showsAtLeast(*client, kPictures));
        for (PeerProcess *copy : {server.get(), client.get()}) {
            const Counts counts = settledCounts(*copy);
            QVERIFY(counts.settled);
            QCOMPARE(counts.undecodable, 0);
            QCOMPARE(counts.shown + counts.dropped, counts.arrived);
            QVERIFY(counts.sent >= kPictures);
            QVERIFY(copy->call("pictures").endsWith(" 640x480"));
            QCOMPARE(copy->call("boxes"), QByteArray("boxes"));
        }

        // Closing a picture window stops the other side's camera.
        QCOMPARE(server->call("close GetCaptureForm"), QByteArray("ok"));
        QCOMPARE(client->waitFor("visible CaptureForm", "0"), QByteArray("0"));
        QCOMPARE(client->call("timer"), QByteArray("0 100"));
        QCOMPARE(server->call("timer"), QByteArray("1 100")); // still watched
        QCOMPARE(client->call("close GetCaptureForm"), QByteArray("ok"));
        QCOMPARE(server->waitFor("visible CaptureForm", "0"), QByteArray("0"));
        QCOMPARE(server->call("timer"), QByteArray("0 100"));

        for (PeerProcess *copy : {server.get(), client.get()}) {
            QCOMPARE(copy->call("picture-counts").split(' ').value(2), QByteArray("0"));
            QCOMPARE(copy->call("boxes"), QByteArray("boxes"));
        }
        client.reset();
        server.reset();
        // Nothing left behind but the two working files.
        QCOMPARE(QDir(shared.path()).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("Temp.bmp"), QStringLiteral("Temp.jpg")}));
    }
};

QTEST_GUILESS_MAIN(TestTwoCopiesPictures)
#include "test_twocopies_pictures.moc"
