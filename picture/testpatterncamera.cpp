// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/testpatterncamera.h"

#include <QByteArray>
#include <QRect>

#include <algorithm>
#include <array>

namespace {

// Synthesises a moving test picture in place of camera input. Connecting renders one frame at once
// and starts a timer; each tick renders the next, stores it and announces it through frameReady.
// Grabbing and the timer share the stored frame and a taken flag, so a frame is handed out by
// grabFrame at most once, and one not grabbed before the next tick is replaced. The frame counter
// runs on across release and reconnect, so numbers don't repeat within an object.
constexpr int kPreviewIntervalMs = 33;
constexpr int kMaxSide = 4096;

// Digits 0-9 on a 3x5 grid, one row per entry, top row first; bit 2 is the
// left column, bit 0 the right one.
constexpr std::array<std::array<quint8, 5>, 10> kDigitGlyphs = {{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

void fill(QImage &image, const QRect &area, QRgb colour)
{
    // Clipping keeps the writes inside the image; an area wholly outside gives an empty rectangle
    // and the loop doesn't run. QRect's right and bottom are inclusive, hence the <= and the + 1.
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        std::fill(line + clipped.left(), line + clipped.right() + 1, colour);
    }
}

void drawCounter(QImage &image, quint64 number)
{
    const QByteArray digits = QByteArray::number(number);
    // Sizes scale with the height: at 480 lines a cell is 6 pixels and a digit takes 24, three
    // cells and a gap. Three digits get a box 90 wide, with a two-cell margin on either side.
    const int cell = qMax(1, image.height() / 80);
    const int advance = 4 * cell;
    const QRect box(2 * cell, 2 * cell, int(digits.size()) * advance + 3 * cell, 9 * cell);
    fill(image, box, qRgb(255, 255, 255));
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const auto &glyph = kDigitGlyphs[std::size_t(digits[i] - '0')];
        const int left = box.left() + 2 * cell + int(i) * advance;
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 3; ++column)
                if (glyph[std::size_t(row)] & (4 >> column))
                    fill(image, QRect(left + column * cell, box.top() + 2 * cell + row * cell, cell, cell),
                         qRgb(0, 0, 0));
    }
}

} // namespace

TestPatternCamera::TestPatternCamera(QSize size, QObject *parent)
    : CameraSource(parent), m_size(size)
{
    m_timer.setInterval(kPreviewIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TestPatternCamera::nextFrame);
}

bool TestPatternCamera::connectDriver()
{
    if (m_connected)
        return true;
    if (m_size.width() <= 0 || m_size.height() <= 0 || m_size.width() > kMaxSide || m_size.height() > kMaxSide) {
        setTrouble(Trouble::NotFound);
        return false;
    }
    setTrouble(Trouble::None);
    m_connected = true;
    // A frame is there at once, as a camera that has just started has one.
    m_frame = renderFrame(m_size, m_frameCount++);
    m_frameTaken = false;
    m_timer.start();
    return true;
}

QSize TestPatternCamera::frameSize() const
{
    return m_size;
}

QImage TestPatternCamera::grabFrame()
{
    // Null until the next tick once the frame is taken; currentFrame still returns it, even after
    // release.
    if (!m_connected || m_frameTaken)
        return {};
    m_frameTaken = true;
    return m_frame;
}

QImage TestPatternCamera::currentFrame() const
{
    return m_frame;
}

void TestPatternCamera::release()
{
    m_timer.stop();
    m_connected = false;
}

bool TestPatternCamera::isConnected() const
{
    return m_connected;
}

QImage TestPatternCamera::renderFrame(QSize size, quint64 number)
{
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    // Bands that slide diagonally, and a square that runs along the
    // picture's diagonal, so movement shows anywhere in the picture.
    const auto shift = uint(number);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const uint green = (uint(y) + 2 * shift) & 0xff;
        for (int x = 0; x < image.width(); ++x) {
            const uint red = (uint(x) + 4 * shift) & 0xff;
            // The subtraction may wrap below zero, but unsigned wrapping keeps the low eight bits
            // right: at x = y = 0, shift 1 gives 253.
            const uint blue = ((uint(x) + uint(y)) / 2 - 3 * shift) & 0xff;
            line[x] = 0xff000000u | (red << 16) | (green << 8) | blue;
        }
    }
    const int side = qMax(1, qMin(size.width(), size.height()) / 6);
    const int steps = qMax(1, qMin(size.width(), size.height()) - side);
    // The square goes there and back: at 640x480 side is 80 and steps 400, so frame 500 has
    // position 300 and the square sits at (420, 300). The lower bound of 1 on steps avoids
    // dividing by zero in a one-pixel picture.
    const int travel = int(number % quint64(2 * steps));
    const int position = travel < steps ? travel : 2 * steps - travel;
    fill(image, QRect(position * (size.width() - side) / steps, position * (size.height() - side) / steps, side, side),
         qRgb(255, 255, 255));
    // Drawn last, so that the square passes beneath the number.
    drawCounter(image, number);
    return image;
}

void TestPatternCamera::nextFrame()
{
    m_frame = renderFrame(m_size, m_frameCount++);
    // Cleared before the signal, so a directly connected slot can already grab this frame.
    m_frameTaken = false;
    emit frameReady(m_frame);
}
