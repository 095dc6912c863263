// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/appoptions.h"

#include <QString>
#include <QStringList>

#include <optional>

struct ParsedOptions {
    AppOptions options;
    std::optional<int> exitCode; // set when the program should end at once
    QString output;              // what to print first (help, version or an error)
    bool unknownOption = false;  // the error is an option this program does not know: maybe the toolkit's
};

// Reads the program's own options; the toolkit's (-platform, -style, -display, ...)
// are to be taken out of `arguments` first, else they count as unknown.
ParsedOptions parseOptions(const QStringList &arguments);
