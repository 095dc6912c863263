// SPDX-License-Identifier: GPL-3.0-or-later
// The Debian package as a maintainer makes it: `dpkg-buildpackage -b` on a
// copy of the sources (it writes beside the tree it builds, so never beside
// the checkout), then lintian on the result, what the package holds, what it
// depends on, and the hardening of its program.

#include "installcheck.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

using namespace installcheck;

namespace {
QString printed(const ProgramRun &run)
{
    return run.out + run.err;
}

// Whether a top-level entry of the checkout is left out of the copy: build
// folders, version control, and what a package build leaves in the tree.
bool leftOut(const QString &topLevel)
{
    return topLevel.startsWith(u"build") || topLevel.startsWith(u"obj-") || topLevel == u".git";
}

bool copySources(const QString &from, const QString &to)
{
    const QDir source(from);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = source.relativeFilePath(path);
        if (leftOut(relative.section(u'/', 0, 0)) || relative.startsWith(u"debian/tamsi/")
            || relative.startsWith(u"debian/.debhelper/"))
            continue;
        const QString target = QDir(to).filePath(relative);
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(path, target))
            return false;
        QFile::setPermissions(target, QFile::permissions(path));
    }
    return true;
}

// The tags lintian printed (errors, warnings, infos); overridden ones are not.
QStringList lintianTags(const QString &output)
{
    QStringList tags;
    for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts))
        if (line.startsWith(u"E: ") || line.startsWith(u"W: ") || line.startsWith(u"I: "))
            tags << line;
    return tags;
}
} // namespace

class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir m_work; // the copy in src/, the package files beside it
    QString m_deb;

private slots:
    void initTestCase()
    {
        const QString missing = missingTool({u"dpkg-buildpackage"_s, u"dh"_s, u"dpkg-deb"_s, u"lintian"_s});
        if (!missing.isEmpty())
            QSKIP(qPrintable(u"%1 missing: the Debian package is built on Debian only, with dpkg-dev, debhelper "
                             "and lintian (tools/install-deps.sh installs them)"_s.arg(missing)));
        QVERIFY(m_work.isValid());
        const QString src = m_work.filePath(u"src"_s);
        QVERIFY(copySources(QStringLiteral(TAMSI_SOURCE_DIR), src));

        QElapsedTimer timer;
        timer.start();
        const ProgramRun build = runProgram(u"dpkg-buildpackage"_s, {u"-us"_s, u"-uc"_s, u"-b"_s}, {}, src, 3000000);
        qInfo("dpkg-buildpackage took %lld s", timer.elapsed() / 1000);
        QVERIFY2(build.exitCode == 0, qPrintable(build.out.right(4000) + build.err.right(4000)));

        const QString arch = runProgram(u"dpkg"_s, {u"--print-architecture"_s}).out.trimmed();
        m_deb = m_work.filePath(u"tamsi_" TAMSI_VERSION "-1_%1.deb"_s.arg(arch));
        QVERIFY2(QFile::exists(m_deb), qPrintable(QDir(m_work.path()).entryList(QDir::Files).join(u' ')));
    }

    // No error, warning or info; an override says why where one stays.
    void lintian()
    {
        const ProgramRun run = runProgram(u"lintian"_s, {u"--display-info"_s, m_deb});
        QVERIFY2(run.exitCode == 0, qPrintable(printed(run)));
        const QStringList tags = lintianTags(run.out);
        QVERIFY2(tags.isEmpty(), qPrintable(tags.join(u'\n')));
    }

    // What `cmake --install` puts under a prefix, under /usr (the ufw profile
    // in /etc), with the manual page compressed, and the copyright, changelog
    // and lintian overrides beside.
    void contents()
    {
        const ProgramRun listing = runProgram(u"dpkg-deb"_s, {u"-c"_s, m_deb});
        QCOMPARE(listing.exitCode, 0);
        const QString usr = u"./usr/"_s;
        QStringList files; // the regular files, as in "-rw-r--r-- root/root 542 2026-12-16 00:41 ./usr/share/..."
        for (const QString &line : listing.out.split(u'\n', Qt::SkipEmptyParts)) {
            const QString path = line.section(u' ', -1);
            if (line.startsWith(u'-'))
                files << (path.startsWith(usr) ? path.mid(usr.size()) : path.mid(2)); // ./etc/... as etc/...
        }
        files.sort();
        QStringList expected = installedFiles(u".gz"_s)
            << u"share/doc/tamsi/changelog.Debian.gz"_s << u"share/doc/tamsi/copyright"_s
            << u"share/lintian/overrides/tamsi"_s;
        expected.sort();
        QVERIFY2(files == expected, qPrintable(u"%1\n--- expected:\n%2"_s.arg(files.join(u'\n'), expected.join(u'\n'))));
    }

    // The libraries dpkg-shlibdeps found, the windows' Ming font and Qt's
    // Chinese texts.
    void depends()
    {
        const ProgramRun depends = runProgram(u"dpkg-deb"_s, {u"--field"_s, m_deb, u"Depends"_s});
        for (const QString &needed :
             {u"fonts-arphic-uming"_s, u"qt6-translations-l10n"_s, u"libqt6widgets6"_s, u"libpipewire-0.3-0"_s})
            QVERIFY2(depends.out.contains(needed), qPrintable(depends.out));
        // Finding each other on the LAN, and a native window on a Wayland
        // desktop; without them it still runs (X11 through XWayland).
        const ProgramRun recommends = runProgram(u"dpkg-deb"_s, {u"--field"_s, m_deb, u"Recommends"_s});
        for (const QString &wanted : {u"avahi-daemon"_s, u"qt6-wayland"_s})
            QVERIFY2(recommends.out.contains(wanted), qPrintable(recommends.out));
    }

    void hardening()
    {
        if (!missingTool({u"readelf"_s}).isEmpty())
            QSKIP("readelf missing (package binutils): hardening not checked");
        const QString root = m_work.filePath(u"root"_s);
        QCOMPARE(runProgram(u"dpkg-deb"_s, {u"-x"_s, m_deb, root}).exitCode, 0);
        const QStringList missing = missingHardening(root + u"/usr/bin/tamsi"_s);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(u", "_s)));
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "test_package.moc"
