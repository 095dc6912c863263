// SPDX-License-Identifier: GPL-3.0-or-later
// Bitmap reading: the bytes of "Temp.bmp".
#include "picture/bitmapfile.h"
#include "platform/errors.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QImage>

// Feeds arbitrary bytes to readBitmap and accepts either a TamsiError or a picture that passes the
// checks; another exception type would escape and end the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QImage picture;
    try {
        picture = readBitmap(bytesOf(data, size));
    } catch (const TamsiError &) {
        return 0;
    }
    require(!picture.isNull(), "a bitmap read is a picture");
    require(picture.format() == QImage::Format_RGB888, "a picture is 24-bit colour");
    // Widened before multiplying, as an int product could overflow.
    require(qint64(picture.width()) * picture.height() <= kMaxBitmapPixels, "a picture is within the pixel limit");
    return 0;
}
