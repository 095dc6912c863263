// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <optional>

// What one kind of desktop notice (chats, or received files) says, and when
// it may go out. A burst is one notice: each update replaces the notice still
// shown, counts what came since the user was last in the program, and goes
// out at most once a second; an update held back goes out when the second is
// over, so the last state always shows. Times are milliseconds on a steady
// clock of the caller's.
class NoticeMerge {
public:
    static constexpr qint64 kInterval = 1000; // ms between two notices of a kind
    static constexpr qsizetype kTextMax = 200; // characters of a summary or body

    struct Notice {
        QString summary;
        QString body;   // plain text
        QString folder; // files: the folder to open
        uint replaces = 0;
    };

    // A chat line; a file saved as `name` in `folder`. One object takes
    // one kind of them.
    void addChat(const QString &text);
    void addFile(const QString &name, const QString &folder);
    // The user came back to the program: counting starts again.
    void userBack() { m_count = 0; }

    // The notice to send at `now`, if one is due; its id is then awaited.
    std::optional<Notice> take(qint64 now);
    // When take() will give the next notice; -1 while none waits or the id
    // of the last one is still awaited.
    qint64 dueAt() const;
    // The server's answer to the last notice taken: its id, 0 when it failed.
    void answered(uint id);
    // The server closed notice `id`: the next one is new and counts afresh.
    void closed(uint id);

    // Nothing waits to go out and no answer is awaited.
    bool idle() const { return !m_held && !m_awaiting; }

    uint liveId() const { return m_liveId; }
    // The folder the live notice names.
    QString liveFolder() const { return m_liveFolder; }

    // `text` in at most `max` characters: cut between two characters, with
    // "…" at the end when it was cut.
    static QString cut(const QString &text, qsizetype max = kTextMax);

private:
    qint64 m_count = 0;
    Notice m_next;
    bool m_held = false;     // m_next is not sent yet
    bool m_awaiting = false; // a notice went out and its id did not come yet
    QString m_sentFolder;
    uint m_liveId = 0;
    QString m_liveFolder;
    std::optional<qint64> m_lastSent;
};
