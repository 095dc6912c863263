// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/jpeg.h"

#include <QByteArrayView>
#include <QImage>
#include <QString>

// Writes `image` as an uncompressed 24-bit bitmap file (bottom-up rows, each
// padded to 4 bytes). The file is replaced in one step, so a reader never
// sees it half-written; on failure it is left as it was. False for a null
// image or when the file can't be written.
bool writeBitmapFile(const QImage &image, const QString &path);

// Reads a bitmap file into a QImage::Format_RGB888 image. Throws TamsiError
// when the file can't be opened or holds no valid bitmap: a header that is
// cut short or says no size, more than kMaxBitmapPixels, or pixels beyond the
// end of the file. The error names the file as `shownName` when one is given.
QImage readBitmapFile(const QString &path, const QString &shownName = {});
// The same for the bytes of a bitmap file.
QImage readBitmap(QByteArrayView data);

// A frame is sent on as a JPEG picture, and the peer shows none larger.
inline constexpr qint64 kMaxBitmapPixels = kMaxJpegPixels;
