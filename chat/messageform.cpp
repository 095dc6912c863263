// SPDX-License-Identifier: GPL-3.0-or-later
#include "chat/messageform.h"

#include "link/link.h"
#include "link/linkmode.h"
#include "platform/errors.h"

TMessageForm *MessageForm = nullptr;

namespace {

QPlainTextEdit *memo(QWidget *parent)
{
    auto *m = new QPlainTextEdit(parent);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m->setTabChangesFocus(true);
    return m;
}

} // namespace

TMessageForm::TMessageForm()
    : TForm(QStringLiteral("傳送訊息"), {337, 378}, QPoint(279, 120), Sizing::Minimum)
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    Label1 = new QLabel(QStringLiteral("接收"), this);
    Label1->setFont(ming);
    Memo1 = memo(this);
    Label2 = new QLabel(QStringLiteral("傳送"), this);
    Label2->setFont(ming);
    Memo2 = memo(this);
    Button1 = new QPushButton(QStringLiteral("送出"), this);
    Button1->setAutoDefault(false);

    place(Label1, {8, 8, 32, 16});
    place(Memo1, {8, 32, 313, 129}, akLeft | akTop | akRight | akBottom);
    place(Label2, {8, 168, 32, 16}, akLeft | akBottom);
    place(Memo2, {8, 192, 313, 121}, akLeft | akRight | akBottom);
    place(Button1, {280, 320, 41, 25}, akBottom);

    Label1->setBuddy(Memo1);
    Label2->setBuddy(Memo2);

    setTabOrder(Memo2, Button1);
    setTabOrder(Button1, Memo1);
    // The tab order is a ring; the window opens on its first stop, the input.
    Memo2->setFocus();

    bindClick(Button1, [this] { Button1Click(Button1); });
    FormCreate(this);
}

void TMessageForm::FormCreate(QObject *)
{
    Memo1->clear();
    Memo2->clear();
}

QString TMessageForm::memoText(const QPlainTextEdit *m)
{
    QString text = m->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

void TMessageForm::Button1Click(QObject *)
{
    if (LinkMode == lmClient || LinkMode == lmServer) {
        const QString text = memoText(Memo2);
        SendToPeer(text);
        appendEntry(QStringLiteral("<傳送>"), text);
    }
    Memo2->clear();
    Memo2->setFocus();
}

void TMessageForm::appendReceived(const QString &text)
{
    appendEntry(QStringLiteral("<接收>"), text);
}

void TMessageForm::appendEntry(const QString &marker, const QString &text)
{
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Memo1->appendPlainText(marker);
    Memo1->appendPlainText(lines);
}
