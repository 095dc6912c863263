// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Creates the seven windows, hidden, in their fixed order; the first is the
// main window. Throws what a window's creation throws.
void CreateForms();
// Destroys them; no connection handler runs while they go.
void DestroyForms();
