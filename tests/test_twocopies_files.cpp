// SPDX-License-Identifier: GPL-3.0-or-later
// A file passed between two copies of the program, each in its own process on
// its own loopback address: a whole transfer each way, and an abort from
// either end while the data is on its way.

#include "peerprocess.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

namespace {
const CopyNet kNet;
const QString kServerAddress = kNet.address(0);
const int kPort = kNet.controlPort;
// 許 ends in the byte 0x5C, which must not be taken for a folder separator.
const QString kFileName = QStringLiteral("許功蓋 報告.bin");

QByteArray pattern(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xFF);
    return data;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray boxes(const QString &captionAndText)
{
    return "boxes " + PeerProcess::enc(captionAndText);
}

} // namespace

class TestTwoCopiesFiles : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_serverDir, m_clientDir;
    std::unique_ptr<PeerProcess> m_server, m_client;

    void link()
    {
        QVERIFY(linkCopies(*m_server, *m_client, kServerAddress, kPort));
    }

    struct Ends {
        PeerProcess *sender;
        PeerProcess *receiver;
        QString senderDir;
        QString receiverDir;
    };

    Ends ends(bool clientSends)
    {
        if (clientSends)
            return {m_client.get(), m_server.get(), m_clientDir->path(), m_serverDir->path()};
        return {m_server.get(), m_client.get(), m_serverDir->path(), m_clientDir->path()};
    }

