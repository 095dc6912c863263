// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/bitmapfile.h"
#include "picture/jpeg.h"
#include "picture/rate.h"
#include "picture/testpatterncamera.h"
#include "platform/errors.h"
#include "progressivejpeg.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <jpeglib.h>

namespace {

// Quantisation tables of the JPEG standard (ITU T.81 Annex K), natural order.
constexpr std::array<int, 64> kStandardLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Expected for both colour components; jpegOfKnownFrame compares components 1 and 2 with its
// scaled form.
constexpr std::array<int, 64> kStandardChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The way libjpeg scales its base tables for a quality below 50: 5000 / quality is a percentage,
// here 166 in whole numbers. The first luminance entry becomes (16 * 166 + 50) / 100 = 27; the 50
// rounds to nearest. The bounds 1 and 255 are those of a baseline table, whose entries are single
// bytes and must not be zero.
QList<int> scaledForQuality30(const std::array<int, 64> &table)
{
    const int scale = 5000 / 30;
    QList<int> scaled;
    for (const int value : table)
        scaled.append(qBound(1, (value * scale + 50) / 100, 255));
    return scaled;
}

struct JpegHeader {
    int width = 0;
    int height = 0;
    int components = 0;
    // Starts as true so that the default header, which jpegHeader returns on failure, does not
    // pass for a baseline picture.
    bool progressive = true;
    // One list for each of the first three components, in natural order as libjpeg keeps its
    // tables, so they compare directly with the constants above. A list stays empty when its
    // component or table is absent.
    QList<int> tableOfComponent[3];
};

// pub must stay the first member: libjpeg hands back a pointer to it, which headerError casts to
// the whole struct to reach jump.
struct HeaderErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands in readHeader, which must still
// be running, so libjpeg calls that can fail belong in there.
[[noreturn]] void headerError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<HeaderErrors *>(cinfo->err)->jump, 1);
}

// Fills header and returns true, or returns false with header perhaps partly filled. cinfo and
// errors belong to the caller, so they keep their values across a longjmp and can be cleaned up
// there on either outcome.
bool readHeader(jpeg_decompress_struct &cinfo, HeaderErrors &errors, const QByteArray &data, JpegHeader &header)
{
    // Gives 0 when first reached and 1 after a jump from headerError. It stands before
    // jpeg_create_decompress because that call can already report an error.
    if (setjmp(errors.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    // TRUE makes a stream that holds tables but no picture an error.
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    header.width = int(cinfo.image_width);
    header.height = int(cinfo.image_height);
    header.components = cinfo.num_components;
    header.progressive = cinfo.progressive_mode;
    // At most three components, the size of tableOfComponent; a fourth, as in a CMYK picture, is
    // passed over.
    for (int c = 0; c < qMin(3, cinfo.num_components); ++c) {
        const JQUANT_TBL *table = cinfo.quant_tbl_ptrs[cinfo.comp_info[c].quant_tbl_no];
        for (int i = 0; table && i < DCTSIZE2; ++i)
            header.tableOfComponent[c].append(table->quantval[i]);
    }
    return true;
}

// Reads the header with libjpeg itself, independently of decodeJpeg.
JpegHeader jpegHeader(const QByteArray &data)
{
    JpegHeader header;
    HeaderErrors errors;
    jpeg_decompress_struct cinfo{};
    // The error manager has to be in place before the struct is created. The default error_exit
    // ends the process, so it is replaced before any decoding call.
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = headerError;
    const bool ok = readHeader(cinfo, errors, data, header);
    // Runs after failure too, to free what libjpeg allocated. Because cinfo began zeroed, this
    // also holds when creating it failed early.
    jpeg_destroy_decompress(&cinfo);
    return ok ? header : JpegHeader();
}

// The marker codes from SOI up to the first SOS.
QList<int> markersBeforeScan(const QByteArray &data)
{
    QList<int> markers;
    qsizetype i = 0;
    // Each pass starts on an 0xff byte. Anything else, or the end of the data, ends the walk with
    // the markers found so far.
    while (i + 1 < data.size() && uchar(data[i]) == 0xff) {
        const int marker = uchar(data[i + 1]);
        markers.append(marker);
        // SOI is a bare marker with no length after it.
        if (marker == 0xd8) {
            i += 2;
            continue;
        }
        // SOS is listed, but coded data follows it, so the walk stops there. The second condition
        // keeps the length read below within the data.
        if (marker == 0xda || i + 3 >= data.size())
            break;
        // The big-endian length counts its own two bytes but not the marker. A segment at offset 2
        // with length 16 is followed by the next marker at 2 + 2 + 16 = 20.
        i += 2 + qFromBigEndian<quint16>(data.constData() + i + 2);
    }
    return markers;
}

// Mean difference per colour channel, from 0 to 255. The loops take their bounds from the first
// picture, so the second must be at least as large. Two null pictures give 0 / 0, which is not a
// number and fails a "less than" check.
double meanDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    qint64 sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar *p = x.constScanLine(row);
        const uchar *q = y.constScanLine(row);
        // Counts the pixel bytes of a row and leaves out the padding that QImage adds after them,
        // whose content is undefined.
        for (int i = 0; i < x.width() * 3; ++i)
            sum += qAbs(int(p[i]) - int(q[i]));
    }
    return double(sum) / (double(x.width()) * x.height() * 3);
}

