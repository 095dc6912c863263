// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/opendialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {
TOpenDialog::Answerer g_answerer;
}

void TOpenDialog::setAnswerer(Answerer answerer)
{
    g_answerer = std::move(answerer);
}

bool TOpenDialog::Execute()
{
    std::optional<QString> picked;
    if (g_answerer) {
        picked = g_answerer();
    } else {
        QFileDialog dialog(nullptr);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDirectory(QDir::current());
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            picked = dialog.selectedFiles().first();
    }
    return Choose(picked.value_or(QString()));
}

bool TOpenDialog::Choose(const QString &path)
{
    if (path.isEmpty()) {
        FileName.clear();
        return false;
    }
    const QFileInfo info(path);
    FileName = info.absoluteFilePath();
    QDir::setCurrent(info.absolutePath());
    return true;
}
