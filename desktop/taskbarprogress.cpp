// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/taskbarprogress.h"

#include <algorithm>
#include <cmath>

// Keeps one record for the send and one for the receive, and adds them up into a single task-bar
// state. Transfers change the records; wanted() computes the state afresh, dueIn() compares it
// with the one last sent, and told() must follow each sending, or the same change stays due.
void TaskbarProgress::begin(Side side)
{
    Transfer &t = of(side);
    if (!t.begun)
        t = Transfer{.begun = true};
}

void TaskbarProgress::moved(Side side, qint64 done, qint64 total, qint64 nowMs)
{
    Transfer &t = of(side);
    if (!t.begun)
        return;
    // The receive's counts are the peer's word: kept within reason.
    t.total = std::max<qint64>(0, total);
    // The total is made non-negative first, because clamp needs its lower bound not above its
    // upper one.
    t.done = std::clamp<qint64>(done, 0, t.total);
    t.moved = true;
    t.movedAtMs = nowMs;
}

void TaskbarProgress::ended(Side side)
{
    of(side) = Transfer{};
}

void TaskbarProgress::failed(Side side, bool away)
{
    if (of(side).begun && away)
        m_urgent = true;
    ended(side);
}

bool TaskbarProgress::underWay(Side side) const
{
    return of(side).begun;
}

bool TaskbarProgress::expire(qint64 nowMs, qint64 quietLimitMs)
{
    const qint64 at = expiresAt(quietLimitMs);
    if (at < 0 || nowMs < at)
        return false;
    ended(Side::Receive);
    return true;
}

qint64 TaskbarProgress::expiresAt(qint64 quietLimitMs) const
{
    return m_receive.moved ? m_receive.movedAtMs + quietLimitMs : -1;
}

TaskbarProgress::Shown TaskbarProgress::wanted() const
{
    Shown s;
    s.urgent = m_urgent;
    s.visible = m_send.moved || m_receive.moved;
    const qint64 total = m_send.total + m_receive.total;
    if (s.visible && total > 0)
        s.progress = double(m_send.done + m_receive.done) / double(total);
    return s;
}

qint64 TaskbarProgress::dueIn(qint64 nowMs) const
{
    const Shown w = wanted();
    if (w == m_shown)
        return -1;
    if (w.urgent != m_shown.urgent || !w.visible)
        return 0;
    const bool full = w.progress >= 1.0;
    // The 1e-9 lets a move of exactly one step pass when rounding leaves it just under 0.01.
    if (m_shown.visible && !full && std::abs(w.progress - m_shown.progress) < kStep - 1e-9)
        return -1;
    // Told at 1000 and asked at 1050, this gives 150.
    return m_toldAtMs < 0 ? 0 : std::max<qint64>(0, m_toldAtMs + kIntervalMs - nowMs);
}

void TaskbarProgress::told(qint64 nowMs)
{
    m_shown = wanted();
    m_toldAtMs = nowMs;
}