// The seed fixes the sequence, so a failing row can be repeated. Random pixels make shifted,
// mirrored or reversed rows show up in an exact comparison.
QImage noiseImage(int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    // Alpha is set to opaque, so converting between formats with and without alpha leaves the
    // colours as they are.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, 0xff000000u | (random.generate() & 0xffffffu));
    return image;
}

// Red, green and blue vertical bands, to see any swap of channels.
QImage colourBands()
{
    QImage image(96, 32, QImage::Format_RGB32);
    for (int x = 0; x < image.width(); ++x) {
        // The bands meet at x = 32 and 64, multiples of 16, so no JPEG block mixes two colours,
        // not even where colour is stored at half resolution.
        const QRgb colour = x < 32 ? qRgb(230, 20, 10) : x < 64 ? qRgb(15, 220, 25) : qRgb(10, 30, 240);
        for (int y = 0; y < image.height(); ++y)
            image.setPixel(x, y, colour);
    }
    return image;
}

// The text of the TamsiError thrown by the call, or an empty string if it returns normally; tests
// use the empty string for "no error expected". Exceptions of other types pass through.
QString errorText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const TamsiError &error) {
        return error.text();
    }
    return {};
}

// The checks return from this helper alone: after a failure the test counts as failed, but its
// caller carries on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the slots in the order declared and calls the matching _data slot first to supply
// the rows. They share one folder, so each test keeps to file names of its own.
class TestPictureCore : public QObject {
    Q_OBJECT

private slots:
    void bitmapRoundTrip_data();
    void bitmapRoundTrip();
    void bitmapTopDownAndOtherDepths();
    void bitmapReadErrors_data();
    void bitmapReadErrors();
    void bitmapWriteFailureKeepsFile();

    void jpegOfKnownFrame();
    void jpegKeepsColours_data();
    void jpegKeepsColours();
    void jpegDecodeRefusesBadData_data();
    void jpegDecodeRefusesBadData();
    void jpegScanLimit_data();
    void jpegScanLimit();

    void jpegDecodeReduced_data();
    void jpegDecodeReduced();
    void rateInterval_data();
    void rateInterval();

private:
    // Removed with the test object. Nothing may create missing.bmp in it, and no other test may
    // use a name starting with kept.bmp.
    QTemporaryDir m_dir;
};

