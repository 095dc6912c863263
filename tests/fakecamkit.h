// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the tests of the real camera code share: fakecam, the user-space
// V4L2 camera that runs a copy of the program (TAMSI_FAKECAM, built with the
// project), and the frame number fakecam draws into each frame.

#include <QImage>
#include <QStringList>

namespace fakecam {

// fakecam with `options`, to start a copy through: PeerProcess's launcher.
inline QStringList launcher(const QStringList &options)
{
    return QStringList{QStringLiteral(TAMSI_FAKECAM)} + options + QStringList{QStringLiteral("--")};
}

// The frame's sequence number, drawn as 16 squares of 16x16 pixels at the top
// left, most significant bit first, white 1 and black 0; -1 when the picture
// is too small to hold them or a square is neither.
inline qint64 frameNumber(const QImage &picture)
{
    constexpr int kSquare = 16;
    constexpr int kBits = 16;
    if (picture.width() < kSquare * kBits || picture.height() < kSquare)
        return -1;
    qint64 number = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        // The middle of the square, clear of the JPEG's blurring at its edges.
        const int grey = qGray(picture.pixel(bit * kSquare + kSquare / 2, kSquare / 2));
        if (grey > 80 && grey < 176)
            return -1;
        number = number * 2 + (grey >= 176 ? 1 : 0);
    }
    return number;
}

} // namespace fakecam
