// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line, run as a user runs it and with no display:
// --help and --version answer without one, Qt's own options are taken by Qt
// before the program reads its own, and anything else ends with a message
// and exit code 2.

#include "programrun.h"

#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {
// TAMSI_PROGRAM has to be a plain string literal, because QStringLiteral builds the string from it
// at compile time.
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
        // The values of a row follow the order of these columns. out and err are parts to be
        // found, not whole outputs, and a row's QString() is contained in any text, so it leaves
        // that stream unchecked.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // Adjacent literals join before _s applies, so TAMSI_VERSION must be a literal as well.
        const QString version = u"tamsi " TAMSI_VERSION "\n"_s;
        const QString offscreen = u"offscreen"_s;

        QTest::newRow("version") << QStringList{u"--version"_s} << 0 << version << QString();
        QTest::newRow("help") << QStringList{u"-h"_s} << 0 << u"--bind <address>"_s << QString();
        QTest::newRow("help names --no-announce") << QStringList{u"--help"_s} << 0 << u"--no-announce"_s << QString();
        QTest::newRow("stray argument") << QStringList{u"stray"_s} << 2 << QString()
                                        << u"Unexpected argument: stray"_s;
        QTest::newRow("bind not IPv4") << QStringList{u"--bind"_s, u"::1"_s} << 2 << QString()
                                       << u"--bind needs a dotted IPv4 address"_s;
        // Exit code 0 shows that both -platform and its value were taken out: an "offscreen" left
        // behind would be a stray argument and give 2.
        QTest::newRow("Qt's platform") << QStringList{u"-platform"_s, offscreen, u"--version"_s} << 0 << version
                                       << QString();
        QTest::newRow("Qt's options with two dashes")
            << QStringList{u"--platform"_s, offscreen, u"--version"_s} << 0 << version << QString();
        // "-reverse" read as short options would hold -v.
        QTest::newRow("Qt's style and reverse")
            << QStringList{u"-platform"_s, offscreen, u"-style"_s, u"fusion"_s, u"-reverse"_s, u"--help"_s} << 0
            << u"--camera <source>"_s << QString();
        // Taking Qt's options must not swallow what follows them, so the error still has to name
        // the bogus option.
        QTest::newRow("unknown option after Qt's")
            << QStringList{u"-platform"_s, offscreen, u"--bogus"_s} << 2 << QString() << u"Unknown option 'bogus'."_s;
        QTest::newRow("stray argument after Qt's")
            << QStringList{u"-platform"_s, offscreen, u"stray"_s} << 2 << QString()
            << u"Unexpected argument: stray"_s;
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
        // Matters for a row that expects success but names no text: contains() of an empty string
        // would accept silence.
        if (exitCode == 0)
            QVERIFY2(!run.out.isEmpty(), "nothing printed");
    }

    // -display belongs to the X11 platform: taken there, on a display of its own.
    void displayOption()
    {
        const QString xvfb = QStandardPaths::findExecutable(u"Xvfb"_s);
        if (xvfb.isEmpty())
            QSKIP("Xvfb missing (package xvfb, tools/install-deps.sh): -display not tried");
        QProcess server;
        // With -displayfd 1 the server picks a free display number itself and writes it to its
        // standard output, which QProcess reads. No fixed number can clash with a display already
        // in use.
        server.start(xvfb, {u"-displayfd"_s, u"1"_s, u"-nolisten"_s, u"tcp"_s});
        QVERIFY(server.waitForStarted());
        // The line with the number arrives once the server is ready, so waiting for it also keeps
        // the program from starting too early.
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 20000);
        // A line "99\n" becomes ":99".
        const QString display = u":"_s + QString::fromLatin1(server.readLine().trimmed());

        const ProgramRun version = runTamsi({u"-display"_s, display, u"--version"_s});
        const ProgramRun unknown = runTamsi({u"-display"_s, display, u"--bogus"_s});
        // Both runs are over by now and the checks come after the server is stopped, since a
        // failing QCOMPARE returns at once and would skip the stop.
        server.terminate();
        server.waitForFinished();
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, u"tamsi " TAMSI_VERSION "\n"_s);
        QCOMPARE(unknown.exitCode, 2);
        QVERIFY2(unknown.err.contains(u"Unknown option 'bogus'."_s), qPrintable(unknown.err));
    }
};

// The test itself needs just a core application; the windows and the display concern the program
// it starts.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
