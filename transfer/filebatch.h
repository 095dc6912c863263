// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The files of one send, sent one after another on the same wire: each is
// checked before its own offer, and the batch keeps what became of each, for
// the progress shown and the one box at the end.
class FileBatch {
public:
    enum class State { Waiting, Sending, Sent, Skipped, Failed, NotSent };
    struct Entry {
        QString path;
        qint64 size = 0;
        State state = State::Waiting;
        QString reason; // why it did not go
    };

    FileBatch() = default;
    explicit FileBatch(const QStringList &paths);

    qsizetype count() const { return m_entries.size(); }
    const QList<Entry> &entries() const { return m_entries; }
    // The file under way, or -1.
    qsizetype current() const { return m_current; }
    const Entry *currentEntry() const;

    // Moves on to the next file that passes the check (a readable regular
    // file within the stream message's limit); those that don't are skipped
    // with their reason. -1 when none is left.
    qsizetype next();
    // The file under way ended: sent, or not, with the reason.
    void finished(bool sent, const QString &reason = {});
    // Nothing more goes: the file under way and those waiting are not sent.
    void stop(const QString &reason);

    qint64 totalBytes() const;
    // Bytes of the files sent before the one under way.
    qint64 doneBytes() const;
    qsizetype sentCount() const;
    bool allSent() const { return sentCount() == count(); }

    // "第 3/12 個：photo3.jpg  1,234,567 / 2,345,678 Bytes"
    QString statusText(qint64 sent, qint64 total) const;
    // The box at the end: "12 個檔案傳輸完畢！", or what went and what did not, and why.
    QString summary() const;

    // What the name box shows of a choice: the first path, and how many there are.
    static QString choiceText(const QStringList &paths);
    // A count scaled so that `total` fits a progress bar's int range: the shift.
    static int barShift(qint64 total);

private:
    QList<Entry> m_entries;
    qsizetype m_current = -1;
};
