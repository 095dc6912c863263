// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Progressive JPEG pictures of a chosen number of scans, written with libjpeg
// directly: the program itself only writes baseline ones.

#include <QByteArray>
#include <QImage>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace progressive {

struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] inline void fail(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<Errors *>(cinfo->err)->jump, 1);
}

inline bool compress(jpeg_compress_struct &cinfo, Errors &errors, const QImage &rgb, int scans,
                     std::vector<jpeg_scan_info> &script, unsigned char **buffer, unsigned long *size)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = JDIMENSION(rgb.width());
    cinfo.image_height = JDIMENSION(rgb.height());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (scans == 0) {
        jpeg_simple_progression(&cinfo);
    } else {
        // All DC coefficients in one scan, then each component's 63 AC
        // coefficients cut into bands of one scan each.
        script.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
        const int bands = scans - 1;
        for (int c = 0; c < 3; ++c) {
            const int n = bands / 3 + (c < bands % 3 ? 1 : 0);
            for (int b = 0; b < n; ++b)
                script.push_back({1, {c, 0, 0, 0}, 1 + 63 * b / n, 63 * (b + 1) / n, 0, 0});
        }
        cinfo.scan_info = script.data();
        cinfo.num_scans = int(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(rgb.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace progressive

// A progressive JPEG picture of `scans` scans (4 to 190), or of libjpeg's
// usual progression when `scans` is 0.
inline QByteArray progressiveJpeg(const QImage &image, int scans)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    std::vector<jpeg_scan_info> script;
    progressive::Errors errors;
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = progressive::fail;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const bool ok = progressive::compress(cinfo, errors, rgb, scans, script, &buffer, &size);
    jpeg_destroy_compress(&cinfo);
    QByteArray result;
    if (ok)
        result = QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return result;
}
