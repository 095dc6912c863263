// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/getcaptureform.h"

#include "link/controlmessage.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "platform/errors.h"
#include "desktop/netconfig.h"
#include "desktop/scratchfolder.h"

#include <QPixmap>

#include <utility>

TGetCaptureForm *GetCaptureForm = nullptr;

namespace {
const QString kPictureFile = QStringLiteral("Temp.jpg");
constexpr qint64 kMaxPictureBytes = qint64(64) << 20;
} // namespace

TGetCaptureForm::TGetCaptureForm()
    : TForm(tr("接收畫面"), {113, 132}, std::nullopt, Sizing::Fixed)
{
    Image1 = new QLabel(this);
    Image1->setAccessibleName(tr("畫面"));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(Image1, {0, 0, 105, 105});
    NMStrmServ1 = new TNMStrmServ(NetConfig::pictureStreamPort(), this);
    NMStrmServ1->MaxDataSize = kMaxPictureBytes; // far beyond any camera picture
    NMStrmServ1->AcceptFrom = Link::isPeer; // only the linked peer's pictures
    NMStrmServ1->OnMSG = [this](QObject *sender, const QByteArray &from, QIODevice *strm) {
        ErrorDisplay::guard([&] { NMStrmServ1MSG(sender, from, strm); });
    };
    reportListenFailure(NMStrmServ1);
    m_decoder = new PictureDecoder(this);
    connect(m_decoder, &PictureDecoder::finished, this, &TGetCaptureForm::showPicture);
    OnClose = [this] { FormClose(this); };
}

// Nothing here is reported: a picture that can't be stored or read is
// simply not shown, and the one before stays. Storing and decoding are the
// decoder's, off this thread; here the picture is only taken and shown. A
// picture larger than the screen is shown scaled down to fit it.
void TGetCaptureForm::NMStrmServ1MSG(QObject *, const QByteArray &, QIODevice *strm)
{
    const qint64 started = PictureFigures::threadCpuNs();
    ++figures.arrived;
    strm->seek(0);
    m_decoder->submit(strm->readAll(), ScratchFolder::filePath(kPictureFile), roomOnScreen());
    m_arrivalCpuNs += PictureFigures::threadCpuNs() - started;
}

void TGetCaptureForm::showPicture(const PictureDecoder::Result &result)
{
    const qint64 started = PictureFigures::threadCpuNs();
    if (!result.stored)
        return;
    if (result.empty) {
        Image1->setPixmap(QPixmap()); // an empty picture: the background, sizes kept
        return;
    }
    if (result.image.isNull()) {
        ++figures.missed;
        return;
    }
    Image1->setPixmap(QPixmap::fromImage(result.image));
    if (result.image.size() != Image1->size()) {
        place(Image1, {QPoint(0, 0), result.image.size()});
        setClientSize(result.image.size());
        keepOnScreen();
    }
    ++figures.done;
    // The arrivals of pictures that were dropped are counted with this one.
    figures.addTime(std::exchange(m_arrivalCpuNs, 0) + result.cpuNs + PictureFigures::threadCpuNs() - started);
}

void TGetCaptureForm::FormClose(QObject *)
{
    if (LinkMode == lmClient || LinkMode == lmServer)
        SendToPeer(ControlMessage::word(ControlMessage::Command::StopCamera));
}
