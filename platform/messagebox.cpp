// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/messagebox.h"

#include "platform/errors.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <list>

namespace MessageBox {
namespace {

struct OpenBox {
    Id id = 0;
    qsizetype recorded = -1; // where a test's record of it is, until taken
    Record record;
    Continuation then;
    QPointer<QMessageBox> box; // none while recorded for a test
};

Answerer g_answerer;
Id g_lastId = 0;
bool g_held = false;
QList<Record> g_recorded;
std::list<OpenBox> g_open;

QMessageBox::Icon toQt(Icon icon)
{
    switch (icon) {
    case Icon::Error: return QMessageBox::Critical;
    case Icon::Information: return QMessageBox::Information;
    case Icon::None: break;
    }
    return QMessageBox::NoIcon;
}

// Takes the box out of the open ones and runs its continuation from the
// event loop, so that nothing that closes a box runs what follows it inside
// itself.
void finish(std::list<OpenBox>::iterator at)
{
    Continuation then = std::move(at->then);
    g_open.erase(at);
    if (then)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [then = std::move(then)] { ErrorDisplay::guard(then); },
                                  Qt::QueuedConnection);
}

} // namespace

Id show(const QString &text, const QString &caption, Icon icon, Continuation then)
{
    const Record record{text, caption, icon};
    const Id id = ++g_lastId;
    if (g_answerer) {
        g_recorded.append(record);
        g_open.push_back({id, g_recorded.size() - 1, record, std::move(then), {}});
        const auto at = std::prev(g_open.end());
        const Answerer answer = g_answerer; // a copy: the answerer may replace itself
        answer(record);
        if (!g_held)
            finish(at);
        return id;
    }
    auto *box = new QMessageBox(toQt(icon), caption, text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // texts come from the peer, files and the user: never markup
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal); // the program's windows stay usable
    g_open.push_back({id, -1, record, std::move(then), box});
    const auto at = std::prev(g_open.end());
    QObject::connect(box, &QDialog::finished, box, [at] { finish(at); });
    box->show();
    box->raise();
    box->activateWindow();
    return id;
}

bool isOpen(Id box)
{
    return std::any_of(g_open.cbegin(), g_open.cend(), [box](const OpenBox &open) { return open.id == box; });
}

bool setText(Id box, const QString &text)
{
    const auto at = std::find_if(g_open.begin(), g_open.end(), [box](const OpenBox &open) { return open.id == box; });
    if (at == g_open.end())
        return false;
    at->record.text = text;
    if (at->box)
        at->box->setText(text);
    if (at->recorded >= 0 && at->recorded < g_recorded.size())
        g_recorded[at->recorded].text = text; // a test reads the box as it stands
    return true;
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
