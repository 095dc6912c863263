// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What an install holds and how its program is built, the same whether
// `cmake --install` or the Debian package put it there.

#include "programrun.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

namespace installcheck {

inline const QString kDesktopEntry = QStringLiteral("share/applications/tamsi.desktop");
inline const QString kMetainfo = QStringLiteral("share/metainfo/org.tamsi.Tamsi.metainfo.xml");
inline const QString kManPage = QStringLiteral("share/man/man1/tamsi.1");
inline const QString kManPageZhTW = QStringLiteral("share/man/zh_TW/man1/tamsi.1");
inline const QString kUfwProfile = QStringLiteral("etc/ufw/applications.d/tamsi");
inline const QString kFirewalldService = QStringLiteral("lib/firewalld/services/tamsi.xml");
inline const QList<int> kIconSizes{16, 24, 32, 48, 64, 128, 256};

// Every file an install holds, relative to its prefix (the ufw profile under
// etc/, which the package puts in /etc), sorted; `manSuffix`
// is ".gz" where the manual page is kept compressed.
inline QStringList installedFiles(const QString &manSuffix = {})
{
    QStringList files{QStringLiteral("bin/tamsi"), kDesktopEntry, kMetainfo, kManPage + manSuffix,
                      kManPageZhTW + manSuffix,
                      QStringLiteral("share/icons/hicolor/scalable/apps/tamsi.svg"), kUfwProfile, kFirewalldService};
    for (int size : kIconSizes)
        files << QStringLiteral("share/icons/hicolor/%1x%1/apps/tamsi.png").arg(size);
    files.sort();
    return files;
}

// The first of `tools` not on the path; empty when all are.
inline QString missingTool(const QStringList &tools)
{
    for (const QString &tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool;
    return {};
}

// The hardening `program` lacks, by what readelf shows of it: immediate
// binding, read-only relocations, position independence, the stack
// protector and fortified calls. Empty when it has it all.
inline QStringList missingHardening(const QString &program)
{
    const ProgramRun elf = runProgram(QStringLiteral("readelf"),
                                      {QStringLiteral("-W"), QStringLiteral("-h"), QStringLiteral("-l"),
                                       QStringLiteral("-d"), QStringLiteral("--dyn-syms"), program});
    if (elf.exitCode != 0)
        return {QStringLiteral("readelf failed: ") + elf.err};
    const auto has = [&](const QString &pattern) {
        return elf.out.contains(QRegularExpression(pattern, QRegularExpression::MultilineOption));
    };
    QStringList missing;
    if (!has(QStringLiteral(R"(\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b)")))
        missing << QStringLiteral("bindnow");
    if (!has(QStringLiteral(R"(^\s*GNU_RELRO\s)")))
        missing << QStringLiteral("relro");
    if (!has(QStringLiteral(R"(Type:\s+DYN \(Position-Independent)")))
        missing << QStringLiteral("pie");
    if (!has(QStringLiteral(R"(\s__stack_chk_fail@)")))
        missing << QStringLiteral("stack protector");
    if (!has(QStringLiteral(R"(\s__\w+_chk@)")))
        missing << QStringLiteral("fortified calls");
    return missing;
}

} // namespace installcheck
