// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/messagebox.h"

#include <QByteArray>
#include <QList>

namespace PeerCommands {
// Carries out one command line and returns its one-line answer.
QByteArray run(const QByteArray &line);
}
