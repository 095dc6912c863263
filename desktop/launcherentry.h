// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/taskbarprogress.h"

#include <QString>

// The program's entry on the task bar or dock, as KDE Plasma's task manager
// and GNOME's docks read it over the session bus
// (com.canonical.Unity.LauncherEntry): the fraction of the file transfers
// under way, and "urgent" when something needs the user who is away. Each
// call is one point in a window; what goes on the bus and when is
// TaskbarProgress's. Without a session bus nothing happens: nothing is
// started for it, nothing waits for a listener.
namespace LauncherEntry {

using Side = TaskbarProgress::Side;

void begin(Side side);
void moved(Side side, qint64 done, qint64 total);
void ended(Side side);
// The transfer failed or was broken off by the peer; it ends. Urgent when
// the user is in none of the program's windows, until the user comes back.
void failed(Side side);
// Urgent until the user comes back, wherever the user is now.
void requestAttention();

// "application://" and the desktop entry's file name.
QString appUri();

} // namespace LauncherEntry
