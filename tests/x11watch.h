// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An X server of a test's own, watched as a window manager watches it: what
// the program's windows ask of the window manager, and a window of another
// program to take the focus away from them. Xlib stays in x11watch.cpp.

#include <QByteArray>
#include <QList>

#include <memory>

namespace x11watch {

// Starts Xvfb on a free display and points DISPLAY and QT_QPA_PLATFORM at
// it; call before the application object. False when Xvfb can't be started.
bool startServer();
void stopServer();

class Watch {
public:
    Watch(); // on DISPLAY
    ~Watch();
    bool isOpen() const;
    // The windows that asked to be flagged for attention since the last call.
    QList<quint64> takeAttentionRequests();
    // Maps a window of another client and gives it the input focus.
    void focusOtherWindow();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace x11watch
