#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

// Encodes `image` as a baseline JFIF picture of quality 30 with libjpeg.
// Empty for a null image or when libjpeg fails.
QByteArray encodeJpeg(const QImage &image);

// Decodes a JPEG picture at full size into a QImage::Format_RGB888 image.
// Null when the data is empty, not a JPEG picture, truncated or corrupt, or
// larger than kMaxJpegPixels.
QImage decodeJpeg(QByteArrayView data);

inline constexpr int kJpegQuality = 30;
// Bounds the memory a picture from the network can make us allocate.
inline constexpr qint64 kMaxJpegPixels = qint64(7680) * 4320;
