// SPDX-License-Identifier: GPL-3.0-or-later
// The files of one send: the check before each offer, the texts a person
// reads while the batch goes and at its end.

#include "tests/specialfiles.h"
#include "transfer/filebatch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(FileBatch::Source::Refusal)

class TestFileBatch : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString file(const QString &name, qint64 size)
    {
        QFile f(m_dir.filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(size, 'x'));
        return f.fileName();
    }

private slots:
    void choiceText_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one") << QStringList{u"/p/a.jpg"_s} << u"/p/a.jpg"_s;
        QTest::newRow("twelve") << QStringList(12, u"/p/照片.jpg"_s) << u"/p/照片.jpg 等 12 個檔案"_s;
    }
    void choiceText()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, shown);
        QCOMPARE(FileBatch::choiceText(paths), shown);
    }

    // Files that fail their check are passed over with their reason, the
    // rest go in order; the texts follow what became of each.
    void checksAndTexts()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath(u"folder"_s));
        FileBatch batch({file(u"a.bin"_s, 1234567), m_dir.filePath(u"gone.bin"_s), m_dir.filePath(u"folder"_s),
                         file(u"空.bin"_s, 0), file(u"c.bin"_s, 10)});
        QCOMPARE(batch.totalBytes(), qint64(1234567 + 10));
        QCOMPARE(batch.next(), qsizetype(0));
        QCOMPARE(batch.statusText(65536, 1234567), u"第 1/5 個：a.bin  65,536 / 1,234,567 Bytes"_s);
        batch.finished(true);
        QCOMPARE(batch.doneBytes(), qint64(1234567));
        QCOMPARE(batch.next(), qsizetype(3)); // the missing file and the folder are passed over
        QCOMPARE(batch.statusText(0, 0), u"第 4/5 個：空.bin  0 / 0 Bytes"_s);
        batch.finished(true);
        QCOMPARE(batch.next(), qsizetype(4));
        batch.finished(false, u"連線被對方中斷"_s);
        QCOMPARE(batch.next(), qsizetype(-1));
        QVERIFY(!batch.allSent());
        QCOMPARE(batch.summary(), u"已傳送 2/5 個檔案：a.bin、空.bin\n未傳送：\ngone.bin：檔案不存在\n"
                                  "folder：只能傳送檔案\nc.bin：連線被對方中斷"_s);
    }

    void stopAndAllSent()
    {
        FileBatch batch({file(u"x.bin"_s, 1), file(u"y.bin"_s, 2), file(u"z.bin"_s, 3)});
        QCOMPARE(batch.next(), qsizetype(0));
        batch.finished(true);
        QCOMPARE(batch.next(), qsizetype(1));
        batch.stop(u"傳輸已中止"_s);
        QCOMPARE(batch.next(), qsizetype(-1));
        QCOMPARE(batch.summary(), u"已傳送 1/3 個檔案：x.bin\n未傳送：\ny.bin：傳輸已中止\nz.bin：傳輸已中止"_s);

        FileBatch whole({file(u"x.bin"_s, 1), file(u"y.bin"_s, 2)});
        while (whole.next() >= 0)
            whole.finished(true);
        QCOMPARE(whole.summary(), u"2 個檔案傳輸完畢！"_s);
    }

    // Only a regular file opens to be sent, and opening never waits: a FIFO
    // without a writer, a socket, a device and a folder are refused at once,
    // without being opened (opening a serial port resets the board on it).
    void openToSend_data()
    {
        using Refusal = FileBatch::Source::Refusal;
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("opened"); // whether the path was opened at all
        QTest::newRow("regular file") << u"file"_s << Refusal::None << 0 << true;
        QTest::newRow("empty file") << u"empty"_s << Refusal::None << 0 << true;
        QTest::newRow("FIFO") << u"fifo"_s << Refusal::NotAFile << 0 << false;
        QTest::newRow("socket") << u"socket"_s << Refusal::NotAFile << 0 << false;
        QTest::newRow("device") << u"device"_s << Refusal::NotAFile << 0 << false;
        QTest::newRow("folder") << u"folder"_s << Refusal::NotAFile << 0 << false;
        QTest::newRow("too large") << u"large"_s << Refusal::TooLarge << 0 << true;
        QTest::newRow("missing") << u"missing"_s << Refusal::CannotOpen << ENOENT << false;
    }
    void openToSend()
    {
        using Refusal = FileBatch::Source::Refusal;
        QFETCH(QString, kind);
        QFETCH(Refusal, refusal);
        QFETCH(int, error);
        QFETCH(bool, opened);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString path = dir.filePath(kind);
        qint64 size = 0;
        if (kind == u"file")
            path = file(u"open.bin"_s, size = 70000);
        else if (kind == u"empty")
            path = file(u"open.bin"_s, 0);
        else if (kind == u"fifo")
            QVERIFY(special::makeFifo(path));
        else if (kind == u"socket")
            QVERIFY(special::makeSocket(path));
        else if (kind == u"device")
            path = u"/dev/null"_s;
        else if (kind == u"folder")
            QVERIFY(QDir(dir.path()).mkdir(kind));
        else if (kind == u"large")
            QVERIFY(special::makeSparse(path, qint64(1) << 31));

        // Any open of it is heard; /dev/null, which others open too, is not watched.
        const Descriptor watcher(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        QVERIFY(watcher);
        const bool watched = kind != u"device" && kind != u"missing";
        if (watched)
            QVERIFY(::inotify_add_watch(watcher.get(), QFile::encodeName(path).constData(), IN_OPEN) >= 0);
        special::FifoRescue rescue(path);
        const FileBatch::Source source = FileBatch::openToSend(path);
        char events[4096];
        const bool heard = ::read(watcher.get(), events, sizeof events) > 0;
        QVERIFY2(!rescue.finish(), "the open waited for a writer");
        if (watched)
            QCOMPARE(heard, opened);
        QCOMPARE(source.refusal, refusal);
        QCOMPARE(source.error, error);
        QCOMPARE(bool(source.file), refusal == Refusal::None);
        if (!source.file)
            return;
        QCOMPARE(source.size, size);
        QVERIFY(source.file->isOpen() && !source.file->isSequential());
        QCOMPARE(source.file->size(), size);
        QVERIFY((::fcntl(source.file->handle(), F_GETFL) & O_NONBLOCK) == 0);
        QCOMPARE(::fcntl(source.file->handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // The descriptor opened is the one read: the file swapped for another
        // under its name since is not what goes.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(file(u"other.bin"_s, 5), path));
        QCOMPARE(source.file->readAll(), QByteArray(size, 'x'));
    }

    // A FIFO in a batch is skipped at once, with its reason; the files
    // around it go.
    void batchPassesOverFifo()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fifo = dir.filePath(u"pipe"_s);
        QVERIFY(special::makeFifo(fifo));
        special::FifoRescue rescue(fifo);
        FileBatch batch({file(u"a.bin"_s, 3), fifo, file(u"b.bin"_s, 4)});
        QCOMPARE(batch.totalBytes(), qint64(7));
        QCOMPARE(batch.next(), qsizetype(0));
        QVERIFY(batch.takeFile());
        batch.finished(true);
        QCOMPARE(batch.next(), qsizetype(2));
        const std::unique_ptr<QFile> b = batch.takeFile();
        QVERIFY(b && b->readAll() == "xxxx");
        QVERIFY(!batch.takeFile()); // taken once
        batch.finished(true);
        QCOMPARE(batch.next(), qsizetype(-1));
        QVERIFY2(!rescue.finish(), "the open waited for a writer");
        QCOMPARE(batch.summary(), u"已傳送 2/3 個檔案：a.bin、b.bin\n未傳送：\npipe：只能傳送檔案"_s);
    }

    // Whatever is skipped, whenever it turns out it can't go, the files sent
    // add up to the whole total at the end, and the total never goes wrong on
    // the way: not even beside files of exabytes (sparse, so they take no room).
    void totalIsWhatIsSent_data()
    {
        QTest::addColumn<QList<qint64>>("made");   // sizes when the batch is made
        QTest::addColumn<QList<qint64>>("atTurn"); // at each file's turn
        QTest::addColumn<qint64>("sent");
        constexpr qint64 kMissing = -1;
        constexpr qint64 kFolder = -2;
        const qint64 exa5 = qint64(5) << 60;
        const qint64 tooLarge = qint64(1) << 31;
        QTest::newRow("a missing file and a folder")
            << QList<qint64>{10, kMissing, kFolder, 20} << QList<qint64>{10, kMissing, kFolder, 20} << qint64(30);
        QTest::newRow("two files of 5 EiB") << QList<qint64>{10, exa5, exa5, 20} << QList<qint64>{10, exa5, exa5, 20}
                                            << qint64(30);
        QTest::newRow("grown too large before its turn")
            << QList<qint64>{10, 5, 20} << QList<qint64>{10, exa5, 20} << qint64(30);
        QTest::newRow("gone before its turn") << QList<qint64>{10, 5, 20} << QList<qint64>{10, kMissing, 20} << qint64(30);
        QTest::newRow("shrunk to a size that goes")
            << QList<qint64>{10, exa5, 20} << QList<qint64>{10, 7, 20} << qint64(37);
        QTest::newRow("nothing goes") << QList<qint64>{exa5, kMissing} << QList<qint64>{exa5, kMissing} << qint64(0);
        QTest::newRow("largest single files")
            << QList<qint64>{tooLarge - 1, tooLarge - 1, tooLarge} << QList<qint64>{tooLarge - 1, tooLarge - 1, tooLarge}
            << 2 * (tooLarge - 1);
    }
    void totalIsWhatIsSent()
    {
        QFETCH(QList<qint64>, made);
        QFETCH(QList<qint64>, atTurn);
        QFETCH(qint64, sent);
        const std::unique_ptr<QTemporaryDir> dir = special::folderFor(qint64(5) << 60, m_dir.path());
        if (!dir)
            QSKIP("no file system here holds a sparse file of 5 EiB");
        const auto shape = [&](qsizetype i, qint64 size) {
            const QString path = dir->filePath(QString::number(i));
            QFile::remove(path);
            QDir(dir->path()).rmdir(QString::number(i));
            if (size == -2)
                return QDir(dir->path()).mkdir(QString::number(i));
            return size == -1 || special::makeSparse(path, size);
        };
        QStringList paths;
        for (qsizetype i = 0; i < made.size(); ++i) {
            QVERIFY(shape(i, made[i]));
            paths << dir->filePath(QString::number(i));
        }
        FileBatch batch(paths);
        for (;;) {
            QVERIFY(batch.doneBytes() >= 0 && batch.doneBytes() <= batch.totalBytes());
            // The file whose turn comes next takes its size at that moment.
            for (qsizetype i = 0; i < made.size(); ++i)
                if (batch.entries().at(i).state == FileBatch::State::Waiting && made[i] != atTurn[i]) {
                    QVERIFY(shape(i, atTurn[i]));
                    break;
                }
            const qsizetype at = batch.next();
            if (at < 0)
                break;
            QVERIFY(batch.totalBytes() >= batch.doneBytes() + atTurn[at]);
            batch.finished(true);
        }
        QCOMPARE(batch.doneBytes(), sent);
        QCOMPARE(batch.totalBytes(), sent);
        QVERIFY((batch.totalBytes() >> FileBatch::barShift(batch.totalBytes())) <= std::numeric_limits<int>::max());
    }

    void barShift_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("shift");
        QTest::newRow("small") << qint64(1000) << 0;
        QTest::newRow("int's largest") << qint64(2147483647) << 0;
        QTest::newRow("one more") << qint64(2147483648) << 1;
        QTest::newRow("a terabyte") << (qint64(1) << 40) << 10;
    }
    void barShift()
    {
        QFETCH(qint64, total);
        QFETCH(int, shift);
        QCOMPARE(FileBatch::barShift(total), shift);
        QVERIFY((total >> shift) <= std::numeric_limits<int>::max());
    }
};

QTEST_GUILESS_MAIN(TestFileBatch)
#include "test_filebatch.moc"
