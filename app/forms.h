// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Creates the seven windows, hidden, in their fixed order; the first is the
// main window. Throws what a window's creation throws.
void CreateForms();
// Destroys them; no connection handler runs while they go.
void DestroyForms();
// Then, as the program ends: lets the camera threads let go of their devices
// and removes the working files' folder. A thread its device still holds (an
// open or a call that never returns) can't be joined: the process ends here
// with `status`, its files closed with the windows, so that the thread can't
// run on into what is destroyed after main. Otherwise it returns.
void FinishRun(int status);
