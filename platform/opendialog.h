// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <optional>

// The file-open dialog. A picked file also makes its folder the process's
// current directory, as the dialog of the original platform did.
class TOpenDialog {
public:
    QString FileName;

    // True when a file was picked.
    bool Execute();
    // What picking `path` does (empty: what Cancel does); true when a file was picked.
    bool Choose(const QString &path);

    // For tests: answers in place of a person (a path, or empty for Cancel).
    using Answerer = std::function<std::optional<QString>()>;
    static void setAnswerer(Answerer answerer);
};
