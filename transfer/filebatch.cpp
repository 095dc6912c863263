// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/filebatch.h"

#include "link/controlmessage.h"
#include "platform/systemerror.h"
#include "transfer/streammessage.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString bareName(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString grouped(qint64 n)
{
    return QString::fromLatin1(ControlMessage::GroupDigits(QByteArray::number(n)));
}

// Why `path` can't be sent, or empty.
QString refusal(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QCoreApplication::translate("FileBatch", "檔案不存在");
    if (!info.isFile())
        return QCoreApplication::translate("FileBatch", "只能傳送檔案");
    if (info.size() > StreamMessage::kMaxDataSize)
        return QCoreApplication::translate("FileBatch", "檔案太大（上限為 2,147,483,647 Bytes）");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemReason(errno);
    ::close(fd);
    return {};
}

} // namespace

FileBatch::FileBatch(const QStringList &paths)
{
    for (const QString &path : paths) {
        const QFileInfo info(path);
        m_entries.append({path, info.isFile() ? info.size() : 0, State::Waiting, {}});
    }
}

const FileBatch::Entry *FileBatch::currentEntry() const
{
    return m_current >= 0 && m_current < m_entries.size() ? &m_entries[m_current] : nullptr;
}

qsizetype FileBatch::next()
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        Entry &entry = m_entries[i];
        if (entry.state != State::Waiting)
            continue;
        if (const QString why = refusal(entry.path); !why.isEmpty()) {
            entry.state = State::Skipped;
            entry.reason = why;
            continue;
        }
        entry.size = QFileInfo(entry.path).size();
        entry.state = State::Sending;
        return m_current = i;
    }
    return m_current = -1;
}

void FileBatch::finished(bool sent, const QString &reason)
{
    if (Entry *entry = m_current >= 0 ? &m_entries[m_current] : nullptr) {
        entry->state = sent ? State::Sent : State::Failed;
        entry->reason = reason;
    }
    m_current = -1;
}

void FileBatch::stop(const QString &reason)
{
    for (Entry &entry : m_entries) {
        if (entry.state == State::Waiting || entry.state == State::Sending) {
            entry.state = entry.state == State::Sending ? State::Failed : State::NotSent;
            entry.reason = reason;
        }
    }
    m_current = -1;
}

qint64 FileBatch::totalBytes() const
{
    qint64 total = 0;
    for (const Entry &entry : m_entries)
        total += entry.size;
    return total;
}

qint64 FileBatch::doneBytes() const
{
    qint64 done = 0;
    for (const Entry &entry : m_entries)
        done += entry.state == State::Sent ? entry.size : 0;
    return done;
}

qsizetype FileBatch::sentCount() const
{
    return std::count_if(m_entries.cbegin(), m_entries.cend(), [](const Entry &e) { return e.state == State::Sent; });
}

QString FileBatch::statusText(qint64 sent, qint64 total) const
{
    const Entry *entry = currentEntry();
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
        if (entry.state == State::Sent)
            sent << bareName(entry.path);
        else
            notSent << QCoreApplication::translate("FileBatch", "%1：%2").arg(bareName(entry.path), entry.reason.isEmpty() ? QCoreApplication::translate("FileBatch", "未傳送") : entry.reason);
    }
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

int FileBatch::barShift(qint64 total)
{
    int shift = 0;
    while ((total >> shift) > std::numeric_limits<int>::max())
        ++shift;
    return shift;
}
