// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications), one live notice per kind: a burst of
// chats, or of files, is one notice that counts them (NoticeMerge). Nothing
// here waits: the notice goes out as an asynchronous call, and without a
// server it is silently dropped. No server is started for it either.
namespace DesktopNotice {

// A chat line from the peer.
void chat(const QString &text);
// A received file, saved as `name` in `folder`; the notice offers
// "開啟資料夾", which opens the folder in the desktop's file manager.
void file(const QString &name, const QString &folder);
// No notice waits to go out or for the server's answer: what the server
// shows is the last state.
bool idle();

} // namespace DesktopNotice
