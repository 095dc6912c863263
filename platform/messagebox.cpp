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
#include <vector>

namespace MessageBox {
namespace {

// What makes two boxes the same cause.
struct Key {
    QString text;
    QString caption;
    Icon icon = Icon::None;
    friend bool operator==(const Key &, const Key &) = default;
};

size_t qHash(const Key &key, size_t seed = 0)
{
    return qHashMulti(seed, key.text, key.caption, int(key.icon));
}

struct OpenBox {
    Id id = 0;
    qsizetype recorded = -1; // where a test's record of it is, until taken
    qsizetype detailed = -1; // and its record with details
    Record record;           // as it reads, count included
    QString text;            // as given: later shows are compared with it
    int count = 1;
    std::vector<Continuation> then;
    QPointer<QMessageBox> box; // none while recorded for a test
};
using Iterator = std::list<OpenBox>::iterator;

Answerer g_answerer;
Id g_lastId = 0;
bool g_held = false;
QList<Record> g_recorded;
QList<Record> g_detailed;
std::list<OpenBox> g_open;
QHash<Key, Iterator> g_byKey;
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

Key keyOf(const OpenBox &open)
{
    return {open.text, open.record.caption, open.record.icon};
}

void forgetKey(Iterator at)
{
    const auto found = g_byKey.constFind(keyOf(*at));
    if (found != g_byKey.cend() && *found == at)
        g_byKey.erase(found);
}

void refreshStale()
{
    for (const Id id : std::exchange(g_stale, {})) {
        const auto found = g_byId.constFind(id);
        if (found != g_byId.cend() && (*found)->box) {
            (*found)->box->setText((*found)->record.text);
            (*found)->box->setInformativeText((*found)->record.details);
            if (g_toFront.contains(id)) {
                (*found)->box->raise();
                (*found)->box->activateWindow();
            }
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
    std::vector<Continuation> then = std::move(at->then);
    forgetKey(at);
    g_byId.remove(at->id);
    g_stale.remove(at->id);
    g_open.erase(at);
    if (!then.empty())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [then = std::move(then)] {
                for (const Continuation &each : then)
                    ErrorDisplay::guard(each);
            },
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

Id show(const QString &text, const QString &caption, Icon icon, Continuation then, const QString &details)
{
    const Key key{text, caption, icon};
    if (const auto found = g_byKey.constFind(key); found != g_byKey.cend()) {
        const Iterator at = *found;
        if (at->count < std::numeric_limits<int>::max())
            ++at->count;
        if (then)
            at->then.push_back(std::move(then));
        if (!details.isEmpty())
            at->record.details = details;
        retext(at);
        if (at->box)
            g_toFront.insert(at->id);
        return at->id;
    }

    const Record record{text, caption, icon, details};
    const Id id = ++g_lastId;
    OpenBox open{id, -1, -1, record, text, 1, {}, {}};
    if (then)
        open.then.push_back(std::move(then));
    if (g_answerer) {
        g_recorded.append(record);
        open.recorded = g_recorded.size() - 1;
        if (!details.isEmpty()) {
            g_detailed.append(record);
            open.detailed = g_detailed.size() - 1;
        }
        g_open.push_back(std::move(open));
        const auto at = std::prev(g_open.end());
        g_byKey.insert(key, at);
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
    g_byKey.insert(key, at);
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
    forgetKey(at);
    at->text = text;
    g_byKey.insert(keyOf(*at), at); // the newest box of a text counts what follows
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
