#include "transfer/receiveform.h"

#include "app/linkmode.h"
#include "platform/cp950.h"

TReceiveForm *ReceiveForm = nullptr;

TReceiveForm::TReceiveForm()
    : TForm(QStringLiteral("接收檔案"), {289, 173}, QPoint(200, 387), Sizing::Fixed)
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    Label1 = new QLabel(QStringLiteral("檔 名"), this);
    Label1->setFont(ming);
    Label1->setAlignment(Qt::AlignCenter);
    Edit1 = new QLineEdit(this);
    StatusBar1 = new TStatusBar(this);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    Button1 = new QPushButton(QStringLiteral("中止傳輸"), this);
    Button1->setFont(ming);

    place(Label1, {16, 17, 36, 16});
    place(Edit1, {64, 16, 201, 21});
    place(ProgressBar1, {16, 48, 249, 18});
    place(Button1, {104, 80, 75, 25});
    place(StatusBar1, {0, 127, 281, 19}, akLeft | akRight | akBottom);

    setTabOrder(Edit1, Button1);
    OnShow = [this] { FormShow(this); };
}

void TReceiveForm::FormShow(QObject *)
{
    Edit1->setText(cp950::toUnicode(ReceiveFileName));
}
