// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cp950.h"
#include "transfer/filesave.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

using FileSave::Status;

Q_DECLARE_METATYPE(FileSave::Status)

namespace {

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), content.size());
}

ino_t inodeOf(const QString &path)
{
    struct stat s {};
    return ::stat(QFile::encodeName(path).constData(), &s) == 0 ? s.st_ino : 0;
}

// Says it holds `size` bytes, gives `good` of them, then fails or runs dry.
class BrokenData : public QIODevice {
public:
    BrokenData(qint64 size, qint64 good, bool fails) : m_size(size), m_good(good), m_fails(fails)
    {
        open(QIODevice::ReadOnly);
    }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min(maxSize, m_good - pos());
        if (n <= 0)
            return m_fails ? -1 : 0;
        std::fill_n(data, n, 'b');
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_size;
    qint64 m_good;
    bool m_fails;
};

} // namespace

class TestFileSave : public QObject {
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    QString m_oldCurrent;

    static QStringList listing() { return QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name); }

private slots:
    void initTestCase() { ::umask(022); }
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_oldCurrent = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        writeFile(QStringLiteral("a.txt"), "old content");
        writeFile(QStringLiteral(".bashrc"), "old start-up");
        QVERIFY(QDir::current().mkdir(QStringLiteral("sub")));
    }
    void cleanup()
    {
        FileSave::setCopyAlways(false);
        QDir::setCurrent(m_oldCurrent);
        delete m_dir;
        m_dir = nullptr;
    }

    // Every case runs from memory, from a spool file, and from a spool file
    // that must be copied (as on another file system).
    void save_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("file"); // where the data must be, when saved
        QTest::addColumn<QString>("source");
        for (const char *source : {"memory", "spool", "copied spool"}) {
            QTest::addRow("new file (%s)", source) << QByteArray("b.bin") << Status::Saved << QStringLiteral("b.bin") << QString::fromLatin1(source);
            QTest::addRow("existing file replaced (%s)", source) << QByteArray("a.txt") << Status::Saved << QStringLiteral("a.txt") << QString::fromLatin1(source);
            QTest::addRow("chinese name (%s)", source) << cp950::fromUnicode(u"測試檔案.txt") << Status::Saved << QStringLiteral("測試檔案.txt") << QString::fromLatin1(source);
            QTest::addRow("trail byte 5C (%s)", source) << QByteArray("\xB3\x5C.txt") << Status::Saved << QStringLiteral("許.txt") << QString::fromLatin1(source);
            QTest::addRow("empty name (%s)", source) << QByteArray() << Status::NoName << QString() << QString::fromLatin1(source);
            QTest::addRow("parent folder (%s)", source) << QByteArray("..") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("this folder (%s)", source) << QByteArray(".") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("existing start-up file (%s)", source) << QByteArray(".bashrc") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("new hidden file (%s)", source) << QByteArray(".x") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("slash (%s)", source) << QByteArray("sub/x") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("NUL (%s)", source) << QByteArray("a.txt\0x", 7) << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("name of a folder (%s)", source) << QByteArray("sub") << Status::Failed << QString() << QString::fromLatin1(source);
        }
    }
    void save()
    {
        QFETCH(QByteArray, name);
        QFETCH(Status, status);
        QFETCH(QString, file);
        QFETCH(QString, source);

        const QStringList before = listing();
        const QByteArray data = QByteArray("new data ").repeated(50000);
        QBuffer memory;
        std::unique_ptr<TempFile> spoolFile;
        QIODevice *device = &memory;
        if (source != u"memory") {
            spoolFile = std::make_unique<TempFile>(QDir::current());
            QVERIFY(spoolFile->isOpen());
            QCOMPARE(spoolFile->write(data), data.size());
            device = spoolFile.get();
            FileSave::setCopyAlways(source == u"copied spool");
        } else {
            memory.setData(data);
            memory.open(QIODevice::ReadOnly);
        }
        device->seek(1234); // saved from the start all the same

        const FileSave::Result result = FileSave::save(name, device);
        QCOMPARE(result.status, status);
        QCOMPARE(result.reason.isEmpty(), status != Status::Failed);
        if (status == Status::Saved) {
            QVERIFY(contentOf(file) == data);
            QCOMPARE(QFileInfo(file).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
        } else {
            QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
            QCOMPARE(contentOf(QStringLiteral(".bashrc")), QByteArray("old start-up"));
            QVERIFY(QFileInfo(QStringLiteral("sub")).isDir());
        }
        QStringList expected = before;
        if (!file.isEmpty() && !expected.contains(file))
            expected.append(file);
        expected.sort();
        spoolFile.reset();
        QCOMPARE(listing(), expected);
    }

    void brokenData_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("read error") << true;
        QTest::newRow("runs dry") << false;
    }
    void brokenData()
    {
        QFETCH(bool, fails);
        const QStringList before = listing();
        BrokenData data(3 << 20, 1 << 20, fails);
        const FileSave::Result result = FileSave::save("a.txt", &data);
        QCOMPARE(result.status, Status::Failed);
        QVERIFY(!result.reason.isEmpty());
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
        QCOMPARE(listing(), before);
    }

    void symlinkReplacedNotFollowed_data()
    {
        QTest::addColumn<bool>("spool");
        QTest::newRow("memory") << false;
        QTest::newRow("spool") << true;
    }
    void symlinkReplacedNotFollowed()
    {
        QFETCH(bool, spool);
        QTemporaryDir elsewhere;
        const QString victim = elsewhere.filePath(QStringLiteral("victim"));
        writeFile(victim, "keep me");
        QVERIFY(QFile::link(victim, QStringLiteral("link.txt")));

        QBuffer memory;
        TempFile spoolFile(QDir::current());
        QIODevice *device = &memory;
        if (spool) {
            QCOMPARE(spoolFile.write("received"), qint64(8));
            device = &spoolFile;
        } else {
            memory.setData("received");
            memory.open(QIODevice::ReadOnly);
        }
        QCOMPARE(FileSave::save("link.txt", device).status, Status::Saved);
        QVERIFY(!QFileInfo(QStringLiteral("link.txt")).isSymLink());
        QCOMPARE(contentOf(QStringLiteral("link.txt")), QByteArray("received"));
        QCOMPARE(contentOf(victim), QByteArray("keep me"));
    }

    // A spool file in the working directory becomes the saved file by a
    // rename: the same bytes on disk, no second copy.
    void spoolMovedIntoPlace()
    {
        const QByteArray data(3 << 20, 's');
        const QString saved = QStringLiteral("big.bin");
        ino_t spoolInode = 0;
        {
            TempFile spool(QDir::current());
            QCOMPARE(spool.write(data), data.size());
            spoolInode = inodeOf(spool.path());
            QCOMPARE(FileSave::save("big.bin", &spool).status, Status::Saved);
            QVERIFY(spool.path().isEmpty());
        }
        QCOMPARE(inodeOf(saved), spoolInode);
        QVERIFY(contentOf(saved) == data);
        QCOMPARE(listing(), (QStringList{QStringLiteral(".bashrc"), QStringLiteral("a.txt"), saved, QStringLiteral("sub")}));
    }

    // Saves run in the order asked for, each reported once it is over, from
    // the event loop; the spool of each is taken over at once.
    void saverKeepsOrder()
    {
        FileSave::setCopyAlways(true);
        FileSaver saver;
        QStringList done;
        const QByteArray first(8 << 20, '1');
        {
            TempFile spool(QDir::current());
            QCOMPARE(spool.write(first), first.size());
            saver.save("a.txt", &spool, [&](const FileSave::Result &r) { done << u"first %1"_qs.arg(int(r.status)); });
            QVERIFY(spool.path().isEmpty()); // taken over: nothing left for its old owner to remove
        }
        QBuffer second;
        second.setData("second");
        second.open(QIODevice::ReadOnly);
        saver.save("a.txt", &second, [&](const FileSave::Result &r) { done << u"second %1"_qs.arg(int(r.status)); });
        saver.save("..", &second, [&](const FileSave::Result &r) { done << u"refused %1"_qs.arg(int(r.status)); });
        QVERIFY(done.isEmpty());
        QVERIFY(saver.busy());
        QTRY_VERIFY(!saver.busy());
        QCOMPARE(done, (QStringList{u"first 0"_qs, u"second 0"_qs, u"refused 2"_qs}));
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("second"));
        QCOMPARE(listing(), (QStringList{QStringLiteral(".bashrc"), QStringLiteral("a.txt"), QStringLiteral("sub")}));
    }

    // A saver that goes while it copies leaves the old file or the whole new
    // one, and no working file.
    void saverGoneDuringCopy()
    {
        FileSave::setCopyAlways(true);
        const QByteArray data(64 << 20, 'n');
        {
            FileSaver saver;
            TempFile spool(QDir::current());
            QCOMPARE(spool.write(data), data.size());
            saver.save("a.txt", &spool, [](const FileSave::Result &) { QFAIL("reported after the saver went"); });
        }
        const QByteArray now = contentOf(QStringLiteral("a.txt"));
        QVERIFY(now == "old content" || now == data);
        QCOMPARE(listing(), (QStringList{QStringLiteral(".bashrc"), QStringLiteral("a.txt"), QStringLiteral("sub")}));
    }
};

QTEST_GUILESS_MAIN(TestFileSave)
#include "test_filesave.moc"
