// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/speedline.h"

// Drives a rate label from its own one-second timer and clock. start() resets clock and rate
// together, and each tick takes a sample before it redraws the text.
TSpeedLine::TSpeedLine(QWidget *parent) : TInfoLabel(tr("傳輸速度"), parent)
{
    // Once a second even when nothing moved: a stall shows.
    m_tick.setInterval(1000);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        if (OnTick)
            OnTick();
        else
            sample(m_rate.done(), m_rate.total());
        setText(m_rate.text(elapsed()));
    });
}

void TSpeedLine::start()
{
    m_clock.start();
    m_rate.start(0);
    clear();
    m_tick.start();
}

void TSpeedLine::sample(qint64 done, qint64 total)
{
    if (running())
        m_rate.sample(elapsed(), done, total);
}

QString TSpeedLine::finish()
{
    // Left running, the next tick would write the live rate over these figures.
    m_tick.stop();
    const QString figures = m_rate.completion(elapsed());
    setText(figures);
    return figures;
}

void TSpeedLine::stop()
{
    m_tick.stop();
    clear();
}
