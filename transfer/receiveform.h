#pragma once

#include "platform/form.h"
#include "platform/statusbar.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

// The receiving end of a file transfer: the offered name, progress, abort.
class TReceiveForm : public TForm {
    Q_OBJECT

public:
    TReceiveForm();

    QLabel *Label1;
    QLineEdit *Edit1;
    TStatusBar *StatusBar1;
    QProgressBar *ProgressBar1;
    QPushButton *Button1;

    void FormShow(QObject *Sender);
};

extern TReceiveForm *ReceiveForm;
