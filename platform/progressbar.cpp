// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/progressbar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>

// Paints through QProgressBar unless minimum equals maximum, when it draws from an altered style
// option.
TProgressBar::TProgressBar(QWidget *parent) : QProgressBar(parent) {}

void TProgressBar::paintEvent(QPaintEvent *event)
{
    if (minimum() != maximum()) {
        QProgressBar::paintEvent(event);
        return;
    }
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    // Styles take 0 to 0 as busy; the widget's own range stays unchanged.
    option.minimum = 0;
    option.maximum = 1;
    option.progress = 0;
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_ProgressBar, option);
}
