// SPDX-License-Identifier: GPL-3.0-or-later
// The picture rate typed by the user, to the timer's interval.
#include "picture/rate.h"
#include "platform/errors.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(bytesOf(data, size));
    quint32 interval = 0;
    try {
        interval = timerIntervalForRate(text);
    } catch (const TamsiError &error) {
        require(!error.text().isEmpty(), "an error says what is wrong");
        return 0;
    }
    // A whole number of pictures a second, as most people type it.
    bool whole = false;
    const int rate = text.trimmed().toInt(&whole);
    if (whole && rate >= 1 && rate <= 1000)
        require(interval == quint32(1000 / rate), "a whole rate gives 1000 / rate");
    return 0;
}
