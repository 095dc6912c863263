// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/bitmapfile.h"

#include "picture/atomicfile.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <optional>

// Bitmap file, all numbers little-endian:
//   file header  "BM" u32:fileSize u16:0 u16:0 u32:pixelOffset           14 bytes
//   info header  u32:headerSize(>=40) i32:width i32:height u16:planes
//                u16:bitsPerPixel u32:compression u32:imageSize
//                i32:xPixelsPerMetre i32:yPixelsPerMetre
//                u32:coloursUsed u32:coloursImportant                      40 bytes
//   pixels       at pixelOffset: rows of B,G,R bytes, each padded to a
//                multiple of 4 bytes; bottom row first when height > 0,
//                top row first when height < 0
// We write the 24-bit uncompressed form and read it directly; any other
// kind of bitmap is left to Qt's reader, once its size is known to be within
// kMaxBitmapPixels. The oldest kind has a shorter info header:
//   u32:headerSize(12) u16:width u16:height u16:planes u16:bitsPerPixel

namespace {

constexpr qint64 kFileHeaderSize = 14;
constexpr qint64 kCoreHeaderSize = 12;
constexpr qint64 kInfoHeaderSize = 40;
constexpr qint64 kPixelOffset = kFileHeaderSize + kInfoHeaderSize;
// The largest bitmap of kMaxBitmapPixels: 32 bits a pixel, with room for
// the headers and a palette.
constexpr qint64 kMaxBitmapFileSize = kMaxBitmapPixels * 4 + 65536;

qint64 rowStride(qint64 width)
{
    return (width * 3 + 3) & ~qint64(3);
}

QString invalidBitmapText()
{
    return QStringLiteral("Bitmap image is not valid");
}

// Converts each row while copying, so the pixels are touched only once.
void writeRow(const QImage &image, int y, uchar *out)
{
    const uchar *in = image.constScanLine(y);
    const int width = image.width();
    switch (image.format()) {
    case QImage::Format_BGR888:
        std::memcpy(out, in, std::size_t(width) * 3);
        break;
    case QImage::Format_RGB888:
        for (int x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        break;
    default: {
        const auto *pixels = reinterpret_cast<const QRgb *>(in);
        for (int x = 0; x < width; ++x, out += 3) {
            const QRgb pixel = pixels[x];
            out[0] = uchar(qBlue(pixel));
            out[1] = uchar(qGreen(pixel));
            out[2] = uchar(qRed(pixel));
        }
        break;
    }
    }
}

// What the header says of the pixels; each field read at its own width and
// widened, so that nothing computed from them can overflow.
struct Layout {
    qint64 headerSize = 0;
    qint64 pixelOffset = 0;
    qint64 width = 0;
    qint64 height = 0; // negative for rows stored top row first
    quint16 planes = 0;
    quint16 bitsPerPixel = 0;
    quint32 compression = 0;
};

std::optional<Layout> readLayout(QByteArrayView data)
{
    if (data.size() < kFileHeaderSize + 4 || !data.startsWith("BM"))
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    Layout layout;
    layout.pixelOffset = qFromLittleEndian<quint32>(bytes + 10);
    layout.headerSize = qFromLittleEndian<quint32>(bytes + 14);
    if (layout.headerSize == kCoreHeaderSize && data.size() >= kFileHeaderSize + kCoreHeaderSize) {
        layout.width = qFromLittleEndian<quint16>(bytes + 18);
        layout.height = qFromLittleEndian<quint16>(bytes + 20);
        layout.planes = qFromLittleEndian<quint16>(bytes + 22);
        layout.bitsPerPixel = qFromLittleEndian<quint16>(bytes + 24);
    } else if (layout.headerSize >= kInfoHeaderSize && data.size() >= kPixelOffset) {
        layout.width = qFromLittleEndian<qint32>(bytes + 18);
        layout.height = qFromLittleEndian<qint32>(bytes + 22);
        layout.planes = qFromLittleEndian<quint16>(bytes + 26);
        layout.bitsPerPixel = qFromLittleEndian<quint16>(bytes + 28);
        layout.compression = qFromLittleEndian<quint32>(bytes + 30);
    } else {
        return std::nullopt;
    }
    // Both at most 2^31 here, so the product fits.
    const qint64 rows = qAbs(layout.height);
    if (layout.width <= 0 || rows == 0 || layout.width * rows > kMaxBitmapPixels)
        return std::nullopt;
    return layout;
}

QImage parse24BitBitmap(QByteArrayView data, const Layout &layout)
{
    const qint64 rows = qAbs(layout.height);
    const qint64 stride = rowStride(layout.width);
    const qint64 rowBytes = layout.width * 3;
    // The last row's padding is often left out.
    const qint64 pixelBytes = stride * (rows - 1) + rowBytes;
    if (layout.pixelOffset < kFileHeaderSize + layout.headerSize || pixelBytes > data.size() - layout.pixelOffset)
        return {};
    QImage image(int(layout.width), int(rows), QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const auto *pixels = reinterpret_cast<const uchar *>(data.data()) + layout.pixelOffset;
    for (qint64 y = 0; y < rows; ++y) {
        const uchar *in = pixels + (layout.height > 0 ? rows - 1 - y : y) * stride;
        uchar *out = image.scanLine(int(y));
        for (qint64 x = 0; x < layout.width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return image;
}

QImage parseBitmap(QByteArrayView data)
{
    const std::optional<Layout> layout = readLayout(data);
    if (!layout)
        return {};
    if (layout->headerSize >= kInfoHeaderSize && layout->planes == 1 && layout->bitsPerPixel == 24
        && layout->compression == 0)
        return parse24BitBitmap(data, *layout);

    const QImage other = QImage::fromData(data, "BMP");
    return other.isNull() ? QImage() : other.convertToFormat(QImage::Format_RGB888);
}

} // namespace

bool writeBitmapFile(const QImage &image, const QString &path)
{
    if (image.isNull())
        return false;
    QImage source = image;
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        break;
    default:
        source = image.convertToFormat(QImage::Format_RGB32);
        if (source.isNull())
            return false;
    }

    const qint64 width = source.width();
    const qint64 height = source.height();
    const qint64 stride = rowStride(width);
    const qint64 imageSize = stride * height;
    const qint64 fileSize = kPixelOffset + imageSize;
    if (fileSize > std::numeric_limits<qint32>::max())
        return false;

    QByteArray file(qsizetype(fileSize), Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(file.data());
    std::memset(out, 0, kPixelOffset);
    out[0] = 'B';
    out[1] = 'M';
    qToLittleEndian<quint32>(quint32(fileSize), out + 2);
    qToLittleEndian<quint32>(quint32(kPixelOffset), out + 10);
    qToLittleEndian<quint32>(quint32(kInfoHeaderSize), out + 14);
    qToLittleEndian<qint32>(qint32(width), out + 18);
    qToLittleEndian<qint32>(qint32(height), out + 22);
    qToLittleEndian<quint16>(1, out + 26);
    qToLittleEndian<quint16>(24, out + 28);
    qToLittleEndian<quint32>(quint32(imageSize), out + 34);

    const qint64 padding = stride - width * 3;
    for (qint64 y = 0; y < height; ++y) {
        uchar *row = out + kPixelOffset + (height - 1 - y) * stride;
        writeRow(source, int(y), row);
        std::memset(row + width * 3, 0, std::size_t(padding));
    }
    return replaceFile(path, file);
}

QImage readBitmap(QByteArrayView data)
{
    QImage image = parseBitmap(data);
    if (image.isNull())
        throw TamsiError(invalidBitmapText());
    return image;
}

QImage readBitmapFile(const QString &path, const QString &shownName)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        throw TamsiError(QStringLiteral("Cannot open file %1")
                             .arg(shownName.isEmpty() ? QDir::toNativeSeparators(path) : shownName));
    // A device would be read without end.
    if (file.isSequential() || file.size() > kMaxBitmapFileSize)
        throw TamsiError(invalidBitmapText());
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw TamsiError(invalidBitmapText());
    return readBitmap(data);
}
