// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The program's own folder for its working files (the camera's frame and
// picture, the last picture received), private to this run: the user's
// working folder is where received files land, and may hold files of the
// same names. Under $XDG_RUNTIME_DIR when that is ours, else in the system's
// temporary folder; mode 0700. Made on first use, from any thread.
namespace ScratchFolder {

// `name` in the folder; empty when the folder can't be made (a later call
// tries again), so that writing there fails as a full disk would.
QString filePath(const QString &name);

// Removes the folder and what it holds, at the program's end; a later use
// makes a new one.
void remove();

} // namespace ScratchFolder
