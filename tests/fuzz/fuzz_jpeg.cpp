// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG decoding of a received picture, and encoding what it gave.
#include "picture/jpeg.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QImage>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QImage picture = decodeJpeg(bytesOf(data, size));
    if (picture.isNull())
        return 0;
    require(picture.format() == QImage::Format_RGB888, "a picture is 24-bit colour");
    require(qint64(picture.width()) * picture.height() <= kMaxJpegPixels, "a picture is within the pixel limit");
    // Encoding is cheap only for small pictures, which are most of what the
    // fuzzer makes.
    if (qint64(picture.width()) * picture.height() <= 256 * 256) {
        const QImage again = decodeJpeg(encodeJpeg(picture));
        require(again.size() == picture.size(), "an encoded picture decodes at its size");
    }
    return 0;
}
