// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cp950.h"
#include "tests/specialfiles.h"
#include "transfer/filesave.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

using FileSave::Status;

// Exercises FileSave, FileSaver and TempFile on real files inside a temporary folder that is made
// the current directory, since names are saved relative to it. Data comes from memory or from a
// spool, goes through a direct save or a queued one, and is then judged by the result, the bytes
// on disk and a listing of the folder. The listing is what shows leftovers: a part file that stays
// behind changes it. Switches on TempFile and FileSave are static and steer how later objects
// behave, so they are set before the object they concern and put back after the test.
Q_DECLARE_METATYPE(FileSave::Status)

namespace {

// Gives a marker text when the file can't be opened, so a missing file fails a comparison visibly
// and isn't taken for an empty one.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A failed check returns from this helper only: the test is marked as failed, but its caller runs
// on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), content.size());
}

// Gives 0 when stat fails. stat follows symbolic links, so for a link this is the inode of its
// target.
ino_t inodeOf(const QString &path)
{
    struct stat s {};
    return ::stat(QFile::encodeName(path).constData(), &s) == 0 ? s.st_ino : 0;
}

// Says it holds `size` bytes, gives `good` of them, then fails or runs dry.
class BrokenData : public QIODevice {
public:
    // Opens itself, so a test can hand it straight to a save.
    BrokenData(qint64 size, qint64 good, bool fails) : m_size(size), m_good(good), m_fails(fails)
    {
        open(QIODevice::ReadOnly);
    }
    // Reports the promised size, not the bytes that will really come; the gap between the two is
    // what a save has to notice.
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // What is left of the good part, counted from the read position. With good = 1 MiB, a read
        // of 64 KiB at position 1 MiB - 10 gets 10 bytes, and the next one gets n = 0 and ends
        // below.
        const qint64 n = std::min(maxSize, m_good - pos());
        // The two ways to stop early: -1 is a read error, 0 is no more data though size() promised
        // more.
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

// QTest calls init() and cleanup() around each data row, not just around each test function, so
// rows can't see one another's files. A function ending in _data supplies the rows for the test it
// is named after.
class TestFileSave : public QObject {
    Q_OBJECT

private:
    // A pointer, because a new folder is needed for each row while the test object lives through
    // the whole run.
    QTemporaryDir *m_dir = nullptr;
    // Where the process stood before init(); cleanup() goes back there before the folder is
    // removed.
    QString m_oldCurrent;

