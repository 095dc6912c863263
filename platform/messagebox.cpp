// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/messagebox.h"

#include "platform/errors.h"

#include <QCoreApplication>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QSet>

#include <limits>
#include <list>

namespace MessageBox {
namespace {

struct OpenBox {
    Id id = 0;
    qsizetype recorded = -1; // where a test's record of it is, until taken
    qsizetype detailed = -1; // and its record with details
    Record record;           // as it reads, count included
    QLatin1String cause;
    QString text;            // as given, without the count
    int count = 1;
    Continuation then;       // the newest given
    QPointer<QMessageBox> box; // none while recorded for a test
};
using Iterator = std::list<OpenBox>::iterator;

Answerer g_answerer;
Id g_lastId = 0;
bool g_held = false;
QList<Record> g_recorded;
QList<Record> g_detailed;
std::list<OpenBox> g_open;
QHash<QLatin1String, Iterator> g_byCause;
QHash<Id, Iterator> g_byId;
// Boxes on screen whose text changed; they are redrawn once per turn of the
// event loop, however often a flood counts in them meanwhile.
QSet<Id> g_stale;
QSet<Id> g_toFront; // shown again: to the front with the redraw

QMessageBox::Icon toQt(Icon icon)
{
    switch (icon) {
    case Icon::Error: return QMessageBox::Critical;
    case Icon::Information: return QMessageBox::Information;
    case Icon::None: break;
    }
    return QMessageBox::NoIcon;
}

void forgetCause(Iterator at)
{
    const auto found = g_byCause.constFind(at->cause);
    if (found != g_byCause.cend() && *found == at)
        g_byCause.erase(found);
}

void refreshStale()
{
    for (const Id id : std::exchange(g_stale, {})) {
        const auto found = g_byId.constFind(id);
        if (found != g_byId.cend() && (*found)->box) {
            (*found)->box->setText((*found)->record.text);
            (*found)->box->setInformativeText((*found)->record.details);
            if (g_toFront.contains(id))
                (*found)->box->raise(); // the keyboard stays where the user is typing
        }
    }
    g_toFront.clear();
}

// The text as the box now reads: in a test's record at once, on the
// screen from the event loop.
void retext(Iterator at)
{
    at->record.text = countedText(at->text, at->count);
    if (at->recorded >= 0 && at->recorded < g_recorded.size())
        g_recorded[at->recorded] = at->record;
    if (at->detailed >= 0 && at->detailed < g_detailed.size())
        g_detailed[at->detailed] = at->record;
    else if (g_answerer && !at->record.details.isEmpty()) {
        g_detailed.append(at->record);
        at->detailed = g_detailed.size() - 1;
    }
    if (at->box) {
        if (g_stale.isEmpty())
            QMetaObject::invokeMethod(QCoreApplication::instance(), &refreshStale, Qt::QueuedConnection);
        g_stale.insert(at->id);
    }
}

// Takes the box out of the open ones and runs its continuations from the
// event loop, so that nothing that closes a box runs what follows it inside
// itself.
void finish(Iterator at)
{
    Continuation then = std::move(at->then);
    forgetCause(at);
    g_byId.remove(at->id);
    g_stale.remove(at->id);
    g_open.erase(at);
    if (then)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [then = std::move(then)] { ErrorDisplay::guard(then); },
            Qt::QueuedConnection);
}

Iterator find(Id box)
{
    return g_byId.value(box, g_open.end());
}

} // namespace

QString countedText(const QString &text, int times)
{
    return times < 2 ? text : text + QCoreApplication::translate("MessageBox", "（%n 次）", nullptr, times);
}

Id show(Cause cause, const QString &text, const QString &caption, Icon icon, Continuation then,
        const QString &details)
{
    if (const auto found = g_byCause.constFind(cause.name()); found != g_byCause.cend()) {
        const Iterator at = *found;
        if (at->count < std::numeric_limits<int>::max())
            ++at->count;
        if (then)
            at->then = std::move(then);
        at->text = text;
        at->record.caption = caption;
        at->record.icon = icon;
        at->record.details = details;
        retext(at);
        if (at->box) {
            at->box->setWindowTitle(caption);
            at->box->setIcon(toQt(icon));
            g_toFront.insert(at->id);
        }
        return at->id;
    }

    const Record record{text, caption, icon, details, cause.name()};
    const Id id = ++g_lastId;
    OpenBox open{id, -1, -1, record, cause.name(), text, 1, std::move(then), {}};
    if (g_answerer) {
        g_recorded.append(record);
        open.recorded = g_recorded.size() - 1;
        if (!details.isEmpty()) {
            g_detailed.append(record);
            open.detailed = g_detailed.size() - 1;
        }
        g_open.push_back(std::move(open));
        const auto at = std::prev(g_open.end());
        g_byCause.insert(cause.name(), at);
        g_byId.insert(id, at);
        const Answerer answer = g_answerer; // a copy: the answerer may replace itself
        answer(record);
        if (!g_held)
            finish(at);
        return id;
    }
    auto *box = new QMessageBox(toQt(icon), caption, text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // texts come from the peer, files and the user: never markup
    box->setInformativeText(details);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal); // the program's windows stay usable
    open.box = box;
    g_open.push_back(std::move(open));
    const auto at = std::prev(g_open.end());
    g_byCause.insert(cause.name(), at);
    g_byId.insert(id, at);
    QObject::connect(box, &QDialog::finished, box, [at] { finish(at); });
    box->show();
    box->raise();
    box->activateWindow();
    return id;
}

bool isOpen(Id box)
{
    return g_byId.contains(box);
}

bool setText(Id box, const QString &text)
{
    const Iterator at = find(box);
    if (at == g_open.end())
        return false;
    at->text = text;
    retext(at);
    return true;
}

bool setDetails(Id box, const QString &details)
{
    const Iterator at = find(box);
    if (at == g_open.end())
        return false;
    at->record.details = details;
    retext(at);
    return true;
}

int count(Id box)
{
    const Iterator at = find(box);
    return at == g_open.end() ? 0 : at->count;
}

int openCount()
{
    return int(g_open.size());
}

void setAnswerer(Answerer answerer)
{
    g_answerer = std::move(answerer);
}

void clearAnswerer()
{
    g_answerer = nullptr;
}

QList<Record> takeRecorded()
{
    for (OpenBox &open : g_open)
        open.recorded = -1;
    return std::exchange(g_recorded, {});
}

QList<Record> takeDetailed()
{
    for (OpenBox &open : g_open)
        open.detailed = -1;
    return std::exchange(g_detailed, {});
}

void setHeld(bool held)
{
    g_held = held;
}

QList<Record> openBoxes()
{
    QList<Record> boxes;
    for (const OpenBox &open : g_open)
        boxes.append(open.record);
    return boxes;
}

bool close(qsizetype index)
{
    const auto count = qsizetype(g_open.size());
    if (index < 0)
        index += count;
    if (index < 0 || index >= count)
        return false;
    const auto at = std::next(g_open.begin(), index);
    if (at->box) {
        at->box->done(QMessageBox::Ok); // finished() takes it out
        return true;
    }
    finish(at);
    return true;
}

void closeAll()
{
    while (!g_open.empty())
        close(0);
}

} // namespace MessageBox