void TestPictureCore::bitmapRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    // Widths 1, 2, 3 (mod 4) need 3, 2, 1 bytes of padding per row.
    QTest::newRow("1x1 RGB32") << noiseImage(1, 1, 1);
    QTest::newRow("2x3 RGB32") << noiseImage(2, 3, 2);
    QTest::newRow("3x5 RGB32") << noiseImage(3, 5, 3);
    QTest::newRow("4x2 RGB32") << noiseImage(4, 2, 4);
    // 641 * 3 = 1923 bytes of pixels, stored in rows of 1924.
    QTest::newRow("641x7 RGB32") << noiseImage(641, 7, 5);
    // These formats order their bytes differently in memory, yet must give the same kind of file.
    QTest::newRow("5x4 RGB888") << noiseImage(5, 4, 6).convertToFormat(QImage::Format_RGB888);
    QTest::newRow("7x3 BGR888") << noiseImage(7, 3, 7).convertToFormat(QImage::Format_BGR888);
    // The noise is opaque, so premultiplying changes no colour and the exact comparison still
    // holds.
    QTest::newRow("6x6 ARGB32 premultiplied") << noiseImage(6, 6, 8).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TestPictureCore::bitmapRoundTrip()
{
    QFETCH(QImage, image);
    const QString path = m_dir.filePath(QStringLiteral("round.bmp"));
    QVERIFY(writeBitmapFile(image, path));

    const QImage expected = image.convertToFormat(QImage::Format_RGB888);
    // Rows are padded to a multiple of four bytes: at width 5, 15 bytes become (15 + 3) / 4 * 4 =
    // 16.
    const qint64 stride = (qint64(image.width()) * 3 + 3) / 4 * 4;
    const QByteArray file = readBytes(path);
    // 54 is the 14-byte file header plus the 40-byte info header; no palette and nothing after the
    // pixels.
    QCOMPARE(file.size(), 54 + stride * image.height());
    // Offset 28 holds the bits per pixel: 24 whatever the format of the image passed in.
    QCOMPARE(qFromLittleEndian<quint16>(file.constData() + 28), quint16(24));
    // Positive height: rows stored bottom-up.
    QCOMPARE(qFromLittleEndian<qint32>(file.constData() + 22), image.height());

    QCOMPARE(readBitmapFile(path), expected);
    // Qt's own reader must see the same picture.
    QCOMPARE(QImage(path, "BMP").convertToFormat(QImage::Format_RGB888), expected);
}

void TestPictureCore::bitmapTopDownAndOtherDepths()
{
    const QImage image = noiseImage(5, 3, 9);
    const QString path = m_dir.filePath(QStringLiteral("other.bmp"));

    // The same pixels stored top-down: negative height, rows reversed.
    QVERIFY(writeBitmapFile(image, path));
    QByteArray file = readBytes(path);
    // 5 * 3 = 15 bytes, padded to 16.
    const qsizetype stride = 16;
    QByteArray topDown = file.left(54);
    qToLittleEndian<qint32>(-3, topDown.data() + 22);
    // The written file has the bottom row first, so its last row is the top one. Going from 2 down
    // to 0 puts that first.
    for (int row = 2; row >= 0; --row)
        topDown += file.mid(54 + row * stride, stride);
    writeBytes(path, topDown);
    QCOMPARE(readBitmapFile(path), image.convertToFormat(QImage::Format_RGB888));

    // An 8-bit bitmap with a palette, as other programs write them.
    QImage indexed(3, 2, QImage::Format_Indexed8);
    // setPixel takes a palette index in this format: the picture is red but for one blue pixel in
    // the bottom row, which shows a read that turns it upside down.
    indexed.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 255)});
    indexed.fill(0);
    indexed.setPixel(1, 1, 1);
    QVERIFY(indexed.save(path, "BMP"));
    QCOMPARE(readBitmapFile(path), indexed.convertToFormat(QImage::Format_RGB888));

    // The oldest kind, with a 12-byte info header: 2 x 2, bottom row first.
    const QByteArray core("BM\x2a\0\0\0\0\0\0\0\x1a\0\0\0\x0c\0\0\0\x02\0\x02\0\x01\0\x18\0"
                          "\0\0\xff\xff\0\0\0\0"
                          "\0\xff\0\xff\xff\xff\0\0", 42);
    // The file above has 26 bytes of headers and two rows of 2 * 3 = 6 bytes padded to 8, 42 in
    // all. Its length is passed explicitly because the literal contains zero bytes.
    QImage expected(2, 2, QImage::Format_RGB888);
    expected.setPixel(0, 0, qRgb(0, 255, 0));
    expected.setPixel(1, 0, qRgb(255, 255, 255));
    expected.setPixel(0, 1, qRgb(255, 0, 0));
    expected.setPixel(1, 1, qRgb(0, 0, 255));
    writeBytes(path, core);
    QCOMPARE(readBitmapFile(path), expected);
}

