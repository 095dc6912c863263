// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/captureform.h"

#include "link/appoptions.h"
#include "link/controlmessage.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "picture/fitsize.h"
#include "picture/rate.h"
#include "platform/errors.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"

#include <QBuffer>
#include <QKeyEvent>

TCaptureForm *CaptureForm = nullptr;
QPointer<CameraView> CaptureWindow;

namespace {
constexpr int kEnterKey = 13;
} // namespace

TCaptureForm::TCaptureForm()
    : TForm(tr("傳送畫面"), {557, 399}, std::nullopt, Sizing::Free)
{
    NMStrm1 = new TNMStrm(this);
    NMStrm2 = new TNMStrm(this);
    startSender(NMStrm1);
    startSender(NMStrm2);
    Timer1 = new TTimer(this);
    Timer1->setEnabled(false);
    Timer1->setInterval(1000);
    Label1 = new QLabel(tr("每秒張數"), this);
    Label1->setFont(designFont(QStringLiteral("細明體"), 16));
    Edit1 = new QLineEdit(QStringLiteral("1"), this);
    Label1->setBuddy(Edit1);
    place(Label1, {424, 336, 64, 16}, 0);
    place(Edit1, {504, 336, 25, 21}, 0);
    fitTexts();
    setFocusProxy(Edit1);

    Timer1->OnTimer = [this] { Timer1Timer(Timer1); };
    Edit1->installEventFilter(this);
    OnShow = [this] { FormShow(this); };
    OnClose = [this] { FormClose(this); };
}

// The camera's thread lets the device go and ends on its own.
TCaptureForm::~TCaptureForm() = default;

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

// Opening a camera can take seconds: the window shows at once, and the
// steps that need the frame size follow when the camera's thread has it
// streaming (cameraOpened), or tell why not (cameraFailed).
void TCaptureForm::FormShow(QObject *)
{
    const QString source = AppOptions::current().camera;
    if (!m_camera || m_cameraSource != source) {
        m_camera = std::make_unique<CameraCapture>(source);
        m_cameraSource = source;
        connect(m_camera.get(), &CameraCapture::opened, this, &TCaptureForm::cameraOpened);
        connect(m_camera.get(), &CameraCapture::openFailed, this, &TCaptureForm::cameraFailed);
        connect(m_camera.get(), &CameraCapture::lost, this, &TCaptureForm::cameraLost);
        connect(m_camera.get(), &CameraCapture::previewReady, this, &TCaptureForm::showPreview);
        connect(m_camera.get(), &CameraCapture::pictureDone, this,
                [this](const CameraCapture::Picture &picture) { ErrorDisplay::guard([&] { pictureMade(picture); }); });
    }
    // One video child for the whole run: each show empties it until the
    // camera streams, so a peer that opens and closes the window many times
    // a second makes no widget each time.
    if (!CaptureWindow) {
        CaptureWindow = new CameraView(this);
        CaptureWindow->setAccessibleName(tr("攝影機畫面"));
    }
    CaptureWindow->showFrame(QImage());
    CaptureWindow->setGeometry(0, 0, 0, 0);
    CaptureWindow->show();
    m_picturesComing = 0;
    m_camera->setPreviewSize({});
    m_camera->open();
}

void TCaptureForm::cameraOpened(QSize frame)
{
    if (!CaptureWindow)
        return;
    // A frame too large for the screen is shown scaled down; the pictures
    // sent keep the camera's size.
    const QSize shown = fittedSize(frame, previewRoom());
    m_camera->setPreviewSize(shown);
    CaptureWindow->setGeometry(0, 0, shown.width(), shown.height());
    CaptureWindow->raise();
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

void TCaptureForm::cameraFailed(CameraSource::Trouble trouble)
{
    switch (trouble) {
    case CameraSource::Trouble::Busy:
        MessageBox::error("camera-busy", tr("攝影機正被其他程式使用！"));
        break;
    case CameraSource::Trouble::Denied:
        MessageBox::error("camera-denied", tr("沒有存取攝影機的權限"));
        break;
    default:
        MessageBox::error("camera-missing", tr("此電腦並未安裝CCD！"));
        break;
    }
}

QSize TCaptureForm::previewRoom() const
{
    return (roomOnScreen() - QSize(0, kStripHeight)).expandedTo(QSize(1, 1));
}

// The camera went away while in use (pulled out, or it sends nothing any
// more), or its open never answered: no picture goes out as if it were
// live, and the user hears of it once. The window stays, without camera, as
// when none was found; the next show looks for it again.
void TCaptureForm::cameraLost()
{
    Timer1->setEnabled(false);
    if (CaptureWindow)
        CaptureWindow->showFrame(QImage());
    MessageBox::error("camera-lost", tr("攝影機已中斷連線！"));
}

void TCaptureForm::showPreview()
{
    const QImage frame = m_camera->takePreview();
    if (CaptureWindow && !frame.isNull())
        CaptureWindow->showFrame(frame);
}

void TCaptureForm::Timer1Timer(QObject *)
{
    // A tick asks the camera's thread for its picture and returns; the
    // picture's send goes on from the event loop. While both senders still
    // wait (a lost segment, a slow answer), or pictures of earlier ticks
    // still wait for frames (the camera is slower than the ticks), the
    // tick's picture is dropped, and those on their way are left alone.
    if ((NMStrm1->busy() && NMStrm2->busy()) || !m_camera || !m_camera->requestPicture()) {
        ++figures.missed;
        return;
    }
    ++m_picturesComing;
}

void TCaptureForm::pictureMade(const CameraCapture::Picture &picture)
{
    if (m_picturesComing == 0)
        return;
    --m_picturesComing;
    const qint64 started = PictureFigures::threadCpuNs();
    if (!picture.error.isEmpty())
        throw TamsiError(picture.error);
    // Nothing to send (no frame yet, the camera gone), or the timer switched
    // off meanwhile (the link lost).
    if (picture.jpeg.isEmpty() || !Timer1->Enabled())
        return;
    TNMStrm *const sender = !NMStrm1->busy() ? NMStrm1 : !NMStrm2->busy() ? NMStrm2 : nullptr;
    if (!sender) {
        ++figures.missed;
        return;
    }
    // The bytes just written, not the file read back: "Temp.jpg" is also
    // where pictures that arrive are stored, and the next tick writes it anew.
    QBuffer &stream = sender == NMStrm1 ? m_picture1 : m_picture2;
    stream.close();
    stream.setData(picture.jpeg);
    stream.open(QIODevice::ReadOnly);
    sender->Host = Link::peerAddress();
    sender->Start(&stream); // a failure is told to OnEnd
    figures.addTime(picture.cpuNs + PictureFigures::threadCpuNs() - started);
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
    m_picturesComing = 0;
    if (m_camera)
        m_camera->close(); // given up at once if it is still opening
}
