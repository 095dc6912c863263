// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/opendialog.h"

#include "platform/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {
// Shows a file picker without blocking and reports through a continuation. The real dialog and an
// installed answerer both end in Choose, which fills FileName and FileNames before `done` runs.
// Either answer may come after the TOpenDialog is destroyed, so each lambda tests a weak_ptr to
// m_alive before it touches `this`.
TOpenDialog::Answerer g_answerer;
}

void TOpenDialog::setAnswerer(Answerer answerer)
{
    g_answerer = std::move(answerer);
}

bool TOpenDialog::isOpen() const
{
    return m_dialog || m_answering;
}

void TOpenDialog::Execute(std::function<void(bool picked)> done)
{
    // The `done` of this second call is dropped; the first caller's still runs.
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        return;
    }
    if (m_answering)
        return;
    if (g_answerer) {
        m_answering = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive = std::weak_ptr<int>(m_alive), answer = g_answerer, done = std::move(done)] {
                if (alive.expired())
                    return;
                // Cleared before `done` runs, so that `done` can call Execute again.
                m_answering = false;
                const bool picked = Choose(answer());
                if (done)
                    ErrorDisplay::guard([&] { done(picked); });
            },
            Qt::QueuedConnection);
        return;
    }
    auto *dialog = new QFileDialog(nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setDirectory(QDir::current());
    m_dialog = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [this, alive = std::weak_ptr<int>(m_alive), dialog, done = std::move(done)](int result) {
        if (alive.expired())
            return;
        const bool picked = Choose(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
        if (done)
            ErrorDisplay::guard([&] { done(picked); });
    });
    dialog->open();
}

bool TOpenDialog::Choose(const QStringList &paths)
{
    FileNames.clear();
    for (const QString &path : paths)
        if (!path.isEmpty())
            FileNames.append(QFileInfo(path).absoluteFilePath());
    // A list holding only empty strings counts as Cancel too.
    if (FileNames.isEmpty()) {
        FileName.clear();
        return false;
    }
    FileName = FileNames.first();
    // Comes after the paths are made absolute, since it changes what a relative path means. The
    // next dialog starts here.
    QDir::setCurrent(QFileInfo(FileName).absolutePath());
    return true;
}
