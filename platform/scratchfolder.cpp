// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/scratchfolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::unique_ptr<QTemporaryDir> g_folder; // guarded by g_mutex

// $XDG_RUNTIME_DIR when it is set, a folder, and this user's: another
// user's could be read by its owner.
QString runtimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !runtime.startsWith('/'))
        return {};
    struct stat info {};
    if (::stat(runtime.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    return QFile::decodeName(runtime);
}

std::unique_ptr<QTemporaryDir> makeFolder()
{
    // QTemporaryDir makes it with mkdtemp: mode 0700, a name no one else holds.
    for (const QString &base : {runtimeFolder(), QDir::tempPath()}) {
        if (base.isEmpty())
            continue;
        auto folder = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tamsi-XXXXXX"));
        if (folder->isValid())
            return folder;
    }
    return nullptr;
}

} // namespace

namespace ScratchFolder {

QString filePath(const QString &name)
{
    const std::lock_guard lock(g_mutex);
    if (!g_folder)
        g_folder = makeFolder();
    return g_folder ? g_folder->filePath(name) : QString();
}

void remove()
{
    const std::lock_guard lock(g_mutex);
    g_folder.reset(); // removes it with what it holds
}

} // namespace ScratchFolder
