// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>
#include <vector>

namespace Language {

Choice choose(const QStringList &uiLanguages)
{
    for (const QString &entry : uiLanguages) {
        const QString language = entry.section(u'-', 0, 0).section(u'_', 0, 0).section(u'.', 0, 0).toLower();
        if (language == u"zh")
            return Choice::Chinese;
        if (language == u"en" || language == u"c" || language == u"posix")
            return Choice::English;
    }
    return Choice::English;
}

QStringList desktopLanguages()
{
    // The locale of messages: the first of these that is set.
    QString messages;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        messages = qEnvironmentVariable(name);
        if (!messages.isEmpty())
            break;
    }
    // As gettext does: a program in the C locale speaks its untranslated
    // language whatever LANGUAGE asks for.
    const QString base = messages.section(u'.', 0, 0).section(u'@', 0, 0);
    if (base.isEmpty() || base == u"C" || base == u"POSIX")
        return {QStringLiteral("C")};
    return QLocale::system().uiLanguages();
}

bool use(Choice choice)
{
    static std::vector<std::unique_ptr<QTranslator>> installed;
    for (const auto &translator : installed)
        QCoreApplication::removeTranslator(translator.get());
    installed.clear();

    auto load = [](const QString &name, const QString &folder) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(name, folder) || !QCoreApplication::installTranslator(translator.get()))
            return false;
        installed.push_back(std::move(translator));
        return true;
    };
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    switch (choice) {
    case Choice::Chinese:
        // The designed texts need no translation; Qt's are Taiwan's, like them.
        return load(QStringLiteral("qtbase_zh_TW"), qtFolder);
    case Choice::English:
        // Qt's own texts are English already.
        return load(QStringLiteral("tamsi_en"), QStringLiteral(":/i18n"));
    }
    return false;
}

} // namespace Language
