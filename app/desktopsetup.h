// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Start-up steps that fit the program into the desktop it runs on. Both need
// the application object.
namespace DesktopSetup {

// Qt's own texts (file dialog, standard buttons, socket errors) in
// Traditional Chinese, like the windows. False when Qt's translations are
// not installed (Debian package qt6-translations-l10n): they stay English.
bool loadQtTranslations();

// The windows' icon (the installed theme icon "tamsi", else the one built
// in) and the desktop entry's name, so taskbars and docks match tamsi.desktop.
void setIdentity();

} // namespace DesktopSetup
