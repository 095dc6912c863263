// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "picture/picturedecoder.h"
#include "picture/picturefigures.h"
#include "platform/form.h"
#include "transfer/nmstrmserv.h"

#include <QLabel>

// Shows the camera pictures the peer sends, each at its natural size.
class TGetCaptureForm : public TForm {
    Q_OBJECT

public:

    TGetCaptureForm();

    QLabel *Image1;
    TNMStrmServ *NMStrmServ1;

    void NMStrmServ1MSG(QObject *Sender, const QByteArray &sFrom, QIODevice *strm);
    void FormClose(QObject *Sender);

    int picturesShown() const { return int(figures.done); }
    // Every picture that arrived has been shown, refused or dropped.
    bool picturesSettled() const { return m_decoder->idle(); }
    // Pictures dropped unshown because a newer one came first.
    qint64 picturesDropped() const { return m_decoder->dropped(); }

    // arrived: stream messages; done: pictures shown; missed: not decodable
    PictureFigures figures;

private:
    void showPicture(const PictureDecoder::Result &result);

    PictureDecoder *m_decoder;
    qint64 m_arrivalCpuNs = 0;
};

extern TGetCaptureForm *GetCaptureForm;
