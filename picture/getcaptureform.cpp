#include "picture/getcaptureform.h"

TGetCaptureForm *GetCaptureForm = nullptr;

TGetCaptureForm::TGetCaptureForm()
    : TForm(QStringLiteral("接收畫面"), {113, 132}, std::nullopt, Sizing::Fixed)
{
    Image1 = new QLabel(this);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(Image1, {0, 0, 105, 105});
}
