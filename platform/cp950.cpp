// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cp950.h"

#include "platform/cp950_table.h"

#include <QHash>

namespace cp950 {
namespace {

bool isTrailByte(unsigned char byte)
{
    // The gap 0x7F..0xA0 and the byte 0xFF are no second bytes, although the table has columns for
    // the gap.
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xFE);
}

} // namespace

bool pairAt(QByteArrayView bytes, qsizetype i)
{
    // `i` must be within `bytes` and at the start of a character: a second byte such as 0xA4 would
    // pass for a lead byte. A lead byte at the very end is no pair.
    return isLeadByte(uchar(bytes[i])) && i + 1 < bytes.size() && isTrailByte(uchar(bytes[i + 1]));
}

namespace {

char16_t decodePair(unsigned char lead, unsigned char trail)
{
    // One row of 191 cells per lead byte: 0xA4 0x51 gives 35 * 191 + 17 = 6702. Both bytes must be
    // in the table's range; 0 means no character.
    return kDoubleByteTable[(lead - kFirstLead) * kTrailCount + (trail - kFirstTrail)];
}

const QHash<char16_t, quint16> &encodeTable()
{
    // Built from the decoding table on the first call and shared afterwards.
    static const QHash<char16_t, quint16> table = [] {
        QHash<char16_t, quint16> t;
        t.reserve(14000);
        for (int lead = kFirstLead; lead < kFirstLead + kLeadCount; ++lead) {
            for (int trail = kFirstTrail; trail < kFirstTrail + kTrailCount; ++trail) {
                const char16_t ch = decodePair(uchar(lead), uchar(trail));
                // Where several pairs decode to one character, the lowest pair is kept. The lead
                // byte goes in the high half: 0xA4 and 0x51 make 0xA451.
                if (ch != 0 && !t.contains(ch))
                    t.insert(ch, quint16(lead << 8 | trail));
            }
        }
        // The two characters that Big5 holds twice encode to their later place.
        t.insert(u'\u5341', 0xA451);
        t.insert(u'\u5345', 0xA4CA);
        return t;
    }();
    return table;
}

} // namespace

bool isLeadByte(unsigned char byte)
{
    return byte >= kFirstLead && byte < kFirstLead + kLeadCount;
}

QByteArray fromUnicode(QStringView text)
{
    const auto &table = encodeTable();
    QByteArray out;
    // Two bytes per UTF-16 unit is the most this can produce.
    out.reserve(text.size() * 2);
    for (const QChar qc : text) {
        const char16_t ch = qc.unicode();
        if (ch < 0x80) {
            out.append(char(ch));
            continue;
        }
        const auto it = table.constFind(ch);
        if (it == table.constEnd()) {
            // A surrogate pair is one character: one '?' for both halves.
            if (QChar::isLowSurrogate(ch))
                continue;
            out.append('?');
        } else {
            out.append(char(*it >> 8));
            out.append(char(*it & 0xFF));
        }
    }
    return out;
}

QString toUnicode(QByteArrayView bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = uchar(bytes[i]);
        if (b < 0x80) {
            out.append(QLatin1Char(char(b)));
        } else if (pairAt(bytes, i)) {
            const char16_t ch = decodePair(b, uchar(bytes[i + 1]));
            out.append(ch ? QChar(ch) : QChar(QChar::ReplacementCharacter));
            // Skips the second byte. After a lead byte without a valid one there is no skip: 0xA4
            // 0x20 gives U+FFFD and then a space.
            ++i;
        } else {
            out.append(QChar(QChar::ReplacementCharacter));
        }
    }
    return out;
}

// With '\\' as separator, the bytes 'a' 0x5C 0xA5 0x5C 'b' give 0xA5 0x5C 'b': the second 0x5C
// belongs to a pair and is passed over. A separator at the end gives an empty result.
QByteArray afterLastSeparator(QByteArrayView bytes, QByteArrayView separators)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (pairAt(bytes, i)) {
            ++i; // skip the pair's second byte
            continue;
        }
        if (separators.contains(bytes[i]))
            start = i + 1;
    }
    return bytes.sliced(start).toByteArray();
}

} // namespace cp950