void TestPictureCore::bitmapReadErrors_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    QByteArray valid;
    {
        const QString path = m_dir.filePath(QStringLiteral("valid.bmp"));
        writeBitmapFile(noiseImage(7, 5, 10), path);
        // 7 * 3 = 21 bytes pad to 24, so this file is 54 + 5 * 24 = 174 bytes long. The rows below
        // are damaged copies of it.
        valid = readBytes(path);
    }
    QByteArray hugeWidth = valid;
    // In the 40-byte info header the width lies at offset 18 and the height at 22.
    qToLittleEndian<qint32>(0x7fffffff, hugeWidth.data() + 18);
    QByteArray zeroWidth = valid;
    qToLittleEndian<qint32>(0, zeroWidth.data() + 18);
    // Width, height and pixel offset (kept when negative) as a header may state them.
    const auto withHeader = [](QByteArray bitmap, qint32 width, qint32 height, qint64 offset = -1) {
        // bitmap is taken by value, so valid and indexed stay intact for the next row.
        qToLittleEndian<qint32>(width, bitmap.data() + 18);
        qToLittleEndian<qint32>(height, bitmap.data() + 22);
        // The parameter has 64 bits so that 0xffffffff fits beside the -1 that means "keep".
        if (offset >= 0)
            qToLittleEndian<quint32>(quint32(offset), bitmap.data() + 10);
        return bitmap;
    };
    const qint32 max = std::numeric_limits<qint32>::max();
    const qint32 min = std::numeric_limits<qint32>::min();
    QByteArray indexed;
    {
        const QString path = m_dir.filePath(QStringLiteral("indexed.bmp"));
        QImage image(8, 4, QImage::Format_Indexed8);
        image.setColorTable({qRgb(1, 2, 3)});
        image.fill(0);
        image.save(path, "BMP");
        indexed = readBytes(path);
    }
    // u16 width and height in the oldest, 12-byte info header.
    QByteArray coreHeader("BM\0\0\0\0\0\0\0\0\x1a\0\0\0\x0c\0\0\0\xff\xff\xff\xff\x01\0\x18\0", 26);

    const QString invalid = QStringLiteral("Bitmap image is not valid");
    // A null QByteArray means that no file is written, so the path does not exist when it is read.
    QTest::newRow("missing") << QStringLiteral("missing.bmp") << QByteArray() << QStringLiteral("Cannot open file ")
        + QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("missing.bmp")));
    // QByteArray("") is empty but not null, so a file of zero bytes is created, unlike in the row
    // above.
    QTest::newRow("empty") << QStringLiteral("empty.bmp") << QByteArray("") << invalid;
    QTest::newRow("garbage") << QStringLiteral("garbage.bmp") << QByteArray("BM this is no bitmap at all, just text") << invalid;
    // 30 bytes are more than one stored row of 24, so real pixels are missing and not just
    // padding.
    QTest::newRow("pixels cut short") << QStringLiteral("short.bmp") << valid.left(valid.size() - 30) << invalid;
    QTest::newRow("width beyond the data") << QStringLiteral("wide.bmp") << hugeWidth << invalid;
    QTest::newRow("zero width") << QStringLiteral("zero.bmp") << zeroWidth << invalid;
    QTest::newRow("2^31-1 by 2^31-1") << QStringLiteral("b1.bmp") << withHeader(valid, max, max) << invalid;
    // 2^30 * 24 bits is 6 * 2^32, which is 0 in 32-bit arithmetic: a row would seem to need no
    // data.
    QTest::newRow("2^30 by 3, rows overflow 32 bits") << QStringLiteral("b2.bmp") << withHeader(valid, 1 << 30, 3) << invalid;
    QTest::newRow("7 by 2^31-1") << QStringLiteral("b3.bmp") << withHeader(valid, 7, max) << invalid;
    // -2^31 has no positive counterpart in 32 bits, so the height cannot simply be negated to get
    // the number of rows.
    QTest::newRow("7 by -2^31") << QStringLiteral("b4.bmp") << withHeader(valid, 7, min) << invalid;
    QTest::newRow("2^31-1 by -(2^31-1)") << QStringLiteral("b5.bmp") << withHeader(valid, max, -max) << invalid;
    QTest::newRow("negative width") << QStringLiteral("b6.bmp") << withHeader(valid, -7, 5) << invalid;
    QTest::newRow("width -2^31") << QStringLiteral("b7.bmp") << withHeader(valid, min, 5) << invalid;
    QTest::newRow("zero height") << QStringLiteral("b8.bmp") << withHeader(valid, 7, 0) << invalid;
    // Would need 7680 * 3 * 4320 = 99532800 bytes of pixels, and the file has 120.
    QTest::newRow("at the pixel limit, data short") << QStringLiteral("b9.bmp") << withHeader(valid, 7680, 4320) << invalid;
    QTest::newRow("pixel offset 2^32-1") << QStringLiteral("b10.bmp") << withHeader(valid, 7, 5, 0xffffffff) << invalid;
    // Offset 20 lies inside the 54 bytes of headers, which must not be taken for pixels.
    QTest::newRow("pixel offset in the header") << QStringLiteral("b11.bmp") << withHeader(valid, 7, 5, 20) << invalid;
    QTest::newRow("header cut short") << QStringLiteral("b12.bmp") << valid.left(30) << invalid;
    QTest::newRow("file header only") << QStringLiteral("b13.bmp") << valid.left(14) << invalid;
    QTest::newRow("8-bit, 2^31-1 by 2^31-1") << QStringLiteral("b14.bmp") << withHeader(indexed, max, max) << invalid;
    // The product is 2^32, which wraps to 0 in 32 bits.
    QTest::newRow("8-bit, 65536 by 65536") << QStringLiteral("b15.bmp") << withHeader(indexed, 65536, 65536) << invalid;
    QTest::newRow("12-byte header, 65535 by 65535") << QStringLiteral("b16.bmp") << coreHeader << invalid;
    // An endless source: a reader that first reads everything would not come back. The content is
    // null, so the test does not write to it.
    QTest::newRow("a device") << QStringLiteral("/dev/zero") << QByteArray() << invalid;
}

