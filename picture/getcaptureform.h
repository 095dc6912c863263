#pragma once

#include "platform/form.h"

#include <QLabel>

// Shows the camera pictures the peer sends, each at its natural size.
class TGetCaptureForm : public TForm {
    Q_OBJECT

public:
    TGetCaptureForm();

    QLabel *Image1;
};

extern TGetCaptureForm *GetCaptureForm;
