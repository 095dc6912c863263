#pragma once

#include <QImage>
#include <QString>

// Writes `image` as an uncompressed 24-bit bitmap file (bottom-up rows, each
// padded to 4 bytes). The file is replaced in one step, so a reader never
// sees it half-written; on failure it is left as it was. False for a null
// image or when the file can't be written.
bool writeBitmapFile(const QImage &image, const QString &path);

// Reads a bitmap file into a QImage::Format_RGB888 image. Throws TamsiError
// when the file can't be opened or holds no valid bitmap.
QImage readBitmapFile(const QString &path);
