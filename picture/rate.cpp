// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/rate.h"

#include "platform/errors.h"

#include <charconv>
#include <cmath>
#include <string>

// number   = blanks [sign] mantissa [exponent] blanks
// mantissa = digits ["." [digits]] | "." digits
// exponent = ("E" | "e") [sign] digits
// blanks are spaces; digits are ASCII digits; sign is "+" or "-".

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The number in the form std::from_chars reads (no leading "+"); false when
// the text doesn't follow the grammar above.
bool toPlainNumber(const QString &text, std::string &number)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;

    qsizetype i = begin;
    if (i < end && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    int mantissaDigits = 0;
    for (; i < end && isDigit(text[i]); ++i, ++mantissaDigits)
        number += char(text[i].unicode());
    if (i < end && text[i] == u'.') {
        number += '.';
        for (++i; i < end && isDigit(text[i]); ++i, ++mantissaDigits)
            number += char(text[i].unicode());
    }
    if (mantissaDigits == 0)
        return false;
    if (i < end && (text[i] == u'e' || text[i] == u'E')) {
        number += 'e';
        ++i;
        if (i < end && (text[i] == u'+' || text[i] == u'-'))
            number += char(text[i++].unicode());
        int exponentDigits = 0;
        for (; i < end && isDigit(text[i]); ++i, ++exponentDigits)
            number += char(text[i].unicode());
        if (exponentDigits == 0)
            return false;
    }
    return i == end;
}

} // namespace

quint32 timerIntervalForRate(const QString &text)
{
    std::string number;
    long double rate = 0;
    const bool valid = toPlainNumber(text, number)
        && std::from_chars(number.data(), number.data() + number.size(), rate).ec == std::errc();
    if (!valid)
        throw TamsiError(ErrorDisplay::notAFloat(text));
    if (rate == 0)
        throw TamsiError(QStringLiteral("Floating point division by zero"));

    const long double interval = std::trunc(1000.0L / rate);
    if (!(interval >= -0x1p63L && interval < 0x1p63L))
        throw TamsiError(QStringLiteral("Invalid floating point operation"));
    return quint32(quint64(qint64(interval)) & 0xffffffffu);
}
