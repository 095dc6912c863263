// SPDX-License-Identifier: GPL-3.0-or-later
// Two copies of the program, each in its own process, watching each other's
// camera at the same time, from one shared working directory or each from
// its own, beside files of the user's named as the working files.

#include "peerprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {
const CopyNet kNet;
const QByteArray kServerAddress = kNet.address(0).toLatin1();
const int kPort = kNet.controlPort;
constexpr int kPictures = 25; // shown on each side before it stops
const QStringList kCamera{QStringLiteral("--camera"), QStringLiteral("test")};

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(not readable)");
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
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

    // Each asks for the other's camera and shows `pictures` of them.
    static bool watchEachOther(PeerProcess &server, PeerProcess &client, qint64 pictures)
    {
        for (PeerProcess *copy : {&server, &client})
            if (copy->call("rate 10") != "ok")
                return false;
        // One after the other: control messages have no framing, so an
        // answer and a request crossing at once could arrive as one message.
        for (PeerProcess *copy : {&server, &client})
            if (copy->call("click-main GetCapture") != "ok" || copy->waitFor("visible GetCaptureForm", "1") != "1")
                return false;
        return showsAtLeast(server, pictures) && showsAtLeast(client, pictures);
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
        auto server = std::make_unique<PeerProcess>(kNet, 0, shared.path(), kCamera);
        auto client = std::make_unique<PeerProcess>(kNet, 1, shared.path(), kCamera);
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
        QCOMPARE(entries(shared.path()), QStringList()); // nothing of theirs
    }

    // The user's own "Temp.bmp" and "Temp.jpg" in the server's working
    // folder, the user's "Temp.bmp" in the client's, and a file the client
    // received under the name "Temp.jpg": after pictures both ways all are
    // as they were, byte for byte. The working files were in a folder of
    // each copy's own under the runtime folder, for this user only, and are
    // gone with the copies.
    void usersFilesUntouched()
    {
        QTemporaryDir serverDir, clientDir, runtime;
        QVERIFY(serverDir.isValid() && clientDir.isValid() && runtime.isValid());
        const QString usersFrame = serverDir.filePath(QStringLiteral("Temp.bmp"));
        const QString usersPicture = serverDir.filePath(QStringLiteral("Temp.jpg"));
        const QString clientsFrame = clientDir.filePath(QStringLiteral("Temp.bmp"));
        const QByteArray frameBytes("BM the user's own Temp.bmp");
        const QByteArray pictureBytes = QByteArray("\xff\xd8\xff\xe0 the user's own Temp.jpg ").repeated(1000);
        const QByteArray clientsFrameBytes("the other user's own Temp.bmp");
        QVERIFY(writeFile(usersFrame, frameBytes));
        QVERIFY(writeFile(usersPicture, pictureBytes));
        QVERIFY(writeFile(clientsFrame, clientsFrameBytes));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        const auto startCopy = [&](int index, const QTemporaryDir &folder) {
            return std::make_unique<PeerProcess>(
                folder.path(), QStringList{QStringLiteral("--bind"), kNet.address(index)} + kNet.arguments() + kCamera,
                QStringList(), env);
        };
        auto server = startCopy(0, serverDir);
        auto client = startCopy(1, clientDir);
        QVERIFY(server->started() && client->started());
        QVERIFY(linkCopies(*server, *client, QString::fromLatin1(kServerAddress), kPort));

        QCOMPARE(server->call("pick " + PeerProcess::enc(usersPicture)), "ok " + PeerProcess::enc(usersPicture));
        QCOMPARE(server->call("send"), QByteArray("ok"));
        const QByteArray done = "boxes " + PeerProcess::enc(QStringLiteral("Tamsi|檔案傳輸完畢！"));
        QCOMPARE(client->waitFor("boxes", done), done);
        QCOMPARE(server->waitFor("boxes", done), done);
        const QString received = clientDir.filePath(QStringLiteral("Temp.jpg"));
        QCOMPARE(readFile(received), pictureBytes);

        QVERIFY(watchEachOther(*server, *client, 10));
        const QStringList own = entries(runtime.path());
        QCOMPARE(own.size(), 2);
        for (const QString &name : own) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(QDir(runtime.path()).filePath(name)).constData(), &info), 0);
            QVERIFY(S_ISDIR(info.st_mode));
            QCOMPARE(info.st_mode & 07777, mode_t(0700));
        }
        for (PeerProcess *copy : {server.get(), client.get()}) {
            QCOMPARE(copy->call("quit"), QByteArray("ok"));
            QVERIFY(copy->endedCleanly());
        }

        QCOMPARE(entries(serverDir.path()), (QStringList{QStringLiteral("Temp.bmp"), QStringLiteral("Temp.jpg")}));
        QCOMPARE(readFile(usersFrame), frameBytes);
        QCOMPARE(readFile(usersPicture), pictureBytes);
        QCOMPARE(entries(clientDir.path()), (QStringList{QStringLiteral("Temp.bmp"), QStringLiteral("Temp.jpg")}));
        QCOMPARE(readFile(clientsFrame), clientsFrameBytes);
        QCOMPARE(readFile(received), pictureBytes);
        QCOMPARE(entries(runtime.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestTwoCopiesPictures)
#include "test_twocopies_pictures.moc"
