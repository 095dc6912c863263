// SPDX-License-Identifier: GPL-3.0-or-later
// Code page 950: decoding, encoding and cutting after a separator.
#include "platform/cp950.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QString>

#include <cstring>

namespace {

bool hasSeparator(const QString &text, QByteArrayView separators)
{
    for (const char separator : separators)
        if (text.contains(QLatin1Char(separator)))
            return true;
    return false;
}

void checkCut(QByteArrayView bytes, QByteArrayView separators)
{
    const QByteArray cut = cp950::afterLastSeparator(bytes, separators);
    require(bytes.endsWith(cut), "the cut is a suffix");
    require(cp950::afterLastSeparator(cut, separators) == cut, "a cut name cuts no further");
    // What a person is shown of the name holds no separator, and is the end
    // of what the whole would show: the cut is at a character's start.
    const QString shown = cp950::toUnicode(cut);
    require(!hasSeparator(shown, separators), "no separator is shown in a cut name");
    require(cp950::toUnicode(bytes).endsWith(shown), "the cut falls between characters");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes = bytesOf(data, size);

    const QString text = cp950::toUnicode(bytes);
    require(text.size() <= bytes.size(), "one character at most per byte");
    if (!text.contains(QChar(QChar::ReplacementCharacter)))
        require(cp950::toUnicode(cp950::fromUnicode(text)) == text, "valid text decodes to what was encoded");

    checkCut(bytes, "\\/:");
    checkCut(bytes, "\\/");

    // The same bytes read as UTF-16 text to encode.
    QString unicode(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(unicode.data(), data, std::size_t(unicode.size()) * 2);
    const QByteArray encoded = cp950::fromUnicode(unicode);
    require(encoded.size() <= 2 * unicode.size(), "two bytes at most per character");
    require(!cp950::toUnicode(encoded).contains(QChar(QChar::ReplacementCharacter)),
            "what is encoded is valid code page 950");
    for (const QChar ch : unicode) {
        if (ch.isSurrogate())
            continue;
        const QByteArray one = cp950::fromUnicode(QStringView(&ch, 1));
        require(one == "?" || cp950::toUnicode(one) == QString(ch), "a mappable character comes back");
    }
    return 0;
}
