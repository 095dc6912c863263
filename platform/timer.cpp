// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/timer.h"

#include "platform/errors.h"

TTimer::TTimer(QObject *parent) : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (OnTimer)
            ErrorDisplay::guard(OnTimer);
    });
}

void TTimer::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    update();
}

void TTimer::setInterval(quint32 interval)
{
    if (interval == m_interval)
        return;
    m_interval = interval;
    update();
}

void TTimer::update()
{
    // Intervals past what the event loop can time (about 24 days) are held at its limit.
    const int ms = int(std::min<quint32>(m_interval, std::numeric_limits<int>::max()));
    if (m_enabled && m_interval > 0)
        m_timer.start(ms);
    else
        m_timer.stop();
}
