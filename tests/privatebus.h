// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A D-Bus session bus of the test's own, in the environment that the toolkit
// and the copies the test starts inherit: start it before anything connects
// to one.

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

namespace privatebus {

inline pid_t pid = -1; // of its dbus-daemon, once started

// False when dbus-daemon can't be started.
inline bool start()
{
    FILE *out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out)
        return false;
    char address[512] = {}, daemon[32] = {};
    const bool read = std::fgets(address, sizeof address, out) && std::fgets(daemon, sizeof daemon, out);
    ::pclose(out);
    if (!read)
        return false;
    pid = pid_t(std::atoi(daemon));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", QByteArray(address).trimmed().constData(), 1);
    return true;
}

inline void stop()
{
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

} // namespace privatebus
