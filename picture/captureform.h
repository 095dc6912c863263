#pragma once

#include "platform/form.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

// The capture window: a live preview of this computer's camera, and one
// picture per timer tick sent to the peer.
class TCaptureForm : public TForm {
    Q_OBJECT

public:
    TCaptureForm();

    QTimer *Timer1;
    QLabel *Label1;
    QLineEdit *Edit1;
};

extern TCaptureForm *CaptureForm;
