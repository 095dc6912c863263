#include "peercommands.h"

#include "app/establishform.h"
#include "app/linkmode.h"
#include "app/mainform.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"

#include <QApplication>
#include <QTest>

namespace PeerCommands {
namespace {

QByteArray enc(const QString &text)
{
    return text.toUtf8().toPercentEncoding();
}

QString dec(const QByteArray &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

TForm *formNamed(const QByteArray &name)
{
    const QList<std::pair<const char *, TForm *>> forms{
        {"MainForm", MainForm},       {"EstablishForm", EstablishForm}, {"MessageForm", MessageForm},
        {"SendForm", SendForm},       {"ReceiveForm", ReceiveForm},     {"CaptureForm", CaptureForm},
        {"GetCaptureForm", GetCaptureForm}};
    for (const auto &[n, f] : forms)
        if (name == n)
            return f;
    return nullptr;
}

} // namespace

QByteArray run(const QByteArray &line, QList<MessageBox::Record> &boxes)
{
    const QList<QByteArray> words = line.split(' ');
    const QByteArray &cmd = words.value(0);
    if (cmd == "server") {
        EstablishForm->RadioButton1->click();
        EstablishForm->Edit2->setText(QString::fromLatin1(words.value(1)));
        EstablishForm->Button1->click();
        return "ok";
    }
    if (cmd == "client") {
        EstablishForm->RadioButton2->click();
        EstablishForm->Edit1->setText(QString::fromLatin1(words.value(1)));
        EstablishForm->Edit2->setText(QString::fromLatin1(words.value(2)));
        EstablishForm->Button1->click();
        return "ok";
    }
    if (cmd == "disconnect") {
        EstablishForm->Button2->click();
        return "ok";
    }
    if (cmd == "wait-link") {
        const int mode = words.value(1).toInt();
        const bool ok = QTest::qWaitFor([&] { return int(LinkMode) == mode; }, words.value(2).toInt());
        return ok ? "ok" : "timeout";
    }
    if (cmd == "state") {
        return QByteArray::number(int(LinkMode)) + ' ' + enc(EstablishForm->Edit1->text()) + ' '
            + enc(EstablishForm->Edit3->text());
    }
    if (cmd == "boxes") {
        QByteArray out = "boxes";
        for (const auto &box : std::exchange(boxes, {}))
            out += ' ' + enc(box.caption + u'|' + box.text);
        return out;
    }
    if (cmd == "chat") {
        MessageForm->Show();
        MessageForm->Memo2->setPlainText(dec(words.value(1)));
        MessageForm->Button1->click();
        return "ok";
    }
    if (cmd == "memo1")
        return enc(MessageForm->Memo1->toPlainText());
    if (cmd == "click-main") {
        for (QPushButton *button : MainForm->findChildren<QPushButton *>()) {
            if (button->objectName() == QString::fromLatin1(words.value(1))) {
                button->click();
                return "ok";
            }
        }
        return "no such button";
    }
    if (cmd == "visible") {
        TForm *form = formNamed(words.value(1));
        return form ? QByteArray(form->isVisible() ? "1" : "0") : "no such form";
    }
    if (cmd == "quit") {
        MainForm->Close();
        return "ok";
    }
    return "unknown command";
}

} // namespace PeerCommands
