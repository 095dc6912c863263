#include "transfer/sendform.h"

TSendForm *SendForm = nullptr;

TSendForm::TSendForm()
    : TForm(QStringLiteral("傳送檔案"), {289, 173}, QPoint(498, 380), Sizing::Fixed)
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    StatusBar1 = new TStatusBar(this);
    Edit1 = new QLineEdit(this);
    Label1 = new QLabel(QStringLiteral("檔 名"), this);
    Label1->setFont(ming);
    Label1->setAlignment(Qt::AlignCenter);
    Button1 = new QPushButton(QStringLiteral("選取檔案"), this);
    Button2 = new QPushButton(QStringLiteral("傳送檔案"), this);
    Button3 = new QPushButton(QStringLiteral("中止傳輸"), this);
    for (QPushButton *button : {Button1, Button2, Button3})
        button->setFont(ming);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    place(Label1, {16, 17, 36, 16});
    place(Edit1, {64, 16, 201, 21});
    place(ProgressBar1, {16, 48, 249, 17});
    place(Button1, {16, 80, 75, 25});
    place(Button2, {104, 80, 75, 25});
    place(Button3, {192, 80, 75, 25});
    place(StatusBar1, {0, 127, 281, 19}, akLeft | akRight | akBottom);

    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);
}
