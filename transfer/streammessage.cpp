// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/streammessage.h"

#include <algorithm>
#include <optional>

namespace StreamMessage {
namespace {

// Builds and parses the header and the reply of a stream message. header() and readHeader() are
// the two directions of one layout, and readNumber() reads both number fields. Reader gathers
// header bytes over as many chunks as it takes, parsing them from the start each time, then only
// counts the data bytes down.
std::optional<qint64> readNumber(QByteArrayView field)
{
    qsizetype i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) {
        negative = field[i] == '-';
        ++i;
    }
    // Blanks alone or a bare sign end here; otherwise they would read as 0.
    if (i == field.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9')
            return std::nullopt;
        value = value * 10 + (field[i] - '0'); // at most 10 digits: no overflow
    }
    if (negative)
        value = -value;
    // Ten digits can exceed 32 bits: "9999999999" fits in value but is refused here.
    if (value > kMaxDataSize || value < -kMaxDataSize - 1)
        return std::nullopt;
    return value;
}

} // namespace

QByteArray reply()
{
    return QByteArrayLiteral("OK") + QByteArray(kReplySize - 2, ' ');
}

QByteArray header(QByteArrayView name, qint64 dataSize)
{
    name = name.first(std::min<qsizetype>(name.size(), kMaxNameLength));
    QByteArray out;
    out.reserve(kNameLengthWidth + name.size() + kDataSizeWidth);
    // rightJustified pads but never cuts: 27 becomes "0027", and the name limit keeps this to four
    // digits. A dataSize of more than ten characters would widen its field and shift the data.
    out += QByteArray::number(name.size()).rightJustified(kNameLengthWidth, '0');
    out += name;
    out += QByteArray::number(dataSize).rightJustified(kDataSizeWidth, ' ');
    return out;
}

Header readHeader(QByteArrayView received)
{
    Header h;
    if (received.size() < kNameLengthWidth)
        return h;
    const std::optional<qint64> nameLength = readNumber(received.first(kNameLengthWidth));
    if (!nameLength) {
        h.status = Status::NotANumber;
        return h;
    }
    // A length such as "-001" means no name, so the size field follows at byte 4.
    const qsizetype nameBytes = qsizetype(std::max<qint64>(*nameLength, 0));
    const qsizetype sizeAt = kNameLengthWidth + nameBytes;
    if (received.size() < sizeAt + kDataSizeWidth)
        return h;
    const std::optional<qint64> dataSize = readNumber(received.sliced(sizeAt, kDataSizeWidth));
    if (!dataSize) {
        h.status = Status::NotANumber;
        return h;
    }
    h.status = Status::Complete;
    h.name = received.sliced(kNameLengthWidth, nameBytes).toByteArray();
    h.dataSize = std::max<qint64>(*dataSize, 0);
    h.consumed = sizeAt + kDataSizeWidth;
    return h;
}

Reader::Step Reader::feed(QByteArrayView chunk)
{
    Step step;
    if (m_refusal != Status::NeedMore) {
        step.status = m_refusal;
        return step;
    }
    if (!m_headerDone) {
        const qsizetype before = m_headerBytes.size();
        // Data bytes may be copied along with the header; they are dropped later and taken from
        // the chunk again. The cap is enough for the longest name, so a full buffer never asks for
        // more.
        const qsizetype take = std::min<qsizetype>(chunk.size(), kMaxHeaderSize - before);
        m_headerBytes.append(chunk.first(take));
        const Header h = readHeader(m_headerBytes);
        if (h.status == Status::NotANumber || (h.status == Status::Complete && h.dataSize > m_maxDataSize)) {
            m_refusal = h.status == Status::NotANumber ? Status::NotANumber : Status::TooLarge;
            m_headerBytes.clear();
            step.status = m_refusal;
            return step;
        }
        if (h.status == Status::NeedMore) {
            step.consumed = take;
            return step;
        }
        m_headerDone = true;
        m_name = h.name;
        m_dataSize = m_dataLeft = h.dataSize;
        m_headerBytes.clear();
        m_headerBytes.squeeze();
        // Only this chunk's share: with a 19-byte header and 12 bytes kept before, 7 are consumed
        // and data begins at chunk[7].
        step.consumed = h.consumed - before;
    }
    // Bytes past the message stay unconsumed, and a size of 0 completes at once.
    const qsizetype dataBytes = qsizetype(std::min<qint64>(m_dataLeft, chunk.size() - step.consumed));
    step.data = chunk.sliced(step.consumed, dataBytes);
    step.consumed += dataBytes;
    m_dataLeft -= dataBytes;
    step.status = m_dataLeft == 0 ? Status::Complete : Status::NeedMore;
    return step;
}

Reply readReply(QByteArrayView received, bool connectionEnded)
{
    Reply r;
    // A connection that ended without a byte also gives Complete, with empty bytes.
    if (received.size() >= kReplySize || connectionEnded) {
        r.status = Status::Complete;
        r.bytes = received.first(std::min<qsizetype>(received.size(), kReplySize)).toByteArray();
    }
    return r;
}

} // namespace StreamMessage
