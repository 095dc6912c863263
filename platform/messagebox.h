// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include <functional>

// Every message box of the program goes through here. A box has no owner
// window: the handler that shows it waits until it is closed, while the
// event loop keeps running, so sockets, timers and other windows go on.
namespace MessageBox {

enum class Icon { None, Error, Information };

struct Record {
    QString text;
    QString caption;
    Icon icon = Icon::None;
    friend bool operator==(const Record &, const Record &) = default;
};

// Caption of the program's errors and of its completion notices.
inline const QString kErrorCaption = QStringLiteral("錯誤");
inline const QString kNoticeCaption = QStringLiteral("Tamsi");

void show(const QString &text, const QString &caption, Icon icon);
inline void error(const QString &text) { show(text, kErrorCaption, Icon::Error); }
inline void notice(const QString &text) { show(text, kNoticeCaption, Icon::None); }

// For tests: while an answerer is set, no box appears; each box is recorded
// and the answerer is called in its place (the box counts as closed when it
// returns, so it may run the event loop to play a user who waits).
using Answerer = std::function<void(const Record &)>;
void setAnswerer(Answerer answerer);
void clearAnswerer();
QList<Record> takeRecorded();
int openCount(); // boxes shown and not yet closed

} // namespace MessageBox
