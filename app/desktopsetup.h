// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Start-up steps that fit the program into the desktop it runs on. Both need
// the application object.
namespace DesktopSetup {

// The program's texts and Qt's own (file dialog, standard buttons, socket
// errors) in the desktop's language: Traditional Chinese for any Chinese,
// else English. False when a translation could not be loaded (Qt's Chinese
// ones come with the Debian package qt6-translations-l10n).
bool loadTranslations();

// The windows' icon (the installed theme icon "tamsi", else the one built
// in) and the desktop entry's name, so taskbars and docks match tamsi.desktop.
void setIdentity();

} // namespace DesktopSetup
