// SPDX-License-Identifier: GPL-3.0-or-later
#include "x11watch.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Starts and stops an Xvfb process for a test, and watches its root window through a separate Xlib
// connection. startServer() must run before anything connects to the display, since it sets the
// environment that Watch and Qt read. g_server holds the child's process id, or -1 when there is
// none.
pid_t g_server = -1;
}

bool x11watch::startServer()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    g_server = ::fork();
    if (g_server == 0) {
        ::close(fds[0]);
        // Xvfb inherits the write end and reports its chosen display number there, ended by a
        // newline.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (g_server > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    // No number arrives if the fork or the exec failed or the server quit early; stopServer() then
    // collects the child.
    if (number.empty()) {
        stopServer();
        return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

void x11watch::stopServer()
{
    // The check matters: kill() with -1 would signal every process it may reach.
    if (g_server > 0) {
        ::kill(g_server, SIGTERM);
        ::waitpid(g_server, nullptr, 0);
    }
    g_server = -1;
}

struct x11watch::Watch::Private {
    Display *display = nullptr;
    Atom state = 0;
    Atom attention = 0;
};

x11watch::Watch::Watch() : d(std::make_unique<Private>())
{
    // Without a display the pointer stays null; the caller must ask isOpen() before using the
    // other methods.
    d->display = XOpenDisplay(nullptr);
    if (!d->display)
        return;
    // Windows ask the window manager by a message to the root window.
    XSelectInput(d->display, DefaultRootWindow(d->display), StructureNotifyMask);
    d->state = XInternAtom(d->display, "_NET_WM_STATE", False);
    d->attention = XInternAtom(d->display, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    // Waits until the server has handled the event selection, so later requests aren't missed.
    XSync(d->display, False);
}

x11watch::Watch::~Watch()
{
    if (d->display)
        XCloseDisplay(d->display);
}

bool x11watch::Watch::isOpen() const
{
    return d->display != nullptr;
}

QList<quint64> x11watch::Watch::takeAttentionRequests()
{
    QList<quint64> windows;
    XSync(d->display, False);
    while (XPending(d->display)) {
        XEvent event;
        XNextEvent(d->display, &event);
        const XClientMessageEvent &message = event.xclient;
        const long add = 1;
        // The message carries an action, then up to two states, so the wanted one may be in either
        // place.
        if (event.type == ClientMessage && message.message_type == d->state && message.data.l[0] == add
            && (Atom(message.data.l[1]) == d->attention || Atom(message.data.l[2]) == d->attention))
            windows << quint64(message.window);
    }
    return windows;
}

void x11watch::Watch::focusOtherWindow()
{
    const Window root = DefaultRootWindow(d->display);
    const Window other = XCreateSimpleWindow(d->display, root, 0, 0, 50, 50, 0, 0, 0);
    // Mapped first, because X refuses the focus to a window that isn't viewable.
    XMapWindow(d->display, other);
    XSync(d->display, False);
    XSetInputFocus(d->display, other, RevertToParent, CurrentTime);
    XSync(d->display, False);
}