void TestPictureCore::bitmapReadErrors()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    const QString path = QDir::isAbsolutePath(name) ? name : m_dir.filePath(name);
    // Tests for null, not for empty, so that the "empty" row gets its file.
    if (!content.isNull())
        writeBytes(path, content);
    // If nothing is thrown the text is empty, which matches none of the rows, so a bitmap wrongly
    // accepted fails here.
    QCOMPARE(errorText([&] { readBitmapFile(path); }), error);
}

void TestPictureCore::bitmapWriteFailureKeepsFile()
{
    const QString path = m_dir.filePath(QStringLiteral("kept.bmp"));
    const QImage first = noiseImage(4, 4, 11);
    QVERIFY(writeBitmapFile(first, path));
    QVERIFY(writeBitmapFile(noiseImage(3, 3, 12), path)); // replaces an existing file
    QCOMPARE(readBitmapFile(path).size(), QSize(3, 3));

    const QByteArray before = readBytes(path);
    // A null image is refused, and the bytes compared next show that the existing file was not
    // touched.
    QVERIFY(!writeBitmapFile(QImage(), path));
    QCOMPARE(readBytes(path), before);
    QVERIFY(!writeBitmapFile(first, m_dir.filePath(QStringLiteral("no/such/folder/x.bmp"))));
    // No temporary file is left behind.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("kept.bmp*")}, QDir::Files),
             QStringList{QStringLiteral("kept.bmp")});
}

