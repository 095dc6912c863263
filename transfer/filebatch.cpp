// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/filebatch.h"

#include "link/controlmessage.h"
#include "desktop/descriptor.h"
#include "desktop/systemerror.h"
#include "transfer/streammessage.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Works through a list of files to send, one at a time, and words the progress and the result for
// the user. The constructor lists the paths as Waiting; next() opens the first waiting one that
// openToSend() accepts and marks those it refuses as Skipped. The caller reports the outcome
// through finished() before asking for the next, or ends everything with stop(). The sums and
// texts are worked out from the entries' states, so a change of state must go together with its
// reason and size.
QString bareName(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString grouped(qint64 n)
{
    return QString::fromLatin1(ControlMessage::GroupDigits(QByteArray::number(n)));
}

// What a sum of sizes can reach: the largest, not a wrapped one.
qint64 plus(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return qAddOverflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

// Why a file opened as `source` is not sent, for the user.
QString refusal(const FileBatch::Source &source)
{
    using Refusal = FileBatch::Source::Refusal;
    switch (source.refusal) {
    case Refusal::None: return {};
    case Refusal::NotAFile: return QCoreApplication::translate("FileBatch", "只能傳送檔案");
    case Refusal::TooLarge: return QCoreApplication::translate("FileBatch", "檔案太大（上限為 2,147,483,647 Bytes）");
    case Refusal::CannotOpen: break;
    }
    // A missing file has its own wording; other errors get the system's reason.
    return source.error == ENOENT ? QCoreApplication::translate("FileBatch", "檔案不存在") : systemReason(source.error);
}

// What the file at `path` adds to a batch's total before it is opened:
// nothing if it already looks like one that will be skipped.
qint64 expectedSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() <= StreamMessage::kMaxDataSize ? info.size() : 0;
}

} // namespace

// Each check fills in either a refusal or an error and returns early; the descriptor closes itself
// on those ways out.
FileBatch::Source FileBatch::openToSend(const QString &path)
{
    Source source;
    const QByteArray name = QFile::encodeName(path);
    struct stat status {};
    // Looked at before it is opened: opening a device is already an act (a
    // serial port's modem lines change, and the board on it resets).
    if (::stat(name.constData(), &status) != 0) {
        // Falls back to EIO so that a failure isn't reported with error 0.
        source.error = errno ? errno : EIO;
        return source;
    }
    if (!S_ISREG(status.st_mode)) {
        source.refusal = Source::Refusal::NotAFile;
        return source;
    }
    // O_NONBLOCK: a FIFO swapped in since, without a writer, would hold the
    // open until something happens at its other end.
    Descriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENXIO) {
        // What only a socket's file, or a device without its driver, answers.
        source.refusal = Source::Refusal::NotAFile;
        return source;
    }
    // Asks about the open descriptor, not the path, which may name another file by now.
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        source.error = errno ? errno : EIO;
        return source;
    }
    if (!S_ISREG(status.st_mode)) { // swapped in between
        source.refusal = Source::Refusal::NotAFile;
        return source;
    }
    source.size = status.st_size;
    if (source.size > StreamMessage::kMaxDataSize) {
        source.refusal = Source::Refusal::TooLarge;
        return source;
    }
    // A regular file's reads don't wait either way, but its reader expects
    // the usual blocking descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Clears only O_NONBLOCK and keeps the other flags.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        source.error = errno;
        return source;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        source.error = EIO;
        return source;
    }
    // Only after open() succeeded: earlier, a failure would leak the descriptor; without it, both
    // owners would close it.
    fd.release(); // the QFile closes it now
    source.file = std::move(file);
    // Set last, since next() takes None to mean that the file is ready.
    source.refusal = Source::Refusal::None;
    return source;
}

FileBatch::FileBatch(const QStringList &paths)
{
    for (const QString &path : paths)
        m_entries.append({path, expectedSize(path), State::Waiting, {}});
}

const FileBatch::Entry *FileBatch::currentEntry() const
{
    return m_current >= 0 && m_current < m_entries.size() ? &m_entries[m_current] : nullptr;
}

