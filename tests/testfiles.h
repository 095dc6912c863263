// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Files for the copies to send: small ones compared byte for byte, large
// ones by their SHA-1.

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>

// Bytes that repeat only after a long stretch, so that a piece out of place shows.
inline QByteArray pattern(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xFF);
    return data;
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A file of `size` bytes whose every MiB differs; returns its SHA-1, empty
// when it can't be written.
inline QByteArray writeLargeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QByteArray block = pattern(1 << 20);
    for (qint64 at = 0; at < size; at += block.size()) {
        block[0] = char(at >> 20);
        const qsizetype length = qsizetype(std::min(qint64(block.size()), size - at));
        const QByteArray piece = block.first(length);
        hash.addData(piece);
        if (file.write(piece) != piece.size())
            return {};
    }
    return hash.result();
}

inline QByteArray hashOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result() : QByteArray();
}
