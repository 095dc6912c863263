// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line, run as a user runs it and with no display:
// --help and --version answer without one, Qt's own options are taken by Qt
// before the program reads its own, and anything else ends with a message
// and exit code 2.

#include "programrun.h"

#include <QStandardPaths>
#include <QTest>

namespace {
ProgramRun runTamsi(const QStringList &arguments, const QString &display = {})
{
    return runProgram(QStringLiteral(TAMSI_PROGRAM), arguments, display);
}
} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void endsAtOnce_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString version = u"tamsi " TAMSI_VERSION "\n"_qs;
        const QString offscreen = u"offscreen"_qs;

        QTest::newRow("version") << QStringList{u"--version"_qs} << 0 << version << QString();
        QTest::newRow("help") << QStringList{u"-h"_qs} << 0 << u"--bind <address>"_qs << QString();
        QTest::newRow("help names --no-announce") << QStringList{u"--help"_qs} << 0 << u"--no-announce"_qs << QString();
        QTest::newRow("stray argument") << QStringList{u"stray"_qs} << 2 << QString()
                                        << u"Unexpected argument: stray"_qs;
        QTest::newRow("bind not IPv4") << QStringList{u"--bind"_qs, u"::1"_qs} << 2 << QString()
                                       << u"--bind needs a dotted IPv4 address"_qs;
        QTest::newRow("Qt's platform") << QStringList{u"-platform"_qs, offscreen, u"--version"_qs} << 0 << version
                                       << QString();
        QTest::newRow("Qt's options with two dashes")
            << QStringList{u"--platform"_qs, offscreen, u"--version"_qs} << 0 << version << QString();
        // "-reverse" read as short options would hold -v.
        QTest::newRow("Qt's style and reverse")
            << QStringList{u"-platform"_qs, offscreen, u"-style"_qs, u"fusion"_qs, u"-reverse"_qs, u"--help"_qs} << 0
            << u"--camera <source>"_qs << QString();
        QTest::newRow("unknown option after Qt's")
            << QStringList{u"-platform"_qs, offscreen, u"--bogus"_qs} << 2 << QString() << u"Unknown option 'bogus'."_qs;
        QTest::newRow("stray argument after Qt's")
            << QStringList{u"-platform"_qs, offscreen, u"stray"_qs} << 2 << QString()
            << u"Unexpected argument: stray"_qs;
    }

    void endsAtOnce()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const ProgramRun run = runTamsi(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
        QVERIFY2(run.err.contains(err), qPrintable(run.err));
        if (exitCode == 0)
            QVERIFY2(!run.out.isEmpty(), "nothing printed");
    }

    // -display belongs to the X11 platform: taken there, on a display of its own.
    void displayOption()
    {
        const QString xvfb = QStandardPaths::findExecutable(u"Xvfb"_qs);
        if (xvfb.isEmpty())
            QSKIP("Xvfb missing (package xvfb, tools/install-deps.sh): -display not tried");
        QProcess server;
        server.start(xvfb, {u"-displayfd"_qs, u"1"_qs, u"-nolisten"_qs, u"tcp"_qs});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 20000);
        const QString display = u":"_qs + QString::fromLatin1(server.readLine().trimmed());

        const ProgramRun version = runTamsi({u"-display"_qs, display, u"--version"_qs});
        const ProgramRun unknown = runTamsi({u"-display"_qs, display, u"--bogus"_qs});
        server.terminate();
        server.waitForFinished();
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, u"tamsi " TAMSI_VERSION "\n"_qs);
        QCOMPARE(unknown.exitCode, 2);
        QVERIFY2(unknown.err.contains(u"Unknown option 'bogus'."_qs), qPrintable(unknown.err));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
