// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <QLatin1String>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>

// Every message box of the program goes through here. A box has no owner
// window and never waits: show() returns at once, the program's windows stay
// usable, and what follows the box is given as a continuation that runs from
// the event loop once the user has closed it. What a continuation refers to
// may be gone by then: it checks before it touches anything.
//
// Every box is shown for a cause: what happened (the peer aborted a send, a
// received file can't be kept), never the words, which the peer may vary at
// will. A show whose cause has a box open is not opened again: the open box
// takes the newest text, caption, icon and details, counts it ("（3 次）"
// behind its text) and comes to the front without taking the keyboard. On
// closing it runs the newest continuation given for it, once: what a
// continuation does must hold for every show it stands for. However often
// or however worded a cause repeats, the user closes one box for it, and
// the memory it takes stays the same.
namespace MessageBox {

enum class Icon { None, Error, Information };

// A cause is named by a string literal of the code that shows the box.
class Cause {
public:
    template <std::size_t N>
    constexpr Cause(const char (&name)[N]) : m_name(name, qsizetype(N - 1)) {}
    QLatin1String name() const { return m_name; }
    friend bool operator==(Cause a, Cause b) { return a.m_name == b.m_name; }

private:
    QLatin1String m_name;
};

// A box may carry details under its text (how long a transfer took, say).
struct Record {
    QString text;
    QString caption;
    Icon icon = Icon::None;
    QString details = {};
    QString cause = {};
    friend bool operator==(const Record &a, const Record &b)
    {
        return a.text == b.text && a.caption == b.caption && a.icon == b.icon;
    }
};

using Continuation = std::function<void()>;

// Caption of the program's errors and of its completion notices.
inline QString errorCaption() { return QCoreApplication::translate("MessageBox", "錯誤"); }
inline const QString kNoticeCaption = QStringLiteral("Tamsi");

// Each box opened has a number of its own, never 0; a show that is counted
// in an open box returns that box's number.
using Id = quint64;
Id show(Cause cause, const QString &text, const QString &caption, Icon icon, Continuation then = {},
        const QString &details = {});
inline Id error(Cause cause, const QString &text, Continuation then = {})
{
    return show(cause, text, errorCaption(), Icon::Error, std::move(then));
}
inline Id notice(Cause cause, const QString &text, Continuation then = {})
{
    return show(cause, text, kNoticeCaption, Icon::None, std::move(then));
}
inline Id notice(Cause cause, const QString &text, const QString &details, Continuation then)
{
    return show(cause, text, kNoticeCaption, Icon::None, std::move(then), details);
}

// Boxes shown and not closed yet.
int openCount();
bool isOpen(Id box);
// Changes the text of a box still open (the count, if any, stays behind
// it). False when it is closed.
bool setText(Id box, const QString &text);
// Changes the details of a box still open; false when it is closed.
bool setDetails(Id box, const QString &details);
// How often the open box was shown: 0 when it is closed.
int count(Id box);

// The text an open box shows for `text` shown `times` times.
QString countedText(const QString &text, int times);

// For tests: while an answerer is set no box appears. Each box is recorded
// and the answerer sees it as it opens (it must not wait); the box is then
// answered at once, its continuation following from the event loop, unless
// boxes are held: a held box stays open until the test closes it. A show
// counted in a held box is not recorded again: the record, until taken,
// reads as the box does.
using Answerer = std::function<void(const Record &)>;
void setAnswerer(Answerer answerer);
void clearAnswerer();
QList<Record> takeRecorded();
// The boxes recorded with details, as they read now, taken apart from
// takeRecorded: a test may read the texts and the details separately.
QList<Record> takeDetailed();
void setHeld(bool held);
// The open boxes as they read, count included, oldest first.
QList<Record> openBoxes();
// Closes the open box at `index` (oldest 0; negative counts from the newest,
// -1 being the newest); false when there is none there.
bool close(qsizetype index);
// Closes every open box, oldest first.
void closeAll();

} // namespace MessageBox
