// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/getcaptureform.h"

#include "link/controlmessage.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "picture/atomicfile.h"
#include "picture/jpeg.h"
#include "platform/errors.h"
#include "platform/netconfig.h"

#include <QFile>
#include <QPixmap>

TGetCaptureForm *GetCaptureForm = nullptr;

namespace {
const QString kPictureFile = QStringLiteral("Temp.jpg");
constexpr qint64 kMaxPictureBytes = qint64(64) << 20;
} // namespace

TGetCaptureForm::TGetCaptureForm()
    : TForm(QStringLiteral("接收畫面"), {113, 132}, std::nullopt, Sizing::Fixed)
{
    Image1 = new QLabel(this);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(Image1, {0, 0, 105, 105});
    NMStrmServ1 = new TNMStrmServ(NetConfig::pictureStreamPort(), this);
    NMStrmServ1->MaxDataSize = kMaxPictureBytes; // far beyond any camera picture
    NMStrmServ1->AcceptFrom = Link::isPeer; // only the linked peer's pictures
    NMStrmServ1->OnMSG = [this](QObject *sender, const QByteArray &from, QIODevice *strm) {
        ErrorDisplay::guard([&] { NMStrmServ1MSG(sender, from, strm); });
    };
    reportListenFailure(NMStrmServ1);
    OnClose = [this] { FormClose(this); };
}

// Nothing here is reported: a picture that can't be stored or read is
// simply not shown, and the one before stays.
void TGetCaptureForm::NMStrmServ1MSG(QObject *, const QByteArray &, QIODevice *strm)
{
    const qint64 started = PictureFigures::threadCpuNs();
    ++figures.arrived;
    strm->seek(0);
    const QByteArray bytes = strm->readAll();
    // Removed first: a rename that replaces a file makes ext4 write the new
    // one to disk at once, which stalls every picture on a busy disk.
    QFile::remove(kPictureFile);
    if (!replaceFile(kPictureFile, bytes))
        return;
    if (bytes.isEmpty()) {
        Image1->setPixmap(QPixmap()); // an empty picture: the background, sizes kept
        return;
    }
    // Shown from the bytes just stored: another copy in the same folder may
    // replace "Temp.jpg" at any moment.
    const QImage picture = decodeJpeg(bytes);
    if (picture.isNull()) {
        ++figures.missed;
        return;
    }
    Image1->setPixmap(QPixmap::fromImage(picture));
    if (picture.size() != Image1->size()) {
        place(Image1, {QPoint(0, 0), picture.size()});
        setClientSize(picture.size());
    }
    ++figures.done;
    figures.addTime(PictureFigures::threadCpuNs() - started);
}

void TGetCaptureForm::FormClose(QObject *)
{
    if (LinkMode == lmClient || LinkMode == lmServer)
        SendToPeer(ControlMessage::word(ControlMessage::Command::StopCamera));
}
