// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/messagebox.h"

#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>

namespace MessageBox {
namespace {

Answerer g_answerer;
QList<Record> g_recorded;
int g_open = 0;

QMessageBox::Icon toQt(Icon icon)
{
    switch (icon) {
    case Icon::Error: return QMessageBox::Critical;
    case Icon::Information: return QMessageBox::Information;
    case Icon::None: break;
    }
    return QMessageBox::NoIcon;
}

struct OpenBox {
    OpenBox() { ++g_open; }
    ~OpenBox() { --g_open; }
};

} // namespace

void show(const QString &text, const QString &caption, Icon icon)
{
    const OpenBox open;
    if (g_answerer) {
        const Record record{text, caption, icon};
        g_recorded.append(record);
        // A copy: the answerer may replace itself.
        const Answerer answer = g_answerer;
        answer(record);
        return;
    }
    QPointer<QMessageBox> box = new QMessageBox(toQt(icon), caption, text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // texts come from the peer, files and the user: never markup
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal); // the program's windows stay usable
    QEventLoop loop;
    QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
    box->show();
    box->raise();
    box->activateWindow();
    loop.exec();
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
    return std::exchange(g_recorded, {});
}

int openCount()
{
    return g_open;
}

} // namespace MessageBox
