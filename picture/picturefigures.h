// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QtGlobal>

#include <algorithm>
#include <ctime>
#include <utility>

// Counts and processor times of the pictures a window handled, read by the
// benchmark and the tests. The windows only record here, never decide by it.
struct PictureFigures {
    // Only the newest times are kept, so a long run stays small.
    static constexpr qsizetype kTimesKept = 2000;

    qint64 done = 0;    // pictures sent (capture) or shown (remote picture)
    qint64 missed = 0;  // ticks skipped during a send, or pictures that would not decode
    qint64 arrived = 0; // stream messages that arrived (remote picture)
    QList<qint64> cpuNs;

    void addTime(qint64 ns)
    {
        if (cpuNs.size() >= kTimesKept)
            cpuNs.removeFirst();
        cpuNs.append(ns);
    }

    // The median of the times kept (0 when none), which are then dropped.
    qint64 takeMedianTime()
    {
        if (cpuNs.isEmpty())
            return 0;
        QList<qint64> times = std::exchange(cpuNs, {});
        const auto middle = times.begin() + times.size() / 2;
        std::nth_element(times.begin(), middle, times.end());
        return *middle;
    }

    // Processor time this thread has used so far.
    static qint64 threadCpuNs()
    {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
};