    // Hidden entries are included because part files start with a dot and would otherwise go
    // unnoticed. System entries bring in things such as broken links.
    static QStringList listing() { return QDir::current().entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name); }

private slots:
    // Fixes the mask so that the permissions checked in save() come out as 0644 whatever the
    // environment sets.
    void initTestCase() { ::umask(022); }
    // Leaves exactly three entries: a.txt, .bashrc and sub. Tests that count or spell out the
    // listing depend on that.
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
        // The hook refers to a LockHolder local to the test that set it, so it must be gone before
        // another test makes a TempFile. cleanup() also runs after a failed row, which makes it
        // the right place to reset the switches.
        TempFile::setBeforeLock(nullptr);
        FileSave::setCopyAlways(false);
        TempFile::setNamelessAllowed(true);
        QDir::setCurrent(m_oldCurrent);
        delete m_dir;
        m_dir = nullptr;
    }

    // Every case runs from memory, from a spool file without a name, from a
    // part file, and from a spool that must be copied (as on another file
    // system). A name that is taken is never replaced: the next free one is used.
    void save_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("file"); // where the data must be, when saved
        QTest::addColumn<QString>("source");
        // 13 names times 4 sources make 52 rows. The source is part of the row name, since row
        // names should differ.
        for (const char *source : {"memory", "spool", "part file", "copied spool"}) {
            QTest::addRow("new file (%s)", source) << QByteArray("b.bin") << Status::Saved << QStringLiteral("b.bin") << QString::fromLatin1(source);
            QTest::addRow("existing file kept (%s)", source) << QByteArray("a.txt") << Status::Saved << QStringLiteral("a (2).txt") << QString::fromLatin1(source);
            QTest::addRow("chinese name (%s)", source) << cp950::fromUnicode(u"測試檔案.txt") << Status::Saved << QStringLiteral("測試檔案.txt") << QString::fromLatin1(source);
            // The second byte of this cp950 character equals an ASCII backslash. The name has to
            // be decoded as characters; looked at byte by byte it would seem to hold a separator.
            QTest::addRow("trail byte 5C (%s)", source) << QByteArray("\xB3\x5C.txt") << Status::Saved << QStringLiteral("許.txt") << QString::fromLatin1(source);
            // No name at all has a status of its own, apart from Failed, and comes without a
            // reason.
            QTest::addRow("empty name (%s)", source) << QByteArray() << Status::NoName << QString() << QString::fromLatin1(source);
            QTest::addRow("parent folder (%s)", source) << QByteArray("..") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("this folder (%s)", source) << QByteArray(".") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("existing start-up file (%s)", source) << QByteArray(".bashrc") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("new hidden file (%s)", source) << QByteArray(".x") << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("slash (%s)", source) << QByteArray("sub/x") << Status::Failed << QString() << QString::fromLatin1(source);
            // The length is given because the constructor would otherwise stop at the NUL and
            // leave a plain a.txt, which is a name that saves.
            QTest::addRow("NUL (%s)", source) << QByteArray("a.txt\0x", 7) << Status::Failed << QString() << QString::fromLatin1(source);
            QTest::addRow("name of a folder (%s)", source) << QByteArray("sub") << Status::Saved << QStringLiteral("sub (2)") << QString::fromLatin1(source);
            // 100 characters are 200 bytes in cp950 but 300 in UTF-8, over the usual limit of 255:
            // the length that counts is that of the name on disk.
            QTest::addRow("too long (%s)", source) << cp950::fromUnicode(QString(100, QChar(0x6A94))) << Status::Failed << QString() << QString::fromLatin1(source);
        }
    }
    void save()
    {
        QFETCH(QByteArray, name);
        QFETCH(Status, status);
        QFETCH(QString, file);
        QFETCH(QString, source);

        // Taken before the spool exists, as a spool with a part file would show up in it.
        const QStringList before = listing();
        const QByteArray data = QByteArray("new data ").repeated(50000);
        QBuffer memory;
        std::unique_ptr<TempFile> spoolFile;
        QIODevice *device = &memory;
        if (source != u"memory") {
            // Must come before the TempFile is made, which is when it gets a name or goes without
            // one.
            TempFile::setNamelessAllowed(source != u"part file");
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
        // A reason is given for Failed and for nothing else: Saved and NoName both leave it empty.
        QCOMPARE(result.reason.isEmpty(), status != Status::Failed);
        QCOMPARE(result.savedAs, file);
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
        QCOMPARE(contentOf(QStringLiteral(".bashrc")), QByteArray("old start-up"));
        QVERIFY(QFileInfo(QStringLiteral("sub")).isDir());
        if (status == Status::Saved) {
            QVERIFY(contentOf(file) == data);
            // Qt reports the rights of the file's owner and of the current user apart. The test
            // owns the file, so both sets appear: together with group and others this is 0644.
            QCOMPARE(QFileInfo(file).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
        }
        QStringList expected = before;
        if (!file.isEmpty() && !expected.contains(file))
            expected.append(file);
        expected.sort();
        // After a refused or copied save the spool may still have its part file. Dropping it first
        // means the listing below may differ from the earlier one by the saved file alone.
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
        // Promises 3 MiB and gives 1 MiB. The name is taken as well, so a half-written "a (2).txt"
        // would show in the listing.
        BrokenData data(3 << 20, 1 << 20, fails);
        const FileSave::Result result = FileSave::save("a.txt", &data);
        QCOMPARE(result.status, Status::Failed);
        QVERIFY(!result.reason.isEmpty());
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
        QCOMPARE(listing(), before);
    }

    void symlinkKeptNotFollowed_data()
    {
        QTest::addColumn<bool>("spool");
        QTest::newRow("memory") << false;
        QTest::newRow("spool") << true;
    }
    // The link counts as a taken name although it points out of the folder. Writing through it
    // would change the victim, and replacing it would lose the link; both are checked.
    void symlinkKeptNotFollowed()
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
        QCOMPARE(FileSave::save("link.txt", device).savedAs, QStringLiteral("link (2).txt"));
        QVERIFY(QFileInfo(QStringLiteral("link.txt")).isSymLink());
        QCOMPARE(contentOf(QStringLiteral("link (2).txt")), QByteArray("received"));
        QCOMPARE(contentOf(victim), QByteArray("keep me"));
    }

    // A spool in the working directory becomes the saved file by a link:
    // the same bytes on disk, no second copy.
    void spoolMovedIntoPlace_data()
    {
        QTest::addColumn<bool>("nameless");
        QTest::newRow("without a name") << true;
        QTest::newRow("part file") << false;
    }
    // Equal inodes prove that the spool itself got the name, where equal content alone would also
    // fit a copy.
    void spoolMovedIntoPlace()
    {
        QFETCH(bool, nameless);
        TempFile::setNamelessAllowed(nameless);
        const QByteArray data(3 << 20, 's');
        const QString saved = QStringLiteral("big.bin");
        ino_t spoolInode = 0;
        {
            TempFile spool(QDir::current());
            QCOMPARE(spool.write(data), data.size());
            QCOMPARE(spool.path().isEmpty(), nameless);
            QCOMPARE(listing().size(), nameless ? 3 : 4); // a part file shows
            struct stat s {};
            // Read while the spool still holds its file; after the save it no longer does.
            QVERIFY(::fstat(spool.handle(), &s) == 0);
            spoolInode = s.st_ino;
            QCOMPARE(FileSave::save("big.bin", &spool).status, Status::Saved);
            QVERIFY(!spool.holdsFile());
        }
        // Checked after the spool is destroyed: its end must not take the saved file along, and no
        // part name may be left.
        QCOMPARE(inodeOf(saved), spoolInode);
        QVERIFY(contentOf(saved) == data);
        QCOMPARE(listing(), (QStringList{QStringLiteral(".bashrc"), QStringLiteral("a.txt"), saved, QStringLiteral("sub")}));
    }

    // Saves run in the order asked for, each reported once it is over, from
    // the event loop; the spool of each is taken over at once.
    void saverKeepsOrder()
    {
        // Forces a real copy of 8 MiB for the first save. If saves ran side by side, the tiny
        // second one could overtake it and take "a (2).txt".
        FileSave::setCopyAlways(true);
        FileSaver saver;
        QStringList done;
        const QByteArray first(8 << 20, '1');
        {
            TempFile spool(QDir::current());
            QCOMPARE(spool.write(first), first.size());
            saver.save("a.txt", &spool, [&](const FileSave::Result &r) { done << u"first %1 %2"_s.arg(int(r.status)).arg(r.savedAs); });
            QVERIFY(!spool.holdsFile()); // taken over: nothing left for its old owner to remove
        }
        QBuffer second;
        second.setData("second");
        second.open(QIODevice::ReadOnly);
        saver.save("a.txt", &second, [&](const FileSave::Result &r) { done << u"second %1 %2"_s.arg(int(r.status)).arg(r.savedAs); });
        // A refused name waits its turn too: it is reported after the two saves before it, not
        // from within this call.
        saver.save("..", &second, [&](const FileSave::Result &r) { done << u"refused %1"_s.arg(int(r.status)); });
        // Still empty because the event loop hasn't run since the calls; QTRY_VERIFY below runs it
        // and lets the reports in.
        QVERIFY(done.isEmpty());
        QVERIFY(saver.busy());
        QTRY_VERIFY(!saver.busy());
        // The numbers are Status values, 0 for Saved and 2 for Failed, so reordering that enum
        // breaks these texts.
        QCOMPARE(done, (QStringList{u"first 0 a (2).txt"_s, u"second 0 a (3).txt"_s, u"refused 2"_s}));
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
        QVERIFY(contentOf(QStringLiteral("a (2).txt")) == first);
        QCOMPARE(contentOf(QStringLiteral("a (3).txt")), QByteArray("second"));
    }

    // A saver that goes while it copies leaves the old file or the whole new
    // one, and no working file.
    void saverGoneDuringCopy()
    {
        FileSave::setCopyAlways(true);
        // Large, to make it likely that the copy is still under way when the saver goes. The
        // spool, declared later, is destroyed first.
        const QByteArray data(64 << 20, 'n');
        {
            FileSaver saver;
            TempFile spool(QDir::current());
            QCOMPARE(spool.write(data), data.size());
            saver.save("a.txt", &spool, [](const FileSave::Result &) { QFAIL("reported after the saver went"); });
        }
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
        QStringList left = listing();
        // Timing decides whether the copy got done, so both outcomes pass. If the new file is
        // there it must be whole; with it taken off the list, only the three entries from init()
        // may remain.
        if (left.removeAll(QStringLiteral("a (2).txt")) == 1)
            QVERIFY(contentOf(QStringLiteral("a (2).txt")) == data);
        QCOMPARE(left, (QStringList{QStringLiteral(".bashrc"), QStringLiteral("a.txt"), QStringLiteral("sub")}));
    }

    // A save whose thread can't start fails like any other, and the next goes on.
    void saverWithoutThread()
    {
        FileSaver saver;
        QList<FileSave::Result> done;
        QBuffer data;
        data.setData("data");
        data.open(QIODevice::ReadOnly);
        FileSaver::setThreadsFail(true);
        saver.save("b.txt", &data, [&](const FileSave::Result &r) { done << r; });
        // Switched back at once so that only the save of b.txt is hit. cleanup() doesn't reset
        // this switch.
        FileSaver::setThreadsFail(false);
        saver.save("c.txt", &data, [&](const FileSave::Result &r) { done << r; });
        QTRY_COMPARE(done.size(), 2);
        QCOMPARE(done[0].status, Status::Failed);
        QCOMPARE(done[0].reason, QStringLiteral("檔案 b.txt 無法儲存：記憶體不足"));
        QCOMPARE(done[1].status, Status::Saved);
        QVERIFY(!QFileInfo::exists(QStringLiteral("b.txt")));
    }

    // Saves of one name at the same time each get a name of their own.
    void concurrentSavesNeverShareAName()
    {
        constexpr int kSaves = 8;
        // Sized before the threads start, so each writes an element of its own and the list never
        // grows under them. The checks wait until the threads are joined.
        QList<FileSave::Result> results(kSaves);
        std::vector<std::thread> threads;
        for (int i = 0; i < kSaves; ++i)
            threads.emplace_back([&results, i] {
                QBuffer data;
                data.setData(QByteArray::number(i));
                data.open(QIODevice::ReadOnly);
                results[i] = FileSave::save("a.txt", &data);
            });
        for (std::thread &t : threads)
            t.join();
        QSet<QString> names;
        for (int i = 0; i < kSaves; ++i) {
            QCOMPARE(results[i].status, Status::Saved);
            names << results[i].savedAs;
            // Distinct names alone wouldn't show that one save overwrote another's file; each file
            // must hold the number of its own thread.
            QCOMPARE(contentOf(results[i].savedAs), QByteArray::number(i));
        }
        QCOMPARE(names.size(), kSaves);
        QVERIFY(!names.contains(QStringLiteral("a.txt")));
        QCOMPARE(contentOf(QStringLiteral("a.txt")), QByteArray("old content"));
    }

    void numberedName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("nameMax");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("extension") << u"notes.txt"_s << 2 << 255 << u"notes (2).txt"_s;
        QTest::newRow("no extension") << u"notes"_s << 3 << 255 << u"notes (3)"_s;
        QTest::newRow("last extension") << u"a.tar.gz"_s << 2 << 255 << u"a.tar (2).gz"_s;
        QTest::newRow("chinese") << u"報告.bin"_s << 10 << 255 << u"報告 (10).bin"_s;
        // The limit is in UTF-8 bytes. " (2)" and ".bin" take 4 each, leaving 5 of 13: one
        // character of 3 bytes fits, two would need 6. The cut falls between characters, and the
        // result has 11 bytes.
        QTest::newRow("cut to fit") << u"報告書.bin"_s << 2 << 13 << u"報 (2).bin"_s;
        // The dot starts an empty extension, so the number goes in front of it.
        QTest::newRow("trailing dot") << u"x."_s << 2 << 255 << u"x (2)."_s;
    }
    void numberedName()
    {
        QFETCH(QString, name);
        QFETCH(int, number);
        QFETCH(int, nameMax);
        QFETCH(QString, numbered);
        QCOMPARE(FileSave::numberedName(name, number, nameMax), numbered);
    }

    // Names are checked against the folder's limits before any byte is kept.
    void checkName_data()
    {
        // The length limit and the file system type are passed in, so the rules for vfat and exfat
        // are tested without such a volume.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("nameMax");
        QTest::addColumn<long>("fsType");
        QTest::addColumn<int>("error");
        const long ext4 = 0xEF53, vfat = 0x4d44, exfat = 0x2011BAB0;
        QTest::newRow("plain") << u"a.txt"_s << 255 << ext4 << 0;
        QTest::newRow("85 chinese: 255 bytes") << QString(85, QChar(0x6A94)) << 255 << ext4 << 0;
        QTest::newRow("86 chinese: 258 bytes") << QString(86, QChar(0x6A94)) << 255 << ext4 << ENAMETOOLONG;
        QTest::newRow("question mark, ext4") << u"a?.txt"_s << 255 << ext4 << 0;
        QTest::newRow("question mark, vfat") << u"a?.txt"_s << 255 << vfat << EINVAL;
        QTest::newRow("colon, exfat") << u"a:b"_s << 255 << exfat << EINVAL;
        QTest::newRow("tab, vfat") << u"a	b"_s << 255 << vfat << EINVAL;
        // Each of these characters ends in byte 5C in cp950. A backslash isn't allowed on vfat, so
        // the check must look at decoded characters, not at the bytes received.
        QTest::newRow("chinese, vfat") << u"許功蓋.txt"_s << 255 << vfat << 0;
        QTest::newRow("hidden") << u".x"_s << 255 << ext4 << EINVAL;
    }
    void checkName()
    {
        QFETCH(QString, name);
        QFETCH(int, nameMax);
        QFETCH(long, fsType);
        QFETCH(int, error);
        QCOMPARE(FileSave::checkName(cp950::fromUnicode(name), nameMax, fsType), error);
    }

    // A part file whose lock is refused (held through another open file,
    // as another copy sweeping the folder holds it; or a folder without
    // locks) is not left behind, the lock never waits, and the failure is
    // told with its reason. A lock refused once is a copy's sweep passing
    // by: a part file of another name does.
    void partLockRefused_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<bool>("made");
        QTest::newRow("always") << std::numeric_limits<int>::max() << false;
        QTest::newRow("once") << 1 << true;
    }
    void partLockRefused()
    {
        QFETCH(int, refusals);
        QFETCH(bool, made);
        // Forces a part file, the kind that has a name and a lock to be refused.
        TempFile::setNamelessAllowed(false);
        special::LockHolder holder(refusals);
        // The holder gets to the new part file first, so the lock TempFile then asks for is
        // already taken.
        TempFile::setBeforeLock([&holder](int folder, const QByteArray &name) { holder.lock(folder, name); });
        const QStringList before = listing();
        {
            TempFile spool(QDir::current());
            QVERIFY2(!holder.finish(), "the lock waited for the file to be let go");
            QCOMPARE(spool.isOpen(), made);
            // Proves that the hook ran and a lock was held; without it the row for one refusal
            // could pass with nothing refused.
            QVERIFY(holder.locked() >= 1);
            if (made) {
                // The refusal of the first name must not linger as an error once a second name has
                // worked.
                QCOMPARE(spool.error(), 0);
                // Just one entry more: the refused part file is already gone while the spool is
                // still open.
                QCOMPARE(listing().size(), before.size() + 1);
                QVERIFY(QFileInfo::exists(spool.path()));
            } else {
                QCOMPARE(spool.error(), EWOULDBLOCK);
                QCOMPARE(listing(), before);
            }
        }
        QCOMPARE(listing(), before);
        if (made)
            return;

        // Saving data held in memory goes through a part file too: it fails
        // with the reason, and leaves nothing.
        special::LockHolder again(refusals);
        // A new holder, since the first one is finished; the hook is pointed at it before the save
        // makes its part file.
        TempFile::setBeforeLock([&again](int folder, const QByteArray &name) { again.lock(folder, name); });
        QBuffer data;
        data.setData("data");
        QVERIFY(data.open(QIODevice::ReadOnly));
        const FileSave::Result result = FileSave::save("b.bin", &data);
        QVERIFY(!again.finish());
        QCOMPARE(result.status, Status::Failed);
        QCOMPARE(result.error, EWOULDBLOCK);
        QCOMPARE(result.reason, u"檔案 b.bin 無法儲存：正被其他程式使用"_s);
        QCOMPARE(listing(), before);
    }

    // Part files of a copy that died go at the next start; those of a running
    // copy (locked) and other files stay.
    void sweep()
    {
        TempFile::setNamelessAllowed(false);
        // Stands for a running copy. Its lock must hold off the sweep even though both are in the
        // same process.
        TempFile held(QDir::current());
        QVERIFY(!held.path().isEmpty());
        writeFile(QStringLiteral(".tamsi-00000000000000ab.part"), "left by a dead copy");
        // Has the prefix and the ending but not the hexadecimal digits between them. Neither this
        // file nor the one above is locked, so the name alone decides which goes.
        writeFile(QStringLiteral(".tamsi-notours.part"), "someone's");
        const QStringList before = listing();
        QCOMPARE(TempFile::sweep(QDir::current()), 1);
        QStringList after = before;
        after.removeAll(QStringLiteral(".tamsi-00000000000000ab.part"));
        QCOMPARE(listing(), after);
        QVERIFY(QFileInfo::exists(held.path()));
    }
};

// Gives the tests an event loop without needing a display; FileSaver's reports depend on that
// loop.
QTEST_GUILESS_MAIN(TestFileSave)
#include "test_filesave.moc"
