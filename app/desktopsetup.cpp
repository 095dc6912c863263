// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/desktopsetup.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

bool DesktopSetup::loadQtTranslations()
{
    auto *translator = new QTranslator(QCoreApplication::instance());
    // Taiwan's texts whatever the user's locale: the windows are in them too.
    if (!translator->load(QStringLiteral("qtbase_zh_TW"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void DesktopSetup::setIdentity()
{
    QIcon builtIn;
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString &size : sizes.entryList(QDir::Dirs))
        builtIn.addFile(sizes.filePath(size + QStringLiteral("/tamsi.png")));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tamsi"), builtIn));
    QGuiApplication::setDesktopFileName(QStringLiteral("tamsi"));
}
