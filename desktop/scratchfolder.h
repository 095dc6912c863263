// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The program's own folder for its working files (the camera's frame and
// picture, the last picture received), private to this run: the user's
// working folder is where received files land, and may hold files of the
// same names. Under $XDG_RUNTIME_DIR when that is ours, else in the system's
// temporary folder; mode 0700. Made on first use, from any thread.
//
// Its name holds the run's process id, and the run holds a lock on it while
// it lives, so that a later run can tell the folders of runs that are gone
// (killed, or ended by a crash) from those of runs still going.
namespace ScratchFolder {

// `name` in the folder; empty when the folder can't be made (a later call
// tries again) or the run has ended (finish()), so that writing there fails
// as a full disk would.
QString filePath(const QString &name);

// Removes the folder and what it holds; a later use makes a new one.
void remove();

// Removes the folder at the program's end; no later use makes one again,
// so nothing is left behind by work that is still finishing.
void finish();

// At the program's start: removes this user's folders of earlier runs that
// are gone. A folder whose run is alive, one of another user's, one open to
// others, and anything reached through a symbolic link are left alone.
void sweep();

} // namespace ScratchFolder
