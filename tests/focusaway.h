// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "x11watch.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

namespace x11watch {

// Puts the user at work in another program (`away`), or in the window
// `ours`; true once the focus is there.
inline bool focusAway(Watch &watch, QWidget *ours, bool away)
{
    if (away) {
        watch.focusOtherWindow();
        return QTest::qWaitFor([] { return !QApplication::activeWindow() && !QGuiApplication::focusWindow(); });
    }
    ours->activateWindow();
    return QTest::qWaitFor([ours] { return QApplication::activeWindow() == ours; });
}

} // namespace x11watch
