// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An X server of a test's own, watched as a window manager watches it: what
// the program's windows ask of the window manager, and a window of another
// program to take the focus away from them. Xlib stays in x11watch.cpp.

#include <QByteArray>
#include <QList>
#include <QTest>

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

// Runs the test object `T` in an application `App` on an X server of its own,
// started before the application object, which connects to it; `before`
// runs then too (a session bus, say).
template<typename App, typename T, typename Before>
int execOnOwnServer(int argc, char *argv[], Before before)
{
    const bool display = startServer();
    before();
    int result;
    {
        App app(argc, argv);
        if (!display)
            qWarning("Xvfb could not be started");
        T test;
        result = QTest::qExec(&test, argc, argv);
    }
    stopServer();
    return result;
}

} // namespace x11watch
