// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHostAddress>
#include <QString>

// What the command line asked for, read by the windows.
struct AppOptions {
    QHostAddress bind;     // null: every local address
    QString camera;        // empty: PipeWire's first camera, else the first V4L2 device
    bool announce = true;  // while listening, be found by others on the LAN

    static AppOptions &current()
    {
        static AppOptions options;
        return options;
    }
};
