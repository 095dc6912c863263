// SPDX-License-Identifier: GPL-3.0-or-later
// The working files' folder across runs: one left by a run that was killed
// is swept by the next start, one of a run still going is not, and nothing
// reached through a link is touched; at a run's end it goes for good.
//
// The runs are this program again (TAMSI_SCRATCH_RUN set): it makes its
// folder, writes a picture there, prints the folder's path and waits for its
// standard input to close, then ends as the program does.

#include "desktop/scratchfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

int run()
{
    const QString picture = ScratchFolder::filePath(u"Temp.jpg"_s);
    if (picture.isEmpty() || !writeFile(picture, "picture"))
        return 1;
    std::printf("%s\n", QFile::encodeName(QFileInfo(picture).path()).constData());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    ScratchFolder::finish();
    return 0;
}

// Nothing at `path`, not even a link.
bool gone(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) != 0;
}

} // namespace

class TestScratchFolder : public QObject {
    Q_OBJECT

    QByteArray m_runtime, m_temp;

    // A run of this program with its folder made; its folder's path.
    static QString startRun(QProcess &process)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"TAMSI_SCRATCH_RUN"_s, u"1"_s);
        process.setProcessEnvironment(environment);
        process.start(QCoreApplication::applicationFilePath(), QStringList());
        while (!process.canReadLine() && process.waitForReadyRead(10000)) {
        }
        return QString::fromLocal8Bit(process.readLine()).trimmed();
    }

private slots:
    void initTestCase()
    {
        m_runtime = qgetenv("XDG_RUNTIME_DIR");
        m_temp = qgetenv("TMPDIR");
    }
    void cleanup()
    {
        ScratchFolder::remove();
        qputenv("XDG_RUNTIME_DIR", m_runtime);
        qputenv("TMPDIR", m_temp);
    }

    // What a killed run leaves, as the next start finds it.
    void sweep_data()
    {
        QTest::addColumn<QString>("left"); // killed, live, open, others, link
        QTest::addColumn<bool>("inRuntime"); // under $XDG_RUNTIME_DIR, else the temporary folder
        QTest::addColumn<bool>("swept");
        QTest::newRow("killed run, runtime folder") << u"killed"_s << true << true;
        QTest::newRow("killed run, temporary folder") << u"killed"_s << false << true;
        QTest::newRow("run still going") << u"live"_s << true << false;
        QTest::newRow("killed run's folder, open to others") << u"open"_s << true << false;
        QTest::newRow("killed run's folder, another user's") << u"others"_s << false << false;
        QTest::newRow("a link in a killed run's place") << u"link"_s << true << false;
    }
    void sweep()
    {
        QFETCH(QString, left);
        QFETCH(bool, inRuntime);
        QFETCH(bool, swept);
        if (left == u"others" && ::geteuid() != 0)
            QSKIP("another user's folder is made as root only");
        QTemporaryDir runtime, temp, outside;
        QVERIFY(runtime.isValid() && temp.isValid() && outside.isValid());
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        if (inRuntime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        const QString base = inRuntime ? runtime.path() : temp.path();

        // This run's own folder, made before the sweep, stays with its file.
        const QString own = ScratchFolder::filePath(u"Temp.jpg"_s);
        QVERIFY(writeFile(own, "ours"));

        QProcess process;
        const auto stop = qScopeGuard([&] {
            process.kill();
            process.waitForFinished();
        });
        const QString folder = startRun(process);
        QCOMPARE(QFileInfo(folder).path(), base);
        QVERIFY(QFile::exists(folder + u"/Temp.jpg"_s));
        // What lies outside the folder, reached from it by links.
        QVERIFY(writeFile(outside.filePath(u"keep"_s), "keep"));
        QVERIFY(QDir(folder).mkpath(u"deeper/deepest"_s));
        QVERIFY(writeFile(folder + u"/deeper/deepest/Temp.bmp"_s, "frame"));
        QVERIFY(QFile::link(outside.path(), folder + u"/outside"_s));
        QVERIFY(QFile::link(outside.filePath(u"keep"_s), folder + u"/deeper/keep"_s));

        if (left != u"live") {
            process.kill(); // SIGKILL: the run removes nothing
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
            QVERIFY(QFile::exists(folder + u"/Temp.jpg"_s));
        }
        const QString held = temp.filePath(u"held"_s);
        if (left == u"open") {
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        } else if (left == u"others") {
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        } else if (left == u"link") {
            QVERIFY(QDir().rename(folder, held));
            QVERIFY(QFile::link(held, folder));
        }

        ScratchFolder::sweep();
        if (swept) {
            QVERIFY(gone(folder));
        } else {
            QCOMPARE(QFileInfo(folder).isSymLink(), left == u"link");
            QVERIFY(QFile::exists(folder + u"/Temp.jpg"_s));
            QVERIFY(QFile::exists(folder + u"/deeper/deepest/Temp.bmp"_s));
        }
        if (left == u"link")
            QVERIFY(QFile::exists(held + u"/Temp.jpg"_s));
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"keep"_s});
        QVERIFY(QFile::exists(outside.filePath(u"keep"_s)));
        QVERIFY(QFile::exists(own));

        if (left == u"live") {
            // A run that ends takes its own folder with it.
            process.closeWriteChannel();
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            QVERIFY(gone(folder));
        }
    }

    // Last: the end of this run. Work still finishing (the camera's thread,
    // a picture being stored) asks for the folder after it is gone, and gets
    // no path; no folder is made that nothing would remove.
    void noFolderAfterTheEnd()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        const QString file = ScratchFolder::filePath(u"Temp.jpg"_s);
        QVERIFY(writeFile(file, "picture"));

        ScratchFolder::finish();
        QVERIFY(gone(QFileInfo(file).path()));
        std::vector<QString> late(4, u"unset"_s);
        std::vector<std::thread> threads;
        for (QString &path : late)
            threads.emplace_back([&path] { path = ScratchFolder::filePath(u"Temp.bmp"_s); });
        for (std::thread &thread : threads)
            thread.join();
        ScratchFolder::remove();
        for (const QString &path : late)
            QCOMPARE(path, QString());
        QCOMPARE(ScratchFolder::filePath(u"Temp.jpg"_s), QString());
        QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("TAMSI_SCRATCH_RUN"))
        return run();
    QCoreApplication app(argc, argv);
    TestScratchFolder test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_scratchfolder.moc"