void TestPictureCore::jpegOfKnownFrame()
{
    // The sending pipeline: frame -> bitmap file -> bitmap -> JPEG.
    const QImage frame = TestPatternCamera::renderFrame(QSize(640, 480), 42);
    const QString path = m_dir.filePath(QStringLiteral("Temp.bmp"));
    QVERIFY(writeBitmapFile(frame, path));
    const QByteArray jpeg = encodeJpeg(readBitmapFile(path));
    QVERIFY(!jpeg.isEmpty());

    const JpegHeader header = jpegHeader(jpeg);
    QCOMPARE(header.width, 640);
    QCOMPARE(header.height, 480);
    QCOMPARE(header.components, 3);
    QVERIFY(!header.progressive);
    const QList<int> markers = markersBeforeScan(jpeg);
    QCOMPARE(markers.value(0), 0xd8);
    QCOMPARE(markers.value(1), 0xe0); // JFIF
    // SOI, the APP0 marker and its length take two bytes each, so the identifier starts at offset
    // 6. Its fifth byte is the closing zero.
    QCOMPARE(jpeg.mid(6, 5), QByteArray("JFIF", 5));
    QVERIFY(markers.contains(0xc0)); // baseline
    QVERIFY(!markers.contains(0xc1) && !markers.contains(0xc2));
    // Ending on SOS means the walk reached the scan, so the checks above saw the complete list.
    QCOMPARE(markers.last(), 0xda);

    const QList<int> luminance = scaledForQuality30(kStandardLuminance);
    const QList<int> chrominance = scaledForQuality30(kStandardChrominance);
    QCOMPARE(luminance.first(), 27);
    QCOMPARE(header.tableOfComponent[0], luminance);
    QCOMPARE(header.tableOfComponent[1], chrominance);
    QCOMPARE(header.tableOfComponent[2], chrominance);

    const QImage decoded = decodeJpeg(jpeg);
    // Compared before meanDifference, which relies on equal sizes.
    QCOMPARE(decoded.size(), QSize(640, 480));
    QCOMPARE(decoded.format(), QImage::Format_RGB888);
    QVERIFY2(meanDifference(decoded, frame) < 12, qPrintable(QString::number(meanDifference(decoded, frame))));
}

void TestPictureCore::jpegKeepsColours_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("RGB32") << colourBands();
    QTest::newRow("RGB888") << colourBands().convertToFormat(QImage::Format_RGB888);
    // A null image tells the test to make the picture itself by way of a file.
    QTest::newRow("through a bitmap file") << QImage();
}

void TestPictureCore::jpegKeepsColours()
{
    QFETCH(QImage, image);
    if (image.isNull()) {
        const QString path = m_dir.filePath(QStringLiteral("bands.bmp"));
        QVERIFY(writeBitmapFile(colourBands(), path));
        image = readBitmapFile(path);
    }
    const QImage decoded = decodeJpeg(encodeJpeg(image));
    QCOMPARE(decoded.size(), image.size());
    // The middle of each 32-pixel band, away from the edges where compression blurs.
    const QRgb red = decoded.pixel(16, 16);
    const QRgb green = decoded.pixel(48, 16);
    const QRgb blue = decoded.pixel(80, 16);
    // The limits leave room for compression loss but not for a swap: red is drawn with 230 in its
    // own channel and 10 in blue.
    QVERIFY(qRed(red) > 200 && qGreen(red) < 60 && qBlue(red) < 60);
    QVERIFY(qRed(green) < 60 && qGreen(green) > 190 && qBlue(green) < 60);
    QVERIFY(qRed(blue) < 60 && qGreen(blue) < 60 && qBlue(blue) > 200);
}

void TestPictureCore::jpegDecodeRefusesBadData_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray jpeg = encodeJpeg(TestPatternCamera::renderFrame(QSize(320, 240), 3));
    // The undamaged picture has to decode, or the refusals below would prove nothing.
    QVERIFY(!decodeJpeg(jpeg).isNull());

    QByteArray tooLarge = jpeg;
    const qsizetype sof = jpeg.indexOf(QByteArray("\xff\xc0", 2));
    QVERIFY(sof > 0);
    // After the marker come two bytes of length and one of precision, so height is at 5 and width
    // at 7. 65000 stays under libjpeg's usual limit of 65500 a side, so its own check of the sides
    // lets this through; the product is 4225000000 pixels.
    qToBigEndian<quint16>(65000, tooLarge.data() + sof + 5); // height
    qToBigEndian<quint16>(65000, tooLarge.data() + sof + 7); // width

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << QByteArray("this is not a JPEG picture, only some text");
    QTest::newRow("start marker only") << QByteArray("\xff\xd8", 2);
    QTest::newRow("header only") << jpeg.left(sof + 40);
    // libjpeg merely warns when data ends early and fills in the rest, so in this row and the next
    // the refusal has to come from decodeJpeg.
    QTest::newRow("cut in half") << jpeg.left(jpeg.size() / 2);
    QTest::newRow("end marker missing") << jpeg.left(jpeg.size() - 2);
    QTest::newRow("too many pixels") << tooLarge;
}

