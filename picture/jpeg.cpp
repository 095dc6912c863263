// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/jpeg.h"

#include "picture/fitsize.h"

#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE and size_t declared before it
#include <csetjmp>
#include <cstdlib>
#include <limits>
#include <vector>

#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error through error_exit, which must not return:
// it jumps back into the function that runs libjpeg (compress/decompress
// below). Those functions hold no object with a destructor, so the jump
// skips none; their callers own every resource and free it afterwards.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

// Warnings mean corrupt or missing data: such a picture is refused whole
// instead of being shown with grey rows.
void jumpOnWarning(j_common_ptr cinfo, int level)
{
    if (level < 0)
        jumpOnError(cinfo);
}

void dropMessage(j_common_ptr) {}

// Each scan of a multi-scan picture is another pass over all of its
// coefficients, so a small file with very many scans costs seconds to decode.
// libjpeg calls this between scans and rows while it absorbs them.
void refuseManyScans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans)
        jumpOnError(cinfo);
}

jpeg_error_mgr *setUpErrors(ErrorManager &errors)
{
    jpeg_error_mgr *pub = jpeg_std_error(&errors.pub);
    pub->error_exit = jumpOnError;
    pub->emit_message = jumpOnWarning;
    pub->output_message = dropMessage;
    return pub;
}

bool compress(jpeg_compress_struct &cinfo, ErrorManager &errors, JSAMPARRAY rows, JDIMENSION width,
              JDIMENSION height, unsigned char **buffer, unsigned long *size)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const JDIMENSION done = cinfo.next_scanline;
        if (jpeg_write_scanlines(&cinfo, rows + done, cinfo.image_height - done) == 0)
            return false;
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

// The largest reduction libjpeg can make while decoding (1/2, 1/4, 1/8)
// that leaves a picture of `width` x `height` at least as large as its fit
// within `room`; 1 when there is no room to fit.
unsigned int reductionFor(JDIMENSION width, JDIMENSION height, QSize room)
{
    if (room.isEmpty())
        return 1;
    const QSize fitted = fittedSize(QSize(int(width), int(height)), room);
    for (unsigned int denominator = 8; denominator > 1; denominator /= 2) {
        const auto reduced = [denominator](JDIMENSION side) { return (side + denominator - 1) / denominator; };
        if (reduced(width) >= JDIMENSION(fitted.width()) && reduced(height) >= JDIMENSION(fitted.height()))
            return denominator;
    }
    return 1;
}

bool decompress(jpeg_decompress_struct &cinfo, ErrorManager &errors, jpeg_progress_mgr &progress,
                const unsigned char *data, unsigned long size, QSize room, QImage &image)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    progress.progress_monitor = refuseManyScans;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    if (qint64(cinfo.image_width) * qint64(cinfo.image_height) > kMaxJpegPixels)
        return false;
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = reductionFor(cinfo.image_width, cinfo.image_height, room);
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 3)
        return false;
    image = QImage(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGB888);
    if (image.isNull())
        return false;
    constexpr int kRowsPerCall = 16;
    JSAMPROW rows[kRowsPerCall];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count = qMin<JDIMENSION>(kRowsPerCall, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = image.scanLine(int(first + i));
        if (jpeg_read_scanlines(&cinfo, rows, count) == 0)
            return false;
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// The most libjpeg-turbo can write for a picture (its own bound, for 4:4:4
// sampling), so jpeg_mem_dest never has to grow the buffer itself.
qint64 outputBound(int width, int height)
{
    return ((qint64(width) + 15) & ~qint64(15)) * ((qint64(height) + 15) & ~qint64(15)) * 6 + 2048;
}

} // namespace

QByteArray encodeJpeg(const QImage &image)
{
    if (image.isNull())
        return {};
    const QImage rgb = image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
    const qint64 bound = outputBound(rgb.width(), rgb.height());
    if (rgb.isNull() || bound > std::numeric_limits<qint32>::max())
        return {};

    // libjpeg only reads the rows, but its row type is not const.
    std::vector<JSAMPROW> rows(std::size_t(rgb.height()));
    for (int y = 0; y < rgb.height(); ++y)
        rows[std::size_t(y)] = const_cast<JSAMPROW>(rgb.constScanLine(y));

    // A buffer that libjpeg grew itself would only become reachable at the
    // end of a successful run; the bound above keeps that from happening.
    QByteArray output(qsizetype(bound), Qt::Uninitialized);
    auto *const ours = reinterpret_cast<unsigned char *>(output.data());
    unsigned char *buffer = ours;
    unsigned long size = static_cast<unsigned long>(output.size());

    ErrorManager errors;
    jpeg_compress_struct cinfo{};
    cinfo.err = setUpErrors(errors);
    const bool ok = compress(cinfo, errors, rows.data(), JDIMENSION(rgb.width()), JDIMENSION(rgb.height()),
                             &buffer, &size);
    jpeg_destroy_compress(&cinfo);

    QByteArray result;
    if (ok)
        result = QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
    if (buffer != ours)
        std::free(buffer);
    return result;
}

QImage decodeJpeg(QByteArrayView data, QSize room)
{
    if (data.isEmpty())
        return {};
    QImage image;
    ErrorManager errors;
    jpeg_progress_mgr progress{};
    jpeg_decompress_struct cinfo{};
    cinfo.err = setUpErrors(errors);
    const bool ok = decompress(cinfo, errors, progress, reinterpret_cast<const unsigned char *>(data.data()),
                               static_cast<unsigned long>(data.size()), room, image);
    jpeg_destroy_decompress(&cinfo);
    return ok ? image : QImage();
}
