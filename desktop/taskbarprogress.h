// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

// What the program's task-bar entry shows of the file send and the file
// receive under way, and when a change of it is worth telling the dock.
// The fraction is the bytes done of both over the bytes of both; it shows
// while either is under way and is cleared once both have ended. Moves go
// out at most every kIntervalMs and only when they move the fraction by
// kStep; being full, being cleared and a change of `urgent` are never held
// back by the step, and clearing or `urgent` not by the interval either.
// Times are milliseconds on a steady clock of the caller's.
class TaskbarProgress {
public:
    enum class Side { Send, Receive };

    static constexpr qint64 kIntervalMs = 200;
    static constexpr double kStep = 0.01;
    // A receive that shows and hears of no progress for this long has
    // gone without a word (its window's transfer ended unannounced): the
    // streams give up after 30 s, so a live one is never cut short.
    static constexpr qint64 kQuietLimitMs = 60000;

    struct Shown {
        double progress = 0; // 0..1
        bool visible = false;
        bool urgent = false;
        bool operator==(const Shown &) const = default;
    };

    // A transfer of that side begins; its moves count from now until it
    // ends (a move that comes after the end belongs to no transfer).
    void begin(Side side);
    // `done` of `total` bytes, as far as that side knows; shown from the first.
    void moved(Side side, qint64 done, qint64 total, qint64 nowMs);
    void ended(Side side);
    bool underWay(Side side) const;

    // The transfer of that side failed, or the peer broke it off: it ends,
    // and the entry asks for the user who is away. Only the first word of
    // its failure counts: the abort message and the broken stream come
    // both, in either order, and the user may have come or gone between.
    void failed(Side side, bool away);
    void attention() { m_urgent = true; }
    void userBack() { m_urgent = false; }

    // The receive that has been quiet too long ends; true when it did.
    bool expire(qint64 nowMs, qint64 quietLimitMs = kQuietLimitMs);
    // When expire() is next worth asking; -1 when nothing can expire.
    qint64 expiresAt(qint64 quietLimitMs = kQuietLimitMs) const;

    Shown wanted() const;
    const Shown &shown() const { return m_shown; }
    // How long until wanted() is to go out: 0 now, -1 not at all (nothing
    // worth telling).
    qint64 dueIn(qint64 nowMs) const;
    // wanted() went out at `nowMs`.
    void told(qint64 nowMs);

private:
    struct Transfer {
        bool begun = false;
        bool moved = false;
        qint64 done = 0;
        qint64 total = 0;
        qint64 movedAtMs = 0;
    };
    Transfer &of(Side side) { return side == Side::Send ? m_send : m_receive; }
    const Transfer &of(Side side) const { return side == Side::Send ? m_send : m_receive; }

    Transfer m_send, m_receive;
    bool m_urgent = false;
    Shown m_shown;
    qint64 m_toldAtMs = -1;
};