// Searches from the start each time and relies on the states to pass over what is done. With three
// paths, the second missing, the calls return 0, 2 and -1.
qsizetype FileBatch::next()
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        Entry &entry = m_entries[i];
        if (entry.state != State::Waiting)
            continue;
        Source source = openToSend(entry.path);
        if (source.refusal != Source::Refusal::None) {
            entry.state = State::Skipped;
            entry.reason = refusal(source);
            entry.size = 0;
            continue;
        }
        // The size found on opening replaces the estimate, so totalBytes() may change here.
        entry.size = source.size;
        entry.state = State::Sending;
        m_file = std::move(source.file);
        return m_current = i;
    }
    m_file.reset();
    return m_current = -1;
}

// With no current file this changes no entry. The file is closed either way.
void FileBatch::finished(bool sent, const QString &reason)
{
    if (Entry *entry = m_current >= 0 ? &m_entries[m_current] : nullptr) {
        entry->state = sent ? State::Sent : State::Failed;
        entry->reason = reason;
    }
    m_current = -1;
    m_file.reset();
}

void FileBatch::stop(const QString &reason)
{
    for (Entry &entry : m_entries) {
        if (entry.state == State::Waiting || entry.state == State::Sending) {
            // The old state decides the new one: the file under way has failed, those still
            // waiting were not sent. Finished entries keep their state and reason.
            entry.state = entry.state == State::Sending ? State::Failed : State::NotSent;
            entry.reason = reason;
        }
    }
    m_current = -1;
    m_file.reset();
}

// Leaves out files that won't arrive, so the total shrinks: of 100, 200 and 300 bytes, 600 becomes
// 400 when the second fails.
qint64 FileBatch::totalBytes() const
{
    qint64 total = 0;
    for (const Entry &entry : m_entries)
        if (entry.state == State::Waiting || entry.state == State::Sending || entry.state == State::Sent)
            total = plus(total, entry.size);
    return total;
}

qint64 FileBatch::doneBytes() const
{
    qint64 done = 0;
    for (const Entry &entry : m_entries)
        done = plus(done, entry.state == State::Sent ? entry.size : 0);
    return done;
}

qsizetype FileBatch::sentCount() const
{
    return std::count_if(m_entries.cbegin(), m_entries.cend(), [](const Entry &e) { return e.state == State::Sent; });
}

QString FileBatch::statusText(qint64 sent, qint64 total) const
{
    const Entry *entry = currentEntry();
    // The index counts from 0, the text from 1. The last arg() fills three places in one pass, so
    // a %4 in a file name isn't taken for a place.
    return QCoreApplication::translate("FileBatch", "第 %1/%2 個：%3  %4 / %5 Bytes")
        .arg(m_current + 1)
        .arg(count())
        .arg(entry ? bareName(entry->path) : QString(), grouped(sent), grouped(total));
}

QString FileBatch::summary() const
{
    if (allSent())
        return count() == 1 ? QCoreApplication::translate("FileBatch", "檔案傳輸完畢！") : QCoreApplication::translate("FileBatch", "%n 個檔案傳輸完畢！", nullptr, int(count()));
    QStringList sent;
    QStringList notSent;
    for (const Entry &entry : m_entries) {
        // Every entry lands in one of the two lists; one without a reason gets a general wording.
        if (entry.state == State::Sent)
            sent << bareName(entry.path);
        else
            notSent << QCoreApplication::translate("FileBatch", "%1：%2").arg(bareName(entry.path), entry.reason.isEmpty() ? QCoreApplication::translate("FileBatch", "未傳送") : entry.reason);
    }
    // With one of three files sent this reads 1/3: %n is the whole batch.
    QString text = QCoreApplication::translate("FileBatch", "已傳送 %1/%n 個檔案", nullptr, int(count())).arg(sent.size());
    if (!sent.isEmpty())
        text += QCoreApplication::translate("FileBatch", "：") + sent.join(QCoreApplication::translate("FileBatch", "、"));
    return text + u'\n' + QCoreApplication::translate("FileBatch", "未傳送：") + u'\n' + notSent.join(u'\n');
}

QString FileBatch::choiceText(const QStringList &paths)
{
    if (paths.isEmpty())
        return {};
    if (paths.size() == 1)
        return paths.first();
    return QCoreApplication::translate("FileBatch", "%1 等 %n 個檔案", nullptr, int(paths.size())).arg(paths.first());
}

// How far to shift byte counts right so that they fit a progress bar's int. 2,147,483,647 needs 0;
// 4 GiB needs 2, since one shift leaves 2,147,483,648, still one too many.
int FileBatch::barShift(qint64 total)
{
    int shift = 0;
    while ((total >> shift) > std::numeric_limits<int>::max())
        ++shift;
    return shift;
}
