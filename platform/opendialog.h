// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QFileDialog;

// The file-open dialog. It opens and returns at once; what follows is a
// continuation that runs once the user has picked a file or cancelled. A
// picked file also makes its folder the process's current directory, as the
// dialog of the original platform did.
class TOpenDialog {
public:
    QString FileName;

    // `done` gets true when a file was picked. While the dialog is open a
    // second call only brings it to the front.
    void Execute(std::function<void(bool picked)> done);
    bool isOpen() const;
    // What picking `path` does (empty: what Cancel does); true when a file was picked.
    bool Choose(const QString &path);

    // For tests: answers in place of a person, from the event loop (a path,
    // or empty for Cancel).
    using Answerer = std::function<QString()>;
    static void setAnswerer(Answerer answerer);

private:
    QPointer<QFileDialog> m_dialog;
    bool m_answering = false; // a test's answer is on its way
    std::shared_ptr<int> m_alive = std::make_shared<int>(); // an answer on its way after this went is dropped
};
