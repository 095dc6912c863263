// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One stream message travels per TCP connection, then its reply:
//
//   message     = name-length name data-size data        ; sender to receiver
//   name-length = 4 bytes, decimal, zero-padded ("%.4d": 0027)
//   name        = name-length bytes of code page 950; none when name-length <= 0
//   data-size   = 10 bytes, decimal, blank-padded ("%10d": "      1234")
//   data        = data-size bytes; none when data-size <= 0
//   reply       = "OK" 14*" "                            ; receiver to sender, after the last data byte
//
// A number field is read as exactly its width: leading blanks, an optional
// sign, then decimal digits up to the end of the field. Anything else, or a
// value beyond 32 bits, is not a number and ends the exchange. A data size
// beyond the receiver's own limit ends it as soon as the field is read.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

namespace StreamMessage {

constexpr int kMaxNameLength = 9999;
constexpr qint64 kMaxDataSize = 2147483647;
constexpr int kNameLengthWidth = 4;
constexpr int kDataSizeWidth = 10;
constexpr int kMaxHeaderSize = kNameLengthWidth + kMaxNameLength + kDataSizeWidth;
constexpr int kReplySize = 16;

QByteArray reply(); // "OK" + 14 blanks
// The header that goes before `dataSize` data bytes; `name` is cut to kMaxNameLength.
QByteArray header(QByteArrayView name, qint64 dataSize);

enum class Status { NeedMore, Complete, NotANumber, TooLarge };

struct Header {
    Status status = Status::NeedMore;
    QByteArray name;
    qint64 dataSize = 0;    // 0 when the field says 0 or less
    qsizetype consumed = 0; // bytes of the header, when Complete
};

// Reads the header from the start of what has arrived so far. The name is
// copied only once all of its bytes are there.
Header readHeader(QByteArrayView received);

// Follows one connection through the header and the data, chunk by chunk.
// It keeps only header bytes (at most kMaxHeaderSize); data bytes are left in
// the caller's chunk and pointed at by the step. A data size above
// `maxDataSize` is TooLarge, and no data byte of it is pointed at.
class Reader {
public:
    explicit Reader(qint64 maxDataSize = kMaxDataSize) : m_maxDataSize(maxDataSize) {}

    struct Step {
        Status status = Status::NeedMore;
        qsizetype consumed = 0; // bytes of the chunk that belong to the message
        QByteArrayView data;    // the data bytes within the chunk
    };

    Step feed(QByteArrayView chunk);

    bool headerDone() const { return m_headerDone; }
    const QByteArray &name() const { return m_name; }
    qint64 dataSize() const { return m_dataSize; }
    qint64 dataLeft() const { return m_dataLeft; }

private:
    qint64 m_maxDataSize;
    QByteArray m_headerBytes;
    QByteArray m_name;
    qint64 m_dataSize = 0;
    qint64 m_dataLeft = 0;
    bool m_headerDone = false;
    Status m_refusal = Status::NeedMore; // NotANumber or TooLarge, once refused
};

struct Reply {
    Status status = Status::NeedMore; // NeedMore or Complete: the content is not looked at
    QByteArray bytes;
};

// The reply is complete at 16 bytes, or with whatever came when the
// connection has ended.
Reply readReply(QByteArrayView received, bool connectionEnded);

} // namespace StreamMessage
