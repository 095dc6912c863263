// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QtGlobal>

// The picture timer's interval in milliseconds for a rate typed as pictures
// per second: 1000 / n in extended precision, truncated toward zero to a
// 64-bit integer, of which the low 32 bits are kept. Throws TamsiError when
// the text is not a decimal number, when it is zero, and when the quotient
// is outside the 64-bit range.
quint32 timerIntervalForRate(const QString &text);
