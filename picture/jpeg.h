// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QSize>

// Encodes `image` as a baseline JFIF picture of quality 30 with libjpeg.
// Empty for a null image or when libjpeg fails.
QByteArray encodeJpeg(const QImage &image);

// Decodes a JPEG picture at full size into a QImage::Format_RGB888 image.
// Null when the data is empty, not a JPEG picture, truncated or corrupt,
// larger than kMaxJpegPixels (known from the header, before any decoding) or
// made of more than kMaxJpegScans scans.
//
// With `room`, a picture larger than `room` is decoded at 1/2, 1/4 or 1/8
// of its size where that still leaves it at least as large as its fit within
// `room` (the smallest such), for a fraction of the work; the caller scales
// the rest of the way.
QImage decodeJpeg(QByteArrayView data, QSize room = {});

inline constexpr int kJpegQuality = 30;
// Bounds the memory a picture from the network can make us allocate.
inline constexpr qint64 kMaxJpegPixels = qint64(7680) * 4320;
// Bounds the time: each scan is another pass over the whole picture. Encoders
// write about 10; a crafted file can hold thousands in a few kilobytes.
inline constexpr int kMaxJpegScans = 100;
