// SPDX-License-Identifier: GPL-3.0-or-later
// The stream message header: read whole, fed to a Reader whole and in
// pieces whose sizes come from the input, and written then read back.
#include "tests/fuzz/fuzzcheck.h"
#include "transfer/streammessage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QList>

using namespace StreamMessage;

namespace {

// Runs one message through the header code in several ways and aborts when they disagree:
// readHeader parses it once, a Reader takes it whole and then in pieces, and the two Outcomes are
// compared. Last, a header is written from drawn values and read back. The checks share one
// provider, so their order decides which input bytes each of them gets.
struct Outcome {
    Status status = Status::NeedMore;
    qsizetype consumed = 0;
    QByteArray data;
    QByteArray name;
    qint64 dataSize = 0;
};

// Feeds the chunks until the message is complete or refused.
Outcome feedAll(const QList<QByteArrayView> &chunks)
{
    Reader reader;
    Outcome outcome;
    for (const QByteArrayView chunk : chunks) {
        const Reader::Step step = reader.feed(chunk);
        require(step.consumed >= 0 && step.consumed <= chunk.size(), "a step consumes from its chunk");
        // Non-empty data must be a view into the chunk just fed, which the pointers show. An empty
        // view may point nowhere, so its address is not looked at.
        require(step.data.isEmpty()
                    || (step.data.data() >= chunk.data() && step.data.data() + step.data.size() <= chunk.data() + chunk.size()),
                "the data lies within the chunk");
        require(reader.dataLeft() >= 0 && reader.dataLeft() <= reader.dataSize(), "data left within the size");
        outcome.status = step.status;
        outcome.consumed += step.consumed;
        outcome.data += step.data;
        // Chunks after the end are not fed, so bytes behind a finished message count as consumed
        // in neither run.
        if (step.status != Status::NeedMore)
            break;
    }
    outcome.name = reader.name();
    outcome.dataSize = reader.dataSize();
    return outcome;
}

void checkWholeHeader(QByteArrayView bytes)
{
    const Header header = readHeader(bytes);
    // The fields are checked only for a complete header; one cut short or refused promises nothing
    // about them.
    if (header.status != Status::Complete)
        return;
    require(header.consumed <= bytes.size() && header.consumed <= kMaxHeaderSize, "the header lies within what came");
    require(header.consumed == kNameLengthWidth + header.name.size() + kDataSizeWidth, "the header is its three fields");
    require(header.dataSize >= 0 && header.dataSize <= kMaxDataSize, "the data size is within its range");
}

void checkPieces(QByteArrayView bytes, FuzzedDataProvider &provider)
{
    const Outcome whole = feedAll({bytes});
    QList<QByteArrayView> pieces;
    qsizetype at = 0;
    while (at < bytes.size()) {
        // A piece has at least one byte, so the loop ends. Once the provider is empty it gives the
        // lower bound, and the rest goes byte by byte. An empty message gives no pieces at all,
        // which must still end like one empty chunk.
        const qsizetype piece = provider.ConsumeIntegralInRange<qsizetype>(1, bytes.size() - at);
        pieces.append(bytes.sliced(at, piece));
        at += piece;
    }
    const Outcome pieced = feedAll(pieces);
    require(pieced.status == whole.status, "pieces end as the whole does");
    require(pieced.name == whole.name && pieced.dataSize == whole.dataSize, "pieces read the same header");
    require(pieced.data == whole.data, "pieces give the same data");
    // After NotANumber the count may depend on where the cuts fall, so it is not compared.
    if (whole.status != Status::NotANumber)
        require(pieced.consumed == whole.consumed, "pieces consume as much as the whole");
}

void checkRoundTrip(FuzzedDataProvider &provider)
{
    // Negative sizes are drawn too: -5 must come back as 0.
    const qint64 size = provider.ConsumeIntegralInRange<qint64>(-999999999, kMaxDataSize);
    const std::string name = provider.ConsumeRandomLengthString(kMaxNameLength + 100);
    const QByteArray written = header(QByteArrayView(name.data(), qsizetype(name.size())), size);
    const Header read = readHeader(written);
    require(read.status == Status::Complete && read.consumed == written.size(), "a written header reads complete");
    require(read.name == QByteArrayView(name.data(), qsizetype(std::min<size_t>(name.size(), kMaxNameLength))),
            "the name comes back, cut to its limit");
    require(read.dataSize == std::max<qint64>(size, 0), "the size comes back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The message itself first, so that the corpus holds readable headers;
    // the bytes after it choose the pieces.
    FuzzedDataProvider provider(data, size);
    const std::string message = provider.ConsumeRandomLengthString(2 * kMaxHeaderSize);
    const QByteArrayView bytes(message.data(), qsizetype(message.size()));
    checkWholeHeader(bytes);
    checkPieces(bytes, provider);
    checkRoundTrip(provider);
    return 0;
}
