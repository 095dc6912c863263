// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QFileDialog;

// The file-open dialog. It opens and returns at once; what follows is a
// continuation that runs once the user has picked a file or cancelled. A
// picked file also makes its folder the process's current directory, as the
// dialog of the original platform did.
class TOpenDialog {
public:
    QString FileName;       // the first file picked
    QStringList FileNames;  // every file picked, in the dialog's order

    // `done` gets true when a file was picked. While the dialog is open a
    // second call only brings it to the front.
    void Execute(std::function<void(bool picked)> done);
    bool isOpen() const;
    // What picking `paths` does (none: what Cancel does); true when a file was picked.
    bool Choose(const QStringList &paths);

    // For tests: answers in place of a person, from the event loop (paths,
    // or none for Cancel).
    using Answerer = std::function<QStringList()>;
    static void setAnswerer(Answerer answerer);

private:
    QPointer<QFileDialog> m_dialog;
    bool m_answering = false; // a test's answer is on its way
    std::shared_ptr<int> m_alive = std::make_shared<int>(); // an answer on its way after this went is dropped
};
