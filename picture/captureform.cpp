// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/captureform.h"

#include "link/appoptions.h"
#include "link/controlmessage.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "picture/atomicfile.h"
#include "picture/bitmapfile.h"
#include "picture/fitsize.h"
#include "picture/jpeg.h"
#include "picture/rate.h"
#include "platform/errors.h"
#include "platform/messagebox.h"
#include "platform/netconfig.h"

#include <QBuffer>
#include <QFile>
#include <QKeyEvent>

TCaptureForm *CaptureForm = nullptr;
QPointer<CameraView> CaptureWindow;

namespace {
const QString kFrameFile = QStringLiteral("Temp.bmp");
const QString kPictureFile = QStringLiteral("Temp.jpg");
constexpr int kEnterKey = 13;
} // namespace

// Both working files are removed before they are written again: when a
// rename replaces a file, ext4 writes the new one out to disk at once, and
// at many pictures a second that stalls every tick on a busy disk. A file
// that is gone first stays in memory until the next one takes its place.

TCaptureForm::TCaptureForm()
    : TForm(QStringLiteral("傳送畫面"), {557, 399}, std::nullopt, Sizing::Free)
{
    NMStrm1 = new TNMStrm(this);
    NMStrm2 = new TNMStrm(this);
    startSender(NMStrm1);
    startSender(NMStrm2);
    Timer1 = new TTimer(this);
    Timer1->setEnabled(false);
    Timer1->setInterval(1000);
    Label1 = new QLabel(QStringLiteral("每秒張數"), this);
    Label1->setFont(designFont(QStringLiteral("細明體"), 16));
    Edit1 = new QLineEdit(QStringLiteral("1"), this);
    place(Label1, {424, 336, 64, 16}, 0);
    place(Edit1, {504, 336, 25, 21}, 0);
    setFocusProxy(Edit1);

    Timer1->OnTimer = [this] { Timer1Timer(Timer1); };
    Edit1->installEventFilter(this);
    OnShow = [this] { FormShow(this); };
    OnClose = [this] { FormClose(this); };
}

TCaptureForm::~TCaptureForm()
{
    if (m_camera)
        m_camera->release();
}

void TCaptureForm::startSender(TNMStrm *sender)
{
    sender->Port = NetConfig::pictureStreamPort();
    // Pictures are not reported as lost; the next tick tries again.
    sender->OnEnd = [this](QObject *, const StreamOutcome &outcome) {
        if (outcome.ok())
            ++figures.done;
    };
}

bool TCaptureForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            ErrorDisplay::guard([this] { Edit1KeyDown(Edit1, kEnterKey); });
    }
    return TForm::eventFilter(watched, event);
}

void TCaptureForm::FormShow(QObject *)
{
    // Every show starts with a new video child and a camera of its own, as
    // the command line names it; the ones before are no longer used.
    if (CaptureWindow)
        CaptureWindow->deleteLater();
    m_camera = makeCameraSource(AppOptions::current().camera);
    connect(m_camera.get(), &CameraSource::lost, this, &TCaptureForm::cameraLost);
    CaptureWindow = new CameraView(m_camera.get(), this);
    CaptureWindow->setGeometry(0, 0, 0, 0);
    CaptureWindow->show();

    if (!CaptureWindow || !m_camera->connectDriver()) {
        MessageBox::error(m_camera->trouble() == CameraSource::Trouble::Busy ? QStringLiteral("攝影機正被其他程式使用！")
                                                                             : QStringLiteral("此電腦並未安裝CCD！"));
        return;
    }
    QSize frame;
    if (CaptureWindow)
        frame = m_camera->frameSize();
    // A frame too large for the screen is shown scaled down; the pictures
    // sent keep the camera's size.
    const QSize shown = fittedSize(frame, previewRoom());
    if (CaptureWindow) {
        CaptureWindow->setGeometry(0, 0, shown.width(), shown.height());
        CaptureWindow->raise();
    }
    setClientSize({width(), shown.height() + kStripHeight});
    setClientSize({shown.width(), height()});
    const int h = height(), w = width();
    place(Label1, {w - 100, h - 20, Label1->width(), Label1->height()}, 0);
    place(Edit1, {w - 30, h - 20, Edit1->width(), Edit1->height()}, 0);
    keepOnScreen();

    if (LinkMode == lmClient || LinkMode == lmServer) {
        if (SendToPeer(ControlMessage::word(ControlMessage::Command::CameraStarted)))
            Timer1->setEnabled(true);
    }
}

