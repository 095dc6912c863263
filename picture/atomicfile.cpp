// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/atomicfile.h"

#include <QFile>
#include <QTemporaryFile>

#include <cstdio>

bool replaceFile(const QString &path, QByteArrayView data)
{
    if (path.isEmpty()) // not the folder the temporary file would land in
        return false;
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return false;
    if (file.write(data.data(), data.size()) != data.size())
        return false;
    file.close();
    if (file.error() != QFileDevice::NoError)
        return false;
    // QTemporaryFile makes owner-only files; these are ordinary working files.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    // rename(2) replaces the target atomically; QFile::rename refuses to.
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    file.setAutoRemove(false);
    return true;
}
