// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>

// The files of one send, sent one after another on the same wire: each is
// opened and checked before its own offer, and the batch keeps what became
// of each, for the progress shown and the one box at the end.
class FileBatch {
public:
    // A file opened to be sent. The descriptor that was checked is the one
    // read: a file swapped for another under the same path between the two
    // is never sent in its place.
    struct Source {
        enum class Refusal { None, CannotOpen, NotAFile, TooLarge };
        Refusal refusal = Refusal::CannotOpen;
        int error = 0; // the errno value, when CannotOpen
        qint64 size = 0;
        std::unique_ptr<QFile> file; // open for reading, when None
    };
    // Opens `path` without waiting for anything (a FIFO with no writer, a
    // device): only a regular file within the stream message's limit is
    // taken.
    static Source openToSend(const QString &path);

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

    // Moves on to the next file that opens and passes the check; those that
    // don't are skipped with their reason. -1 when none is left.
    qsizetype next();
    // The file under way, open, once: its sender takes it.
    std::unique_ptr<QFile> takeFile() { return std::move(m_file); }
    // The file under way ended: sent, or not, with the reason.
    void finished(bool sent, const QString &reason = {});
    // Nothing more goes: the file under way and those waiting are not sent.
    void stop(const QString &reason);

    // Bytes of the files that are sent or may still be: a file skipped drops
    // out, so that the files sent add up to all of it at the end. Sizes are
    // those the files had when the batch was made, until each is opened.
    // Never more than qint64 holds.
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
    std::unique_ptr<QFile> m_file;
};