QSize TCaptureForm::previewRoom() const
{
    return (roomOnScreen() - QSize(0, kStripHeight)).expandedTo(QSize(1, 1));
}

// The camera went away while in use: no picture goes out as if it were
// live, and the user hears of it once. The window stays, without camera, as
// when none was found; the next show looks for it again.
void TCaptureForm::cameraLost()
{
    if (sender() != m_camera.get())
        return;
    Timer1->setEnabled(false);
    if (!isVisible()) // closed since: the camera was let go of anyway
        return;
    MessageBox::error(QStringLiteral("攝影機已中斷連線！"));
}

void TCaptureForm::Timer1Timer(QObject *)
{
    // A tick starts its picture's send and returns; the send goes on from
    // the event loop. While both senders still wait (a lost segment, a slow
    // answer) the tick's picture is dropped, and those on their way are
    // left alone.
    TNMStrm *const sender = !NMStrm1->busy() ? NMStrm1 : !NMStrm2->busy() ? NMStrm2 : nullptr;
    if (!sender) {
        ++figures.missed;
        return;
    }
    const qint64 started = PictureFigures::threadCpuNs();

    // The frame just grabbed is encoded as the camera gave it, the same
    // pixels "Temp.bmp" now holds: a copy sharing this folder may already
    // have put its own frame there. Without a fresh grab the file is all
    // there is, and the frame it holds is sent again.
    QImage frame;
    if (CaptureWindow && m_camera) {
        if (!m_camera->currentFrame().isNull())
            QFile::remove(kFrameFile); // a camera with a frame writes it anew
        if (m_camera->grabToFile(kFrameFile))
            frame = m_camera->currentFrame();
        // A camera that is gone has no frame to send again, and one that has
        // just started has none yet: the file may hold a frame of another
        // time, which would reach the peer as if it were live.
        if (m_camera->trouble() == CameraSource::Trouble::Lost) {
            Timer1->setEnabled(false);
            return;
        }
        if (m_camera->isConnected() && m_camera->currentFrame().isNull())
            return;
    }
    if (frame.isNull())
        frame = readBitmapFile(kFrameFile);
    const QByteArray picture = encodeJpeg(frame);
    QFile::remove(kPictureFile);
    if (picture.isEmpty() || !replaceFile(kPictureFile, picture))
        throw TamsiError(QStringLiteral("Cannot create file %1").arg(kPictureFile));

    // The bytes just written, not the file read back: "Temp.jpg" is also
    // where pictures that arrive are stored, and the next tick writes it anew.
    QBuffer &stream = sender == NMStrm1 ? m_picture1 : m_picture2;
    stream.close();
    stream.setData(picture);
    stream.open(QIODevice::ReadOnly);
    sender->Host = Link::peerAddress();
    sender->Start(&stream); // a failure is told to OnEnd
    figures.addTime(PictureFigures::threadCpuNs() - started);
}

void TCaptureForm::Edit1KeyDown(QObject *, int Key)
{
    if (Key != kEnterKey)
        return;
    Timer1->setInterval(timerIntervalForRate(Edit1->text()));
}

// The pictures on their way are given up: a receiver that stopped answering
// would otherwise hold the ticks of this and the next show.
void TCaptureForm::FormClose(QObject *)
{
    Timer1->setEnabled(false);
    NMStrm1->CancelTransfer();
    NMStrm2->CancelTransfer();
    if (CaptureWindow && m_camera)
        m_camera->release();
}
