// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// A failure the system reported (an errno value) as a short reason in the
// program's language, to follow a colon in a box: "磁碟空間不足".
// Values without a text of their own read "系統錯誤 N".
QString systemReason(int error);

// The one text of a failed socket call, wherever it is shown.
QString socketErrorText(int error);
