// SPDX-License-Identifier: GPL-3.0-or-later
// Installing: `cmake --install` into a prefix of its own, the desktop entry
// and the metainfo as their validators see them, and the Debian package that
// cpack makes from the same build.

#include "programrun.h"

#include <QDirIterator>
#include <QImageReader>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QString kDesktopEntry = u"share/applications/tamsi.desktop"_qs;
const QString kMetainfo = u"share/metainfo/org.tamsi.Tamsi.metainfo.xml"_qs;
const QList<int> kIconSizes{16, 24, 32, 48, 64, 128, 256};

// Every file an install holds, relative to its prefix.
QStringList installedFiles()
{
    QStringList files{u"bin/tamsi"_qs, kDesktopEntry, kMetainfo, u"share/icons/hicolor/scalable/apps/tamsi.svg"_qs};
    for (int size : kIconSizes)
        files << u"share/icons/hicolor/%1x%1/apps/tamsi.png"_qs.arg(size);
    files.sort();
    return files;
}

// What a run printed, for a failure message.
QString printed(const ProgramRun &run)
{
    return run.out + run.err;
}

QString missingTool(const QStringList &tools)
{
    for (const QString &tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool;
    return {};
}
} // namespace

class TestInstall : public QObject {
    Q_OBJECT

    QTemporaryDir m_prefix;

private slots:
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        const ProgramRun install = runProgram(QStringLiteral(TAMSI_CMAKE),
                                {u"--install"_qs, QStringLiteral(TAMSI_BUILD_DIR), u"--prefix"_qs, m_prefix.path()});
        QVERIFY2(install.exitCode == 0, qPrintable(printed(install)));
    }

    // Nothing but the program and its desktop files; each PNG of the size its folder says.
    void installTree()
    {
        QStringList found;
        QDirIterator it(m_prefix.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(m_prefix.path()).relativeFilePath(it.next());
        found.sort();
        QCOMPARE(found, installedFiles());
        for (int size : kIconSizes) {
            const QString png = m_prefix.filePath(u"share/icons/hicolor/%1x%1/apps/tamsi.png"_qs.arg(size));
            QCOMPARE(QImageReader(png).size(), QSize(size, size));
        }
        const ProgramRun version = runProgram(m_prefix.filePath(u"bin/tamsi"_qs), {u"--version"_qs});
        QCOMPARE(version.out, u"tamsi " TAMSI_VERSION "\n"_qs);
    }

    // The entry starts the installed program under its installed icon, and
    // the metainfo launches this entry in this release.
    void namesAgree()
    {
        QFile entry(m_prefix.filePath(kDesktopEntry));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        QVERIFY2(text.contains(QRegularExpression(u"^Exec=tamsi$"_qs, QRegularExpression::MultilineOption)),
                 qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression(u"^Icon=tamsi$"_qs, QRegularExpression::MultilineOption)),
                 qPrintable(text));
        QFile metainfo(m_prefix.filePath(kMetainfo));
        QVERIFY(metainfo.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(metainfo.readAll());
        QVERIFY2(xml.contains(u"<launchable type=\"desktop-id\">tamsi.desktop</launchable>"_qs), qPrintable(xml));
        QVERIFY2(xml.contains(u"<release version=\"" TAMSI_VERSION "\""_qs), qPrintable(xml));
    }

    void validators_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("package");
        QTest::newRow("desktop entry") << u"desktop-file-validate"_qs << QStringList{kDesktopEntry}
                                       << u"desktop-file-utils"_qs;
        QTest::newRow("metainfo") << u"appstreamcli"_qs << QStringList{u"validate"_qs, u"--no-net"_qs, kMetainfo}
                                  << u"appstream"_qs;
    }

    void validators()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        QFETCH(QString, package);
        if (!missingTool({tool}).isEmpty())
            QSKIP(qPrintable(u"%1 missing (package %2, tools/install-deps.sh): not validated"_qs.arg(tool, package)));
        for (QString &argument : arguments)
            if (argument.startsWith(u"share/"_qs))
                argument = m_prefix.filePath(argument);
        const ProgramRun validation = runProgram(tool, arguments);
        QVERIFY2(validation.exitCode == 0, qPrintable(printed(validation)));
    }

    // tamsi_<version>_<arch>.deb holding the same files under /usr, with the
    // libraries dpkg-shlibdeps found and the Ming font as dependencies.
    void debianPackage()
    {
        const QString missing = missingTool({u"dpkg"_qs, u"dpkg-deb"_qs, u"dpkg-shlibdeps"_qs});
        if (!missing.isEmpty())
            QSKIP(qPrintable(u"%1 missing: the Debian package is made on Debian only (package dpkg-dev)"_qs.arg(missing)));
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const ProgramRun cpack = runProgram(QStringLiteral(TAMSI_CPACK),
                              {u"--config"_qs, QStringLiteral(TAMSI_BUILD_DIR "/CPackConfig.cmake"), u"-G"_qs, u"DEB"_qs,
                               u"-B"_qs, out.path()});
        QVERIFY2(cpack.exitCode == 0, qPrintable(printed(cpack)));
        const QString arch = runProgram(u"dpkg"_qs, {u"--print-architecture"_qs}).out.trimmed();
        const QString deb = out.filePath(u"tamsi_" TAMSI_VERSION "_%1.deb"_qs.arg(arch));
        QVERIFY2(QFile::exists(deb), qPrintable(printed(cpack)));

        const ProgramRun listing = runProgram(u"dpkg-deb"_qs, {u"-c"_qs, deb});
        QCOMPARE(listing.exitCode, 0);
        const QString usr = u"./usr/"_qs;
        QStringList files; // the regular files, as in "-rw-r--r-- root/root 542 2026-12-16 00:41 ./usr/share/..."
        for (const QString &line : listing.out.split(u'\n', Qt::SkipEmptyParts)) {
            const QString path = line.section(u' ', -1);
            if (line.startsWith(u'-') && path.startsWith(usr))
                files << path.mid(usr.size());
        }
        files.sort();
        QCOMPARE(files, installedFiles());

        const ProgramRun depends = runProgram(u"dpkg-deb"_qs, {u"--field"_qs, deb, u"Depends"_qs});
        for (const QString &needed : {u"fonts-arphic-uming"_qs, u"libqt6widgets6"_qs})
            QVERIFY2(depends.out.contains(needed), qPrintable(depends.out));
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
