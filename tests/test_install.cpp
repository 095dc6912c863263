// SPDX-License-Identifier: GPL-3.0-or-later
// Installing: `cmake --install` into a prefix of its own, the desktop entry,
// the metainfo and the manual page as their checkers see them, and the
// hardening of the installed program. The Debian package: test_package.

#include "installcheck.h"

#include <QDirIterator>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

using namespace installcheck;

namespace {
// What a run printed, for a failure message.
QString printed(const ProgramRun &run)
{
    return run.out + run.err;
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
                                {u"--install"_s, QStringLiteral(TAMSI_BUILD_DIR), u"--prefix"_s, m_prefix.path()});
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
            const QString png = m_prefix.filePath(u"share/icons/hicolor/%1x%1/apps/tamsi.png"_s.arg(size));
            QCOMPARE(QImageReader(png).size(), QSize(size, size));
        }
        const ProgramRun version = runProgram(m_prefix.filePath(u"bin/tamsi"_s), {u"--version"_s});
        QCOMPARE(version.out, u"tamsi " TAMSI_VERSION "\n"_s);
    }

    // The entry starts the installed program under its installed icon, and
    // the metainfo launches this entry in this release.
    void namesAgree()
    {
        QFile entry(m_prefix.filePath(kDesktopEntry));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        QVERIFY2(text.contains(QRegularExpression(u"^Exec=tamsi$"_s, QRegularExpression::MultilineOption)),
                 qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression(u"^Icon=tamsi$"_s, QRegularExpression::MultilineOption)),
                 qPrintable(text));
        QFile metainfo(m_prefix.filePath(kMetainfo));
        QVERIFY(metainfo.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(metainfo.readAll());
        QVERIFY2(xml.contains(u"<launchable type=\"desktop-id\">tamsi.desktop</launchable>"_s), qPrintable(xml));
        QVERIFY2(xml.contains(u"<release version=\"" TAMSI_VERSION "\""_s), qPrintable(xml));
    }

    void validators_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("package");
        QTest::newRow("desktop entry") << u"desktop-file-validate"_s << QStringList{kDesktopEntry}
                                       << u"desktop-file-utils"_s;
        QTest::newRow("metainfo") << u"appstreamcli"_s << QStringList{u"validate"_s, u"--no-net"_s, kMetainfo}
                                  << u"appstream"_s;
    }

    void validators()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        QFETCH(QString, package);
        if (!missingTool({tool}).isEmpty())
            QSKIP(qPrintable(u"%1 missing (package %2, tools/install-deps.sh): not validated"_s.arg(tool, package)));
        for (QString &argument : arguments)
            if (argument.startsWith(u"share/"_s))
                argument = m_prefix.filePath(argument);
        const ProgramRun validation = runProgram(tool, arguments);
        QVERIFY2(validation.exitCode == 0, qPrintable(printed(validation)));
    }

    // A Release or RelWithDebInfo build is hardened as Debian's packages are.
    void hardening()
    {
        if (!QStringLiteral(TAMSI_BUILD_TYPE).contains(QRegularExpression(u"^(Release|RelWithDebInfo)$"_s)))
            QSKIP("only optimised builds are hardened (CMAKE_BUILD_TYPE Release or RelWithDebInfo)");
        if (!TAMSI_HARDENED)
            QSKIP("built without hardening (TAMSI_HARDENING off, or the sanitizers on)");
        if (!missingTool({u"readelf"_s}).isEmpty())
            QSKIP("readelf missing (package binutils): hardening not checked");
        const QStringList missing = missingHardening(m_prefix.filePath(u"bin/tamsi"_s));
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(u", "_s)));
    }

    // The manual pages, English and Traditional Chinese, as man renders
    // them (UTF-8 through preconv; Chinese lines broken as man breaks them
    // for a page in that language), without a warning.
    void manualPage_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("words"); // of its own language
        QTest::newRow("English") << kManPage << QStringList{} << QStringList{u"NAME"_s, u"OPTIONS"_s, u"English"_s};
        QTest::newRow("Traditional Chinese") << kManPageZhTW << QStringList{u"-mzh"_s}
                                             << QStringList{u"名稱"_s, u"選項"_s, u"繁體中文"_s};
    }
    void manualPage()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, options);
        QFETCH(QStringList, words);
        if (!missingTool({u"groff"_s}).isEmpty())
            QSKIP("groff missing (package groff-base): manual page not checked");
        const ProgramRun groff = runProgram(u"groff"_s, QStringList{u"-k"_s, u"-ww"_s, u"-man"_s, u"-Tutf8"_s, u"-P-cbou"_s}
                                                             + options + QStringList{m_prefix.filePath(page)});
        QVERIFY2(groff.exitCode == 0 && groff.err.isEmpty(), qPrintable(groff.err));
        for (const QString &needed : words + QStringList{u"--bind"_s, u"--camera"_s, u"6711"_s, u"6712"_s, u"Temp.bmp"_s,
                                      u"Temp.jpg"_s, u"127.0.0.2"_s, u"ufw allow Tamsi"_s,
                                      u"--add-service=tamsi"_s, u"Tamsi " TAMSI_VERSION ""_s})
            QVERIFY2(groff.out.contains(needed), qPrintable(needed));
    }

    // The ufw profile as ufw's own parser reads it, from a folder of the
    // test's own (ufw itself reads only /etc): both stream ports and mDNS.
    void ufwProfile()
    {
        const QString python = u"/usr/bin/python3"_s;
        if (!QFile::exists(python) || runProgram(python, {u"-c"_s, u"import ufw.applications"_s}).exitCode != 0)
            QSKIP("ufw missing (tools/install-deps.sh): its profile not read");
        QTemporaryDir folder;
        QVERIFY(QFile::copy(m_prefix.filePath(kUfwProfile), folder.filePath(u"tamsi"_s)));
        const ProgramRun read = runProgram(python, {u"-c"_s, u"import gettext, sys\n"
            "gettext.install('ufw')\n"
            "import ufw.applications as a\n"
            "for name, p in a.get_profiles(sys.argv[1]).items():\n"
            "    print(name, a.verify_profile(name, p), a.get_title(p), ' '.join(a.get_ports(p)))\n"_s, folder.path()});
        QVERIFY2(read.exitCode == 0, qPrintable(printed(read)));
        QCOMPARE(read.out, u"Tamsi True Tamsi 6711,6712/tcp 5353/udp\n"_s);
    }

    // The firewalld service as XML: named Tamsi, both stream ports and mDNS.
    void firewalldService()
    {
        QFile file(m_prefix.filePath(kFirewalldService));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        QStringList ports;
        QString root, shortName;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (root.isEmpty())
                root = xml.name().toString();
            else if (xml.name() == u"short")
                shortName = xml.readElementText();
            else if (xml.name() == u"port")
                ports << xml.attributes().value(u"protocol"_s).toString() + u'/' + xml.attributes().value(u"port"_s).toString();
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QCOMPARE(root, u"service"_s);
        QCOMPARE(shortName, u"Tamsi"_s);
        QCOMPARE(ports, (QStringList{u"tcp/6711"_s, u"tcp/6712"_s, u"udp/5353"_s}));
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
