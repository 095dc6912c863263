// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// A timer that is enabled or not, with an interval in milliseconds; an
// interval of 0 means it never fires, even while enabled.
class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject *parent = nullptr);

    bool Enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    quint32 Interval() const { return m_interval; }
    // A changed interval starts the period anew; the same one changes nothing.
    void setInterval(quint32 interval);
    bool firing() const { return m_timer.isActive(); }

    std::function<void()> OnTimer;

private:
    void update();

    QTimer m_timer;
    bool m_enabled = false;
    quint32 m_interval = 1000;
};