private slots:
    void init()
    {
        m_serverDir = std::make_unique<QTemporaryDir>();
        m_clientDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_serverDir->isValid() && m_clientDir->isValid());
        m_server = std::make_unique<PeerProcess>(kNet, 0, m_serverDir->path());
        m_client = std::make_unique<PeerProcess>(kNet, 1, m_clientDir->path());
        QVERIFY(m_server->started());
        QVERIFY(m_client->started());
    }

    void cleanup()
    {
        m_client.reset();
        m_server.reset();
        m_clientDir.reset();
        m_serverDir.reset();
    }

    void transfer_data()
    {
        QTest::addColumn<bool>("clientSends");
        QTest::newRow("client to server") << true;
        QTest::newRow("server to client") << false;
    }

    // Several files in a row, small and large (spooled at the receiver, not a
    // whole number of pieces), one under a Chinese name: each arrives whole
    // under its own name, both ends show the whole count as a person reads
    // it, both say so and hide their windows.
    void transfer()
    {
        QFETCH(bool, clientSends);
        link();
        const Ends e = ends(clientSends);
        const QList<std::pair<QString, qint64>> files{
            {u"small.txt"_qs, 300}, {u"big.bin"_qs, 24 * 1024 * 1024 + 4321}, {kFileName, 3 * 1024 * 1024 + 7}};
        QStringList received;
        for (const auto &[name, size] : files) {
            const QByteArray data = pattern(size);
            const QString path = QDir(e.senderDir).filePath(name);
            QVERIFY(writeFile(path, data));

            QCOMPARE(e.sender->call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
            QCOMPARE(e.sender->call("send"), QByteArray("ok"));

            const QByteArray done = boxes(u"Tamsi|檔案傳輸完畢！"_qs);
            QCOMPARE(e.receiver->waitFor("boxes", done, 60000), done);
            QCOMPARE(e.sender->waitFor("boxes", done, 60000), done);
            QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
            received << name;
            received.sort();
            QCOMPARE(entries(e.receiverDir), received); // under its own name, no spool file left behind
            QVERIFY2(readFile(QDir(e.receiverDir).filePath(name)) == data, qPrintable(name));

            QLocale grouping(QLocale::English);
            const QString count = grouping.toString(size);
            const QByteArray whole = QByteArray::number(size) + '/' + QByteArray::number(size) + ' '
                + PeerProcess::enc(count + u" / "_qs + count + u" Bytes"_qs);
            QCOMPARE(e.sender->call("send-state"), whole);
            QCOMPARE(e.receiver->waitFor("receive-state", whole + ' ' + PeerProcess::enc(name)),
                     whole + ' ' + PeerProcess::enc(name));

            QCOMPARE(e.sender->call("visible SendForm"), QByteArray("0"));
            QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray("0"));
            QCOMPARE(e.sender->call("boxes"), QByteArray("boxes"));
            QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        }
    }

    void abort_data()
    {
        QTest::addColumn<bool>("clientSends");
        QTest::addColumn<bool>("senderAborts");
        QTest::newRow("sender aborts, client sends") << true << true;
        QTest::newRow("sender aborts, server sends") << false << true;
        QTest::newRow("receiver aborts, client sends") << true << false;
        QTest::newRow("receiver aborts, server sends") << false << false;
    }

    // The abort lands while the send stands still with part of the data out.
    // The aborting end says so and hides its window, the other end shows the
    // abort text (and, in the server role, closes its transfer window), the
    // sender's failure stays silent, and the receiver keeps the old file of
    // that name untouched with nothing else left in its folder.
    void abort()
    {
        QFETCH(bool, clientSends);
        QFETCH(bool, senderAborts);
        link();
        const Ends e = ends(clientSends);
        const QString path = QDir(e.senderDir).filePath(kFileName);
        QVERIFY(writeFile(path, pattern(8 * 1024 * 1024)));
        QVERIFY(writeFile(QDir(e.receiverDir).filePath(kFileName), "old content"));

        QCOMPARE(e.sender->call("pick " + PeerProcess::enc(path)), "ok " + PeerProcess::enc(path));
        QCOMPARE(e.sender->call("pause-send 2097152"), QByteArray("ok"));
        QCOMPARE(e.sender->call("send"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("paused", "1"), QByteArray("1"));
        QCOMPARE(e.sender->call("sending"), QByteArray("1"));
        QCOMPARE(e.receiver->waitFor("receiving", "1"), QByteArray("1"));
        QCOMPARE(e.receiver->waitFor("visible ReceiveForm", "1"), QByteArray("1"));
        // Two turns of the receiver's event loop: the progress messages sent so
        // far are read before the abort message follows them.
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));

        const QByteArray stopped = boxes(u"錯誤|檔案傳輸中止！"_qs);
        if (senderAborts) {
            QCOMPARE(e.sender->call("abort-send"), QByteArray("ok"));
            QCOMPARE(e.sender->waitFor("boxes", stopped), stopped);
            const QByteArray told = boxes(u"錯誤|傳送端中止檔案傳輸！"_qs);
            QCOMPARE(e.receiver->waitFor("boxes", told), told);
        } else {
            QCOMPARE(e.receiver->call("abort-receive"), QByteArray("ok"));
            QCOMPARE(e.receiver->waitFor("boxes", stopped), stopped);
            const QByteArray told = boxes(u"錯誤|接收端中止檔案傳輸！"_qs);
            QCOMPARE(e.sender->waitFor("boxes", told), told);
        }
        QCOMPARE(e.sender->call("resume-send"), QByteArray("ok"));
        QCOMPARE(e.sender->waitFor("sending", "0"), QByteArray("0"));
        QCOMPARE(e.receiver->waitFor("receiving", "0"), QByteArray("0"));

        QCOMPARE(e.sender->call("boxes"), QByteArray("boxes"));
        QCOMPARE(e.receiver->call("boxes"), QByteArray("boxes"));
        const bool senderIsServer = !clientSends;
        const bool senderShown = !senderAborts && !senderIsServer;
        const bool receiverShown = senderAborts && senderIsServer;
        QCOMPARE(e.sender->call("visible SendForm"), QByteArray(senderShown ? "1" : "0"));
        QCOMPARE(e.receiver->call("visible ReceiveForm"), QByteArray(receiverShown ? "1" : "0"));
        QCOMPARE(entries(e.receiverDir), QStringList{kFileName});
        QCOMPARE(readFile(QDir(e.receiverDir).filePath(kFileName)), QByteArray("old content"));
    }
};

QTEST_GUILESS_MAIN(TestTwoCopiesFiles)
#include "test_twocopies_files.moc"
