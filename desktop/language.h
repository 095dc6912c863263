// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>

// The language of the interface. The designed texts are Traditional
// Chinese and are the source texts; other languages come from translations
// built into the program (English). Qt's own texts follow the same choice,
// so that no window mixes two languages.
namespace Language {

enum class Choice { Chinese, English };

// For a desktop whose languages, most wanted first, are `uiLanguages`
// ("zh-TW", "en_US", "de"...): the first one the program has, any Chinese
// taking the designed texts; English when none is had.
Choice choose(const QStringList &uiLanguages);

// The desktop's languages as its other programs read them: LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG; LANGUAGE counts for nothing under the C locale.
QStringList desktopLanguages();

// Puts the texts of `choice` in place of those installed before; windows
// made afterwards show them. False when a translation could not be loaded.
bool use(Choice choice);

} // namespace Language