void TestPictureCore::jpegDecodeRefusesBadData()
{
    QFETCH(QByteArray, data);
    QVERIFY(decodeJpeg(data).isNull());
}

void TestPictureCore::jpegScanLimit_data()
{
    QTest::addColumn<int>("scans");
    QTest::addColumn<int>("markers");
    QTest::addColumn<bool>("decodes");
    // 0 asks progressiveJpeg for its usual progression, which has 10 scans; other values are the
    // number of scans wanted. The limit lies between 100 and 101.
    QTest::newRow("usual progression") << 0 << 10 << true;
    QTest::newRow("100 scans") << 100 << 100 << true;
    QTest::newRow("101 scans") << 101 << 101 << false;
    QTest::newRow("190 scans") << 190 << 190 << false;
}

void TestPictureCore::jpegScanLimit()
{
    QFETCH(int, scans);
    QFETCH(int, markers);
    QFETCH(bool, decodes);
    const QImage frame = TestPatternCamera::renderFrame(QSize(160, 120), 5);
    const QByteArray jpeg = progressiveJpeg(frame, scans);
    // Makes sure that the picture really is progressive before its scans are counted.
    QVERIFY(jpegHeader(jpeg).progressive);
    // 0xFF in the coded data is always followed by 0x00, so this counts scans.
    QCOMPARE(jpeg.count(QByteArrayView("\xff\xda", 2)), markers);

    const QImage decoded = decodeJpeg(jpeg);
    QCOMPARE(decoded.isNull(), !decodes);
    if (decodes)
        QVERIFY2(meanDifference(decoded, frame) < 12, qPrintable(QString::number(meanDifference(decoded, frame))));
}

// The expected sizes are the picture divided by 1, 2, 4 or 8, with the largest divisor that leaves
// it no smaller than the picture fitted into the room.
void TestPictureCore::jpegDecodeReduced_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("room");
    QTest::addColumn<QSize>("decoded");
    // A default QSize is invalid, which stands for no limit.
    QTest::newRow("no room given") << QSize(1280, 720) << QSize() << QSize(1280, 720);
    QTest::newRow("fits") << QSize(640, 480) << QSize(800, 600) << QSize(640, 480);
    // Fitted it would be 800 x 400; half would be 500 x 250, too small, so it stays whole.
    QTest::newRow("a little too large") << QSize(1000, 500) << QSize(800, 600) << QSize(1000, 500);
    QTest::newRow("half") << QSize(2560, 1440) << QSize(800, 600) << QSize(1280, 720);
    // Fitted it would be 792 wide and about 445 high, so 960 x 540 is enough although 540 is less
    // than the room's 573.
    QTest::newRow("an eighth") << QSize(7680, 4320) << QSize(792, 573) << QSize(960, 540);
    QTest::newRow("odd sides round up") << QSize(1601, 1201) << QSize(400, 300) << QSize(401, 301);
    // Fitted it would be 72 x 600. A quarter, 120 x 1000, covers that; an eighth, 60 x 500, would
    // not.
    QTest::newRow("tall") << QSize(480, 4000) << QSize(800, 600) << QSize(120, 1000);
}

void TestPictureCore::jpegDecodeReduced()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, room);
    QFETCH(QSize, decoded);
    const QImage frame = TestPatternCamera::renderFrame(picture, 4);
    const QImage image = decodeJpeg(encodeJpeg(frame), room);
    QCOMPARE(image.size(), decoded);
    // Qt scales by another method than the decoder, so the two are compared with a tolerance.
    const QImage expected = frame.scaled(decoded, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QVERIFY2(meanDifference(image, expected) < 12, qPrintable(QString::number(meanDifference(image, expected))));
}

