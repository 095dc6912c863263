// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications). Nothing here waits: the notice goes out
// as an asynchronous call, and without a server it is silently dropped.
// No server is started for it either.
namespace DesktopNotice {

// `folder` non-empty: the notice offers "開啟資料夾", which opens it in the
// desktop's file manager.
void show(const QString &summary, const QString &body, const QString &folder = {});

} // namespace DesktopNotice
