// SPDX-License-Identifier: GPL-3.0-or-later
// Control messages: a connection's reads cut into messages and joined again,
// and the parsing of what a message carries.
#include "link/controlmessage.h"
#include "platform/cp950.h"
#include "tests/fuzz/fuzzcheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QCoreApplication>

using namespace ControlMessage;

namespace {

bool beginsWithWord(QByteArrayView bytes)
{
    for (int n = 0; n <= 5; ++n)
        if (bytes.startsWith(word(Command(n))))
            return true;
    return false;
}

QByteArray wire(const Message &message)
{
    return message.command == Command::Chat ? message.payload : word(message.command) + message.payload;
}

void checkClassify(QByteArrayView bytes)
{
    const Message message = classify(bytes);
    require(wire(message) == bytes, "a message is its word and its payload");
}

void checkSplit(QByteArrayView read)
{
    const QList<QByteArray> pieces = splitAtCommandWords(read);
    require(!pieces.isEmpty(), "a read gives a piece at least");
    QByteArray joined;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QByteArray &piece = pieces[i];
        require(i == 0 || beginsWithWord(piece), "every piece after the first begins with a word");
        // No word inside a piece: it would be a message of its own.
        for (qsizetype at = piece.indexOf("CommandRequest0", 1); at > 0; at = piece.indexOf("CommandRequest0", at + 1))
            require(!beginsWithWord(QByteArrayView(piece).sliced(at)), "no word inside a piece");
        joined += piece;
    }
    require(joined == read, "the pieces are the read");
}

// The reads of a connection, with and without a quiet time between them.
void checkReader(FuzzedDataProvider &provider)
{
    QList<Message> delivered;
    Reader reader([&](const Message &message) { delivered.append(message); });
    QByteArray sent;
    while (provider.remaining_bytes() > 0) {
        const std::string read = provider.ConsumeRandomLengthString(64);
        const QByteArrayView bytes(read.data(), qsizetype(read.size()));
        sent += bytes;
        reader.take(bytes);
        if (provider.ConsumeBool())
            reader.flush(); // the quiet time has passed
    }
    reader.flush();
    require(!reader.holdsChat(), "nothing is held after a flush");
    QByteArray received;
    for (const Message &message : delivered)
        received += wire(message);
    require(received == sent, "every byte is delivered once, in order");
}

void checkName(QByteArrayView name)
{
    const QByteArray bare = bareFileName(name);
    require(name.endsWith(bare), "a bare name is the end of the name");
    require(bareFileName(bare) == bare, "a bare name has no folder");
    const QString shown = cp950::toUnicode(bare);
    require(!shown.contains(u'\\') && !shown.contains(u'/') && !shown.contains(u':'), "a bare name shows no separator");
}

void checkProgress(QByteArrayView payload)
{
    const Progress progress = parseProgress(payload);
    require(progress.sent.has_value() == progress.total.has_value(), "both numbers or neither");
    require(progress.statusText.size() <= kStatusTextLimit, "the status text fits a status bar");
}

// Digits with "," before every third from the right: the commas stand at
// every fourth place from the end, and without them the text is as it came.
void checkGroups(QByteArrayView text)
{
    const QByteArray grouped = GroupDigits(text);
    QByteArray ungrouped;
    for (qsizetype i = 0; i < grouped.size(); ++i) {
        const qsizetype fromEnd = grouped.size() - i;
        if (fromEnd % 4 == 0) {
            require(grouped[i] == ',', "a comma before every third from the right");
            continue;
        }
        ungrouped += grouped[i];
    }
    require(ungrouped == text, "without the commas the text is as it came");
}

void checkProgressRoundTrip(FuzzedDataProvider &provider)
{
    const auto sent = provider.ConsumeIntegral<qint32>();
    const auto total = provider.ConsumeIntegral<qint32>();
    const Message message = classify(progressMessage(sent, total));
    require(message.command == Command::Progress, "a progress message is one");
    const Progress progress = parseProgress(message.payload);
    require(progress.sent == sent && progress.total == total, "the counts come back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The Reader's quiet timer needs an application; its time never passes
    // here, flush() stands in for it.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes = bytesOf(data, size);
    checkClassify(bytes);
    checkSplit(bytes);
    checkName(bytes);
    checkProgress(bytes);
    checkGroups(bytes);
    FuzzedDataProvider provider(data, size);
    checkProgressRoundTrip(provider);
    checkReader(provider);
    return 0;
}