void TestPictureCore::rateInterval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("interval");
    QTest::addColumn<QString>("error");

    const QString none;
    const QString divisionByZero = QStringLiteral("Floating point division by zero");
    const QString invalidOperation = QStringLiteral("Invalid floating point operation");
    // Takes the expected message from ErrorDisplay itself, so these rows check that the text is
    // quoted unchanged, blanks included.
    const auto notAFloat = [](const char *text) { return ErrorDisplay::notAFloat(QLatin1String(text)); };

    QTest::newRow("1") << QStringLiteral("1") << 1000u << none;
    QTest::newRow("2") << QStringLiteral("2") << 500u << none;
    QTest::newRow("3") << QStringLiteral("3") << 333u << none;
    // The interval is 1000 / rate with the fraction cut off: 142.857 gives 142, and a rate of 1500
    // gives 0.
    QTest::newRow("7") << QStringLiteral("7") << 142u << none;
    QTest::newRow("0.5") << QStringLiteral("0.5") << 2000u << none;
    QTest::newRow("1500") << QStringLiteral("1500") << 0u << none;
    // -1000 kept as an unsigned 32-bit number: 2^32 - 1000.
    QTest::newRow("-1") << QStringLiteral("-1") << 4294966296u << none;
    QTest::newRow("blanks and plus") << QStringLiteral("  +4 ") << 250u << none;
    QTest::newRow("exponent") << QStringLiteral("2.5E-1") << 4000u << none;
    QTest::newRow("exponent with plus") << QStringLiteral("1e+3") << 1u << none;
    QTest::newRow("leading point") << QStringLiteral(".25") << 4000u << none;
    QTest::newRow("trailing point") << QStringLiteral("8.") << 125u << none;
    // Double precision would give 99999999 here.
    QTest::newRow("extended precision") << QStringLiteral("0.00001") << 100000000u << none;
    QTest::newRow("low 32 bits") << QStringLiteral("0.0000002") << 705032704u << none; // 5e9 - 2^32
    QTest::newRow("0") << QStringLiteral("0") << 0u << divisionByZero;
    QTest::newRow("-0.0") << QStringLiteral("-0.0") << 0u << divisionByZero;
    QTest::newRow("empty") << QString() << 0u << notAFloat("");
    QTest::newRow("abc") << QStringLiteral("abc") << 0u << notAFloat("abc");
    QTest::newRow("blanks only") << QStringLiteral("   ") << 0u << notAFloat("   ");
    QTest::newRow("point only") << QStringLiteral(".") << 0u << notAFloat(".");
    QTest::newRow("comma") << QStringLiteral("1,5") << 0u << notAFloat("1,5");
    QTest::newRow("exponent without digits") << QStringLiteral("1e") << 0u << notAFloat("1e");
    // Blanks are accepted around the number but not within it.
    QTest::newRow("inner blank") << QStringLiteral("1 0") << 0u << notAFloat("1 0");
    // The C library's strtod accepts hexadecimal and "inf"; a rate must not, as this row and the
    // next show.
    QTest::newRow("hexadecimal") << QStringLiteral("0x10") << 0u << notAFloat("0x10");
    QTest::newRow("infinity word") << QStringLiteral("inf") << 0u << notAFloat("inf");
    // Passed as a QString because this character is outside Latin-1, which the lambda takes.
    QTest::newRow("full-width digit") << QStringLiteral("\uff11") << 0u << ErrorDisplay::notAFloat(QStringLiteral("\uff11"));
    // 1000 / 1e-20 is 1e23, beyond the 64-bit integer range of about 9.2e18. The smaller overflow
    // in "low 32 bits" is cut down without an error.
    QTest::newRow("beyond 64 bits") << QStringLiteral("1e-20") << 0u << invalidOperation;
}

void TestPictureCore::rateInterval()
{
    QFETCH(QString, text);
    QFETCH(quint32, interval);
    QFETCH(QString, error);
    // Stays 0 when the call throws before assigning, which is why the error rows expect an
    // interval of 0.
    quint32 result = 0;
    QCOMPARE(errorText([&] { result = timerIntervalForRate(text); }), error);
    QCOMPARE(result, interval);
}

// No display is needed: QImage works without a GUI application object.
QTEST_GUILESS_MAIN(TestPictureCore)
#include "test_picturecore.moc"
