#pragma once

#include "platform/form.h"
#include "platform/statusbar.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

// The file-sending window: pick a file, send it to the peer, abort.
class TSendForm : public TForm {
    Q_OBJECT

public:
    TSendForm();

    TStatusBar *StatusBar1;
    QLineEdit *Edit1;
    QLabel *Label1;
    QPushButton *Button1;
    QPushButton *Button2;
    QPushButton *Button3;
    QProgressBar *ProgressBar1;
    bool FileChosen = false;
};

extern TSendForm *SendForm;
