// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/statusbar.h"
#include "transfer/transferrate.h"

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

// The line under a file window's bar: how fast the transfer goes and how
// long it still needs, once a second after its first seconds, and at the
// end its size, how long it took and the mean rate.
class TSpeedLine : public TInfoLabel {
    Q_OBJECT

public:
    explicit TSpeedLine(QWidget *parent);

    // A new measurement from nothing: the line is cleared and ticks.
    void start();
    // Ticks again after finish(), going on with the same measurement.
    void resume() { m_tick.start(); }
    bool running() const { return m_tick.isActive(); }
    // Since start(); 0 before the first.
    qint64 elapsed() const { return m_clock.isValid() ? m_clock.elapsed() : 0; }
    const TransferRate &rate() const { return m_rate; }
    // Where the transfer stands now; nothing while the line does not tick.
    void sample(qint64 done, qint64 total);
    // Asked at each tick, before the figures are shown: the window samples
    // its counts. Unset, the counts stand still and the rate shows it.
    std::function<void()> OnTick;

    // The figures of the whole transfer, shown and returned (for the box).
    QString finish();
    // Nothing that reads as a rate is left standing.
    void stop();

private:
    TransferRate m_rate;
    QElapsedTimer m_clock;
    QTimer m_tick;
};
