// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <exception>
#include <functional>

// An error raised by a handler step; the handler stops there and the error
// display shows the text. Steps already done keep their effect.
class TamsiError : public std::exception {
public:
    explicit TamsiError(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}
    const QString &text() const { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

namespace ErrorDisplay {

// The one place that shows an error that escaped a handler: a standard
// error box with the error's own text. The event loop then goes on.
void show(const QString &text);

// Runs one event handler; an error escaping it is shown, not propagated.
void guard(const std::function<void()> &handler);

// Standard texts of errors raised by the program's own conversions.
QString notAnInteger(const QString &text);     // "'%s' is not a valid integer value"
QString notAFloat(const QString &text);        // "'%s' is not a valid floating point value"
QString asyncSocketError(int code);            // "Asynchronous socket error %d"

} // namespace ErrorDisplay

// String to integer as the port boxes read it: optional blanks around an
// optional sign and decimal digits (or $/0x hex); throws notAnInteger.
int strToInt(const QString &text);
