// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/errors.h"

#include "platform/messagebox.h"

namespace ErrorDisplay {

// Reports errors to the user and converts typed text to integers. guard() runs a handler and hands
// the text of an escaping exception to show(), which is also how a TamsiError thrown by strToInt()
// gets displayed.
void show(const QString &text)
{
    MessageBox::show("escaped-error", text, MessageBox::kNoticeCaption, MessageBox::Icon::Error);
}

void guard(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const TamsiError &e) {
        // Must precede the std::exception handler, its base class; text() keeps the QString, while
        // what() holds UTF-8 bytes.
        show(e.text());
    } catch (const std::exception &e) {
        show(QString::fromLocal8Bit(e.what()));
    }
}

QString notAnInteger(const QString &text)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

QString notAFloat(const QString &text)
{
    return QStringLiteral("'%1' is not a valid floating point value").arg(text);
}

QString asyncSocketError(int code)
{
    return QStringLiteral("Asynchronous socket error %1").arg(code);
}

} // namespace ErrorDisplay

int strToInt(const QString &text)
{
    QString s = text.trimmed();
    bool negative = false;
    if (s.startsWith(u'-') || s.startsWith(u'+')) {
        negative = s.startsWith(u'-');
        s.remove(0, 1);
    }
    int base = 10;
    if (s.startsWith(u'$')) {
        base = 16;
        s.remove(0, 1);
    } else if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        s.remove(0, 2);
    }
    bool ok = !s.isEmpty();
    // Checked by hand because toLongLong would take a second sign: "--5" must fail here.
    for (const QChar c : s)
        ok = ok && (base == 10 ? c.isDigit() && c.unicode() < 0x80 : ((c >= u'0' && c <= u'9') || (c.toLower() >= u'a' && c.toLower() <= u'f')));
    // Parsed in 64 bits so that "-2147483648" passes: its magnitude alone exceeds int.
    const qlonglong value = ok ? s.toLongLong(&ok, base) : 0;
    const qlonglong signedValue = negative ? -value : value;
    if (!ok || signedValue < std::numeric_limits<int>::min() || signedValue > std::numeric_limits<int>::max())
        throw TamsiError(ErrorDisplay::notAnInteger(text));
    return int(signedValue);
}
