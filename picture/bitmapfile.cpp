#include "picture/bitmapfile.h"

#include "picture/atomicfile.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstring>
#include <limits>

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
// kind of bitmap is left to Qt's reader.

namespace {

constexpr qint64 kFileHeaderSize = 14;
constexpr qint64 kInfoHeaderSize = 40;
constexpr qint64 kPixelOffset = kFileHeaderSize + kInfoHeaderSize;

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

QImage parse24BitBitmap(const QByteArray &data, qint64 pixelOffset, qint32 width, qint32 height)
{
    if (width <= 0 || height == 0 || height == std::numeric_limits<qint32>::min())
        return {};
    const qint64 rows = height > 0 ? height : -qint64(height);
    const qint64 stride = rowStride(width);
    const qint64 rowBytes = qint64(width) * 3;
    // The last row's padding is often left out.
    if (pixelOffset < kPixelOffset || pixelOffset + stride * (rows - 1) + rowBytes > data.size())
        return {};
    QImage image(width, int(rows), QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const auto *pixels = reinterpret_cast<const uchar *>(data.constData()) + pixelOffset;
    for (qint64 y = 0; y < rows; ++y) {
        const uchar *in = pixels + (height > 0 ? rows - 1 - y : y) * stride;
        uchar *out = image.scanLine(int(y));
        for (qint32 x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return image;
}

QImage parseBitmap(const QByteArray &data)
{
    if (data.size() < kPixelOffset || !data.startsWith("BM"))
        return {};
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const quint32 pixelOffset = qFromLittleEndian<quint32>(bytes + 10);
    const quint32 headerSize = qFromLittleEndian<quint32>(bytes + 14);
    const qint32 width = qFromLittleEndian<qint32>(bytes + 18);
    const qint32 height = qFromLittleEndian<qint32>(bytes + 22);
    const quint16 planes = qFromLittleEndian<quint16>(bytes + 26);
    const quint16 bitsPerPixel = qFromLittleEndian<quint16>(bytes + 28);
    const quint32 compression = qFromLittleEndian<quint32>(bytes + 30);
    if (headerSize >= kInfoHeaderSize && planes == 1 && bitsPerPixel == 24 && compression == 0)
        return parse24BitBitmap(data, pixelOffset, width, height);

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

QImage readBitmapFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TamsiError(QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(path)));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw TamsiError(invalidBitmapText());
    QImage image = parseBitmap(data);
    if (image.isNull())
        throw TamsiError(invalidBitmapText());
    return image;
}
