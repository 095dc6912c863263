// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Code page 950 (Traditional Chinese, Big5 as Windows has it): the encoding
// of every text that crosses the network. ASCII takes one byte, a Chinese
// character two; the second byte of a pair may be any of 0x40..0x7E or
// 0xA1..0xFE, so it can look like '\\' (0x5C) and must never be read alone.
// A lead byte (0x81..0xFE) followed by any other byte is a character of its
// own, and the byte after it begins the next one.
namespace cp950 {

// Unmappable characters become '?', as the Windows converter does.
QByteArray fromUnicode(QStringView text);
// Bytes that are not valid code page 950 become U+FFFD: a lone lead byte, or
// a pair that has no character, one U+FFFD each.
QString toUnicode(QByteArrayView bytes);

bool isLeadByte(unsigned char byte);
// True when the character at `i` is a pair: a lead byte and a valid second byte.
bool pairAt(QByteArrayView bytes, qsizetype i);

// The bytes after the last byte of `separators` that begins a character
// (never a trail byte of a pair); all of `bytes` when there is none.
QByteArray afterLastSeparator(QByteArrayView bytes, QByteArrayView separators);

} // namespace cp950
