// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a screen reader is told of the program's own kinds of widget: a
// window is a window named by its caption (the toolkit calls a plain
// top-level widget a filler), a status bar is a status bar and a label
// whose text is the information is a label, each with that text as its
// description, a message box is an alert named by its text.
namespace Accessibility {

// Once, before the first window; later calls do nothing.
void install();

} // namespace Accessibility
