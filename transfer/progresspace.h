// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <algorithm>

// When a sender tells of its progress: at the first piece, then when at
// least 100 ms have passed since it last told, and always at the last piece.
// A person sees smooth progress; a GiB no longer costs 16,384 messages.
class ProgressPace {
public:
    static constexpr qint64 kIntervalMs = 100;

    void restart() { m_lastMs = -1; }

    bool due(qint64 sent, qint64 total, qint64 nowMs)
    {
        if (sent < total && m_lastMs >= 0 && nowMs - m_lastMs < kIntervalMs)
            return false;
        m_lastMs = nowMs;
        return true;
    }

    // How long until a piece not told of now is due.
    qint64 msUntilDue(qint64 nowMs) const
    {
        return m_lastMs < 0 ? 0 : std::max<qint64>(0, m_lastMs + kIntervalMs - nowMs);
    }

private:
    qint64 m_lastMs = -1;
};
