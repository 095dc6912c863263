/*
 * Splits the raw bytes of a message into a command and its payload, and reads and writes the
 * progress figures. classify compares the first 16 bytes with what word builds for each command,
 * and anything that matches none is chat. parseProgress takes its payload twice, as clamped
 * integers and as the digits received, so the status text keeps figures the integers can't hold.
 * The functions share no state.
 */
#include "app/controlmessage.h"

#include "platform/cp950.h"

namespace ControlMessage {
namespace {

bool isScanSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

qsizetype skipSpace(QByteArrayView s, qsizetype i)
{
    while (i < s.size() && isScanSpace(s[i]))
        ++i;
    return i;
}

// One "%d": white space, an optional sign, at least one digit.
std::optional<qint32> scanInt(QByteArrayView s, qsizetype &i)
{
    qsizetype j = skipSpace(s, i);
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-'))
        negative = s[j++] == '-';
    const qsizetype digits = j;
    quint64 value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Capped at 2^40, so a long run of digits can't overflow; that is still beyond qint32, so
        // the clamp below yields its limit.
        value = std::min<quint64>(value * 10 + quint64(s[j] - '0'), quint64(1) << 40);
        ++j;
    }
    if (j == digits)
        return std::nullopt;
    // i moves only on success; a failed scan leaves the caller's position alone.
    i = j;
    const qint64 signedValue = negative ? -qint64(value) : qint64(value);
    return qint32(std::clamp<qint64>(signedValue, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

} // namespace

QByteArray word(Command command)
{
    return QByteArrayLiteral("CommandRequest0") + char('0' + int(command));
}

Message classify(QByteArrayView message)
{
    if (message.size() >= kWordLength) {
        const QByteArrayView head = message.first(kWordLength);
        for (int n = 0; n <= 5; ++n) {
            const auto command = Command(n);
            if (head == word(command))
                return {command, message.sliced(kWordLength).toByteArray()};
        }
    }
    return {Command::Chat, message.toByteArray()};
}

QByteArray bareFileName(QByteArrayView name)
{
    return cp950::afterLastSeparator(name, "\\/:");
}

Progress parseProgress(QByteArrayView payload)
{
    Progress progress;
    qsizetype i = 0;
    if (const auto sent = scanInt(payload, i)) {
        progress.sent = sent;
        i = skipSpace(payload, i);
        if (i < payload.size() && payload[i] == '/') {
            ++i;
            progress.total = scanInt(payload, i);
        }
        // Without a total the first number is dropped too: "12 /" leaves both empty.
        if (!progress.total)
            progress.sent.reset();
    }
    const qsizetype blank = payload.indexOf(' ');
    const qsizetype k = blank < 0 ? payload.size() : blank;
    const QByteArrayView a = payload.first(k);
    // For "1234 / 567890" k is 4, so the total starts at byte 7, past " / "; with no blank it is
    // empty.
    const QByteArrayView b = payload.size() > k + 3 ? payload.sliced(k + 3) : QByteArrayView();
    progress.statusText = progressStatus(a, b);
    return progress;
}

QByteArray GroupDigits(QByteArrayView text)
{
    // "1234567" has p = 5, then 2, and becomes "1234,567", then "1,234,567".
    QByteArray out = text.toByteArray();
    // Positions count from 1; a comma goes before every third byte from the right.
    for (qsizetype p = out.size() - 2; p > 1; p -= 3)
        out.insert(p - 1, ',');
    return out;
}

QByteArray progressStatus(QByteArrayView sent, QByteArrayView total)
{
    return GroupDigits(sent) + " / " + GroupDigits(total) + " Bytes";
}

QByteArray progressMessage(qint32 sent, qint32 total)
{
    return word(Command::Progress) + QByteArray::number(sent) + " / " + QByteArray::number(total);
}

} // namespace ControlMessage
