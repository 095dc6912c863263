// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/controlmessage.h"

#include "platform/cp950.h"
#include "platform/errors.h"

#include <QElapsedTimer>

namespace ControlMessage {
namespace {

// Tests plain byte values, so neither the locale nor the sign of a code page 950 byte matters.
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
        // The cap at 2^40 keeps a digit run of any length from overflowing, and still lies beyond
        // qint32, so "99999999999999" ends as 2147483647 in the clamp below.
        value = std::min<quint64>(value * 10 + quint64(s[j] - '0'), quint64(1) << 40);
        ++j;
    }
    if (j == digits)
        return std::nullopt;
    // The caller's position moves only on success; a failed scan leaves it where it was.
    i = j;
    const qint64 signedValue = negative ? -qint64(value) : qint64(value);
    return qint32(std::clamp<qint64>(signedValue, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

} // namespace

QByteArray word(Command command)
{
    // Holds for the values 0 to 5. Chat is 6 and has no word: classify() takes "CommandRequest06"
    // for chat.
    return QByteArrayLiteral("CommandRequest0") + char('0' + int(command));
}

// The texts double as identification: abortedBy() compares whole strings, so a changed text is no
// longer recognised by a peer that has the old one.
QString abortText(Aborted by)
{
    switch (by) {
    case Aborted::BySender: return QStringLiteral("傳送端中止檔案傳輸！");
    case Aborted::ByReceiver: return QStringLiteral("接收端中止檔案傳輸！");
    case Aborted::Unknown: break;
    }
    return {};
}

QByteArray abortMessage(Aborted by)
{
    return word(Command::Abort) + cp950::fromUnicode(abortText(by));
}

Aborted abortedBy(const QString &text)
{
    for (const Aborted by : {Aborted::BySender, Aborted::ByReceiver}) {
        if (text == abortText(by))
            return by;
    }
    return Aborted::Unknown;
}

Message classify(QByteArrayView message)
{
    static constexpr QByteArrayView stem("CommandRequest0");
    // The stem is 15 bytes, so the length check for 16 guarantees that the digit read next exists.
    if (message.size() >= kWordLength && message.startsWith(stem)) {
        const char digit = message[stem.size()];
        if (digit >= '0' && digit <= '5')
            return {Command(digit - '0'), message.sliced(kWordLength).toByteArray()};
    }
    return {Command::Chat, message.toByteArray()};
}

QList<QByteArray> splitAtCommandWords(QByteArrayView read)
{
    static constexpr QByteArrayView stem("CommandRequest0");
    QList<QByteArray> pieces;
    qsizetype start = 0;
    // A stem without a digit from 0 to 5 behind it is no cut and stays in its piece.
    // "hiCommandRequest03CommandRequest04" gives "hi", "CommandRequest03" and "CommandRequest04".
    for (qsizetype at = read.indexOf(stem); at >= 0; at = read.indexOf(stem, at + 1)) {
        const qsizetype digit = at + stem.size();
        if (digit >= read.size() || read[digit] < '0' || read[digit] > '5')
            continue;
        if (at > start)
            pieces << read.sliced(start, at - start).toByteArray();
        start = at;
    }
    // An empty read still yields one empty piece, which take() relies on when it looks at
    // pieces.first().
    if (start < read.size() || pieces.isEmpty())
        pieces << read.sliced(start).toByteArray();
    return pieces;
}

Reader::Reader(Deliver deliver, int quietMs) : m_deliver(std::move(deliver))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(quietMs);
    QObject::connect(&m_quiet, &QTimer::timeout, [this] { releaseHeld(); });
    m_nextSlice.setSingleShot(true);
    // An interval of zero fires on the next turn of the event loop, which lets other events in
    // between two slices.
    m_nextSlice.setInterval(0);
    QObject::connect(&m_nextSlice, &QTimer::timeout, [this] { handOn(false); });
}

void Reader::take(QByteArrayView read)
{
    QList<QByteArray> pieces = splitAtCommandWords(read);
    QList<Message> ready;
    if (m_held) {
        // Only the first piece can be chat, since every later one begins at a command word. It
        // joins the held chat; whatever piece then remains is a command and ends that chat.
        if (classify(pieces.first()).command == Command::Chat)
            *m_held += pieces.takeFirst();
        if (!pieces.isEmpty()) {
            m_quiet.stop();
            ready << Message{Command::Chat, *std::exchange(m_held, std::nullopt)};
        }
    }
    for (const QByteArray &piece : pieces)
        ready << classify(piece);
    if (!m_held && !ready.isEmpty() && ready.last().command == Command::Chat)
        m_held = ready.takeLast().payload;
    // A peer that never pauses can't make chat grow without bound: whole
    // pieces of it go on as they fill up, the rest is held.
    QList<Message> bounded;
    for (Message &message : ready) {
        if (message.command == Command::Chat)
            cutLongChat(message.payload, bounded, true);
        else
            bounded << std::move(message);
    }
    if (m_held) {
        cutLongChat(*m_held, bounded, false);
        // An empty read leaves an empty chat held with nothing cut from it; that one stays and
        // goes on after the quiet time. Only chat emptied by the cutting is dropped here.
        if (m_held->isEmpty() && !bounded.isEmpty())
            m_held.reset(); // all of it went on
        else
            m_quiet.start();
    }
    for (Message &message : bounded) {
        m_waitingBytes += message.payload.size();
        m_waiting.push_back(std::move(message));
    }
    handOn(false);
    // Checked after a slice has gone out, so a burst that is handled at once never reports full.
    if (!m_full && (waiting() >= kMaxWaiting || m_waitingBytes >= kMaxWaitingBytes)) {
        m_full = true;
        if (m_onFull)
            m_onFull(true);
    }
}

// One slice, or all. A message whose handling ends in an error is shown
// by the error display and the next goes on. A handler that makes the
// reader hand on (a disconnect flushes it) only adds to the queue: this
// loop goes on with it in order.
void Reader::handOn(bool all)
{
    if (m_handing)
        return;
    m_handing = true;
    QElapsedTimer slice;
    slice.start();
    const bool any = !m_waiting.empty();
    while (!m_waiting.empty() && (all || slice.elapsed() < kSliceMs)) {
        // Taken off the queue before it is delivered, because the handler may add to the queue
        // while it runs.
        const Message message = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_waitingBytes -= message.payload.size();
        ErrorDisplay::guard([&] { m_deliver(message); });
    }
    if (any && m_onSliceEnd)
        ErrorDisplay::guard(m_onSliceEnd);
    m_handing = false;
    if (m_waiting.empty())
        m_waiting.shrink_to_fit(); // a flood's room is not kept
    else
        m_nextSlice.start();
    // The gap between the limits keeps the signal from flickering: full at 4096 messages or 1 MiB
    // of payload, free again only at 2048 and 512 KiB together.
    if (m_full && waiting() <= kMaxWaiting / 2 && m_waitingBytes <= kMaxWaitingBytes / 2) {
        m_full = false;
        if (m_onFull)
            m_onFull(false);
    }
}

// The quiet time is over: the chat goes on behind what waits.
void Reader::releaseHeld()
{
    if (m_held) {
        m_waiting.push_back(Message{Command::Chat, *std::exchange(m_held, std::nullopt)});
        m_waitingBytes += m_waiting.back().payload.size();
    }
    handOn(false);
}

// Moves chat from the front of `chat` to `out` in pieces of at most
// kMaxChatPiece bytes, never splitting a character's two bytes; all of it
// when `all`, else only full pieces.
void Reader::cutLongChat(QByteArray &chat, QList<Message> &out, bool all)
{
    qsizetype start = 0;
    while (chat.size() - start >= kMaxChatPiece) {
        qsizetype end = start;
        while (end < chat.size()) {
            // A lead byte at the last place of a piece moves to the next one with its partner:
            // that piece is 65535 bytes long instead of 65536.
            const qsizetype step = cp950::isLeadByte(uchar(chat[end])) && end + 1 < chat.size() ? 2 : 1;
            if (end + step - start > kMaxChatPiece)
                break;
            end += step;
        }
        out << Message{Command::Chat, chat.sliced(start, end - start)};
        start = end;
    }
    // The test for start == 0 lets an empty chat through as one message, while chat used up
    // exactly by full pieces leaves no empty one behind.
    if (all && (start < chat.size() || start == 0))
        out << Message{Command::Chat, chat.sliced(start)};
    else if (!all)
        chat.remove(0, start);
}

void Reader::flush()
{
    m_quiet.stop();
    if (m_held) {
        m_waiting.push_back(Message{Command::Chat, *std::exchange(m_held, std::nullopt)});
        m_waitingBytes += m_waiting.back().payload.size();
    }
    // From inside a handler this returns at once, and the loop already running delivers what was
    // queued, within its own slice.
    handOn(true);
}

QByteArray bareFileName(QByteArrayView name)
{
    // In code page 950 the second byte of a character can be 0x5C, the backslash, as in "功" (A5
    // 5C); a plain byte search would cut such a name in the middle.
    return cp950::afterLastSeparator(name, "\\/:");
}

// Reads the payload twice, independently: as numbers by the scanning rules, and as text split at
// the first blank. The status text is therefore built even when the numbers are missing.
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
        // Both numbers or neither: a count without its total is dropped.
        if (!progress.total)
            progress.sent.reset();
    }
    const qsizetype blank = payload.indexOf(' ');
    const qsizetype k = blank < 0 ? payload.size() : blank;
    const QByteArrayView a = payload.first(k);
    // Skips the three bytes " / ". In "1234 / 567890" the blank is at 4, so the total begins at 7.
    const QByteArrayView b = payload.size() > k + 3 ? payload.sliced(k + 3) : QByteArrayView();
    progress.statusText = progressStatus(a, b);
    if (progress.statusText.size() > kStatusTextLimit) {
        // Cut before a character, never inside a pair.
        qsizetype end = 0;
        while (end < kStatusTextLimit) {
            const qsizetype step = cp950::pairAt(progress.statusText, end) ? 2 : 1;
            if (end + step > kStatusTextLimit)
                break;
            end += step;
        }
        progress.statusText.truncate(end);
    }
    return progress;
}

QByteArray GroupDigits(QByteArrayView text)
{
    // A comma before every third byte from the right, never before the first.
    QByteArray out;
    out.reserve(text.size() + text.size() / 3);
    // "1234567" gets its commas where 6 and 3 bytes are left: "1,234,567".
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i > 0 && (text.size() - i) % 3 == 0)
            out += ',';
        out += text[i];
    }
    return out;
}

QByteArray progressStatus(QByteArrayView sent, QByteArrayView total)
{
    return GroupDigits(sent) + " / " + GroupDigits(total) + " Bytes";
}

QByteArray progressMessage(qint32 sent, qint32 total)
{
    // The digits go out ungrouped, as scanInt() would stop at a comma, and the separator must stay
    // the three bytes parseProgress() skips.
    return word(Command::Progress) + QByteArray::number(sent) + " / " + QByteArray::number(total);
}

} // namespace ControlMessage
