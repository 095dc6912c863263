// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <ctime>

// Watches the thread that makes it (the interface thread) from construction
// on: the longest its event loop went without running a timer due every
// 5 ms, and its share of the processor time the whole process used. The
// pause depends on how busy the machine is, so it is only reported; the
// share is what tests hold the program to: work moved onto the interface
// thread raises it whatever else the machine runs.
class StallMeter : public QObject {
public:
    StallMeter() : m_threadStart(cpuNs(CLOCK_THREAD_CPUTIME_ID)), m_processStart(cpuNs(CLOCK_PROCESS_CPUTIME_ID))
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { note(); });
        m_timer.start(5);
    }
    qint64 longestMs()
    {
        note();
        return m_longest;
    }
    // Called on the thread that made the meter.
    double interfaceShare() const
    {
        const qint64 thread = cpuNs(CLOCK_THREAD_CPUTIME_ID) - m_threadStart;
        const qint64 process = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - m_processStart;
        return process > 0 ? double(thread) / double(process) : 0.0;
    }

private:
    static qint64 cpuNs(clockid_t clock)
    {
        timespec now{};
        ::clock_gettime(clock, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    void note()
    {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    const qint64 m_threadStart;
    const qint64 m_processStart;
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};
