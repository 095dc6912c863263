// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <deque>

// How fast a transfer goes and how long it has left, from samples of its
// progress: the time since it began, the bytes done and the bytes in all.
//
// The rate is the bytes moved over the last few seconds divided by the time
// they took, measured from one moment bytes moved to another: pieces that
// come in bursts then count over the whole time between the bursts, and a
// change of speed has taken over fully once the window has passed. When no
// byte moves for a while, the time since then counts too, so the rate falls
// towards 0, and the time left is no longer guessed.
class TransferRate {
    Q_DECLARE_TR_FUNCTIONS(TransferRate)

public:
    // The span the rate is measured over.
    static constexpr qint64 kWindowMs = 5000;
    // Nothing is shown before this: the first figures say little.
    static constexpr qint64 kWarmUpMs = 2000;
    // A pause up to this long is taken as part of the flow (a burst to come).
    static constexpr qint64 kGraceMs = 1000;
    // No byte for this long: the time left is unknown.
    static constexpr qint64 kStallMs = 3000;
    // Moments kept apart by at least this much: a flood of samples keeps
    // no more than the window's worth.
    static constexpr qint64 kSpacingMs = 100;

    // Begins a transfer at `nowMs` with `done` bytes already done.
    void start(qint64 nowMs, qint64 done = 0);

    // Where the transfer stands at `nowMs`. Times and counts that go back
    // are taken as standing still; done beyond total counts as total.
    void sample(qint64 nowMs, qint64 done, qint64 total);

    // Bytes per second at `nowMs`; 0 before anything moved.
    double bytesPerSecond(qint64 nowMs) const;
    // Whole seconds left at `nowMs`, or -1 when that can't honestly be said.
    qint64 secondsLeft(qint64 nowMs) const;
    // "12.3 MB/s，剩餘 0:42"; empty before the warm-up.
    QString text(qint64 nowMs) const;

    qint64 startMs() const { return m_startMs; }
    // Bytes done since the start, and in all.
    qint64 done() const { return m_last.bytes - m_startBytes; }
    qint64 total() const { return m_total - m_startBytes; }
    // "1.5 GB，2 分 8 秒，平均 11.8 MB/s" for what was done by `nowMs`.
    QString completion(qint64 nowMs) const;

    // 1024-based, one decimal from KB up: "512 B", "1.5 GB".
    static QString sizeText(double bytes);
    static QString rateText(double bytesPerSecond);
    // "不到 1 秒", "8 秒", "2 分 8 秒", "1 小時 2 分".
    static QString durationText(qint64 ms);
    // "0:42", "12:05", "1:02:03".
    static QString clockText(qint64 seconds);
    static QString completionText(qint64 bytes, qint64 elapsedMs);
    // Some of the widest texts the line shows, to size it by.
    static QStringList widestTexts();

private:
    struct Point {
        qint64 ms = 0;
        qint64 bytes = 0;
    };
    // Where the rate is measured to: the last bytes, or a pause past the grace.
    qint64 end(qint64 nowMs) const;

    Point m_last;               // the newest moment bytes moved (or the start)
    std::deque<Point> m_points; // earlier moments, oldest first, within reach of the window
    qint64 m_startMs = 0;
    qint64 m_startBytes = 0;
    qint64 m_total = 0;
    qint64 m_nowMs = 0;         // the newest time seen
};
