#include "picture/captureform.h"

TCaptureForm *CaptureForm = nullptr;

TCaptureForm::TCaptureForm()
    : TForm(QStringLiteral("傳送畫面"), {557, 399}, std::nullopt, Sizing::Free)
{
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    Label1 = new QLabel(QStringLiteral("每秒張數"), this);
    Label1->setFont(designFont(QStringLiteral("細明體"), 16));
    Edit1 = new QLineEdit(QStringLiteral("1"), this);
    place(Label1, {424, 336, 64, 16}, 0);
    place(Edit1, {504, 336, 25, 21}, 0);
}
