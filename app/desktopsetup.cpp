// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/desktopsetup.h"

#include "desktop/language.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

bool DesktopSetup::loadTranslations()
{
    return Language::use(Language::choose(Language::desktopLanguages()));
}

void DesktopSetup::setIdentity()
{
    QIcon builtIn;
    const QDir sizes(QStringLiteral(":/icons"));
    // Each directory under :/icons adds its tamsi.png to the same icon, so Qt can pick the size
    // that suits the place where the icon is drawn.
    for (const QString &size : sizes.entryList(QDir::Dirs))
        builtIn.addFile(sizes.filePath(size + QStringLiteral("/tamsi.png")));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tamsi"), builtIn));
    QGuiApplication::setDesktopFileName(QStringLiteral("tamsi"));
}
