// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/mainform.h"

#include "link/controlmessage.h"
#include "app/establishform.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "platform/cp950.h"
#include "desktop/desktopnotice.h"
#include "platform/errors.h"
#include "desktop/launcherentry.h"
#include "desktop/localaddress.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"

#include <QApplication>
#include <QPointer>

TMainForm *MainForm = nullptr;

namespace {
QString notLinked() { return TMainForm::tr("目前並未連線！"); }
QString linkLost() { return TMainForm::tr("連線中斷！"); }
QString cannotConnect() { return TMainForm::tr("無法連線！"); }
// A peer's abort text in this user's language when it is one of the known
// ones; any other is shown as it came.
QString abortShown(ControlMessage::Aborted by, const QString &text)
{
    switch (by) {
    case ControlMessage::Aborted::ByReceiver: return TMainForm::tr("接收端中止檔案傳輸！");
    case ControlMessage::Aborted::BySender: return TMainForm::tr("傳送端中止檔案傳輸！");
    case ControlMessage::Aborted::Unknown: break;
    }
    return text;
}
} // namespace

TMainForm::TMainForm()
    : TForm(QStringLiteral("Tamsi"), {118, 188}, QPoint(668, 187), Sizing::Fixed)
{
    endsProgram = true;
    Establish = addButton(QStringLiteral("Establish"), 0, tr("建 立 連 線"), akLeft | akTop | akRight);
    Message = addButton(QStringLiteral("Message"), 32, tr("傳 送 訊 息"), akLeft | akTop | akRight);
    File = addButton(QStringLiteral("File"), 64, tr("傳 送 檔 案"), akLeft | akTop | akRight);
    ClientSocket1 = new TClientSocket(this);
    ServerSocket1 = new TServerSocket(this);
    ServerSocket1->OnePeer = true; // a third computer must not take over the link
    Link::setControlSockets(ClientSocket1, ServerSocket1);
    Capture = addButton(QStringLiteral("Capture"), 96, tr("傳 送 畫 面"), akLeft | akTop);
    GetCapture = addButton(QStringLiteral("GetCapture"), 128, tr("取得遠端畫面"), akLeft | akTop);

    bindClick(Establish, [this] { EstablishClick(Establish); });
    bindClick(Message, [this] { MessageClick(Message); });
    bindClick(File, [this] { FileClick(File); });
    bindClick(Capture, [this] { CaptureClick(Capture); });
    bindClick(GetCapture, [this] { GetCaptureClick(GetCapture); });

    ServerSocket1->OnListen = [this](TServerSocket *s, TCustomWinSocket *c) { ServerSocket1Listen(s, c); };
    ServerSocket1->OnAccept = [this](TServerSocket *s, TCustomWinSocket *c) { ServerSocket1Accept(s, c); };
    ServerSocket1->OnClientDisconnect = [this](TServerSocket *s, TCustomWinSocket *c) { ServerSocket1ClientDisconnect(s, c); };
    ServerSocket1->OnClientRead = [this](TServerSocket *s, TCustomWinSocket *c) { ServerSocket1ClientRead(s, c); };
    ClientSocket1->OnConnect = [this](TClientSocket *s, TCustomWinSocket *c) { ClientSocket1Connect(s, c); };
    ClientSocket1->OnDisconnect = [this](TClientSocket *s, TCustomWinSocket *c) { ClientSocket1Disconnect(s, c); };
    ClientSocket1->OnRead = [this](TClientSocket *s, TCustomWinSocket *c) { ClientSocket1Read(s, c); };
    ClientSocket1->OnError = [this](TClientSocket *s, TCustomWinSocket *c, TErrorEvent e, int &code) {
        ClientSocket1Error(s, c, e, code);
    };
    m_serverReader.setOnFull([this](bool full) {
        if (m_serverSource)
            m_serverSource->holdReads(full);
    });
    m_clientReader.setOnFull([this](bool full) {
        if (m_clientSource)
            m_clientSource->holdReads(full);
    });
    for (ControlMessage::Reader *reader : {&m_serverReader, &m_clientReader})
        reader->setOnSliceEnd([] {
            if (ReceiveForm)
                ReceiveForm->settleProgress();
        });
    fitTexts();
    FormCreate(this);
}

QPushButton *TMainForm::addButton(const QString &name, int top, const QString &caption, int anchors)
{
    auto *button = new QPushButton(caption, this);
    button->setObjectName(name);
    button->setFont(designFont(QStringLiteral("新細明體"), 16));
    place(button, {0, top, 110, 33}, anchors);
    return button;
}

void TMainForm::FormCreate(QObject *) {}

void TMainForm::EstablishClick(QObject *)
{
    // A box about the address comes before the window.
    ShowLocalAddress([] {
        if (EstablishForm)
            EstablishForm->Show();
    });
}

// The windows that need a link are refused without one.
static void showIfLinked(TForm *form)
{
    if (LinkMode == lmNone)
        MessageBox::error("not-linked", notLinked());
    else
        form->Show();
}

void TMainForm::MessageClick(QObject *)
{
    showIfLinked(MessageForm);
}

void TMainForm::FileClick(QObject *)
{
    showIfLinked(SendForm);
}

void TMainForm::CaptureClick(QObject *)
{
    showIfLinked(CaptureForm);
}

void TMainForm::GetCaptureClick(QObject *)
{
    if (LinkMode == lmNone)
        MessageBox::error("not-linked", notLinked());
    else
        SendToPeer(ControlMessage::word(ControlMessage::Command::WatchCamera));
}

// ---- connection events ----

void TMainForm::ServerSocket1Listen(QObject *, TCustomWinSocket *)
{
    EstablishForm->Edit1->setText(ConnectionText::kServerMode);
    EstablishForm->Edit3->setText(ConnectionText::waiting());
}

void TMainForm::ServerSocket1Accept(QObject *, TCustomWinSocket *Socket)
{
    EstablishForm->Edit1->setText(Socket->RemoteAddress());
    EstablishForm->Edit3->setText(ConnectionText::connected());
    LinkMode = lmServer;
}

// The box tells of the end; the link's state follows the connection at
// once, whenever the box is closed.
void TMainForm::ServerSocket1ClientDisconnect(QObject *, TCustomWinSocket *)
{
    m_serverReader.flush(); // the peer's last words come before the news of its leaving
    CaptureForm->Timer1->setEnabled(false);
    MessageBox::error("link-lost", linkLost());
    EstablishForm->Edit3->setText(ConnectionText::waiting());
    LinkMode = lmNone;
    SendForm->linkEnded();
    LauncherEntry::ended(LauncherEntry::Side::Receive); // its progress came over the link
}

void TMainForm::ClientSocket1Connect(QObject *, TCustomWinSocket *)
{
    EstablishForm->Edit3->setText(ConnectionText::connected());
    LinkMode = lmClient;
}

void TMainForm::ClientSocket1Disconnect(QObject *, TCustomWinSocket *)
{
    m_clientReader.flush(); // the peer's last words come before the news of its leaving
    CaptureForm->Timer1->setEnabled(false);
    MessageBox::error("link-lost", linkLost());
    EstablishForm->Button2->click();
}

void TMainForm::ClientSocket1Error(QObject *, TCustomWinSocket *, TErrorEvent, int &ErrorCode)
{
    MessageBox::error("cannot-connect", cannotConnect());
    EstablishForm->Button2->click();
    ErrorCode = 0;
}

// The address to tell the other side: the bound one, or the one the peer
// can reach (the default route's interface, never a bridge or a tunnel);
// the tooltip lists them all, for the case where the choice is wrong.
void TMainForm::ShowLocalAddress(MessageBox::Continuation then)
{
    const QList<LocalAddress::Interface> interfaces = LocalAddress::interfaces();
    QHostAddress chosen = NetConfig::bindAddress();
    if (chosen.isNull())
        chosen = LocalAddress::choose(interfaces, LocalAddress::defaultRoutes());
    QString address = chosen.toString();
    if (chosen.isNull()) {
        address = QStringLiteral("127.0.0.1");
        MessageBox::error("no-network", tr("目前並未連接網路！"), std::exchange(then, {}));
    }
    EstablishForm->Edit4->setText(address);
    EstablishForm->Edit4->setToolTip(LocalAddress::listing(interfaces));
    if (then)
        then();
}

// ---- control messages ----

void TMainForm::ServerSocket1ClientRead(QObject *, TCustomWinSocket *Socket)
{
    m_serverSource = Socket;
    m_serverReader.take(Socket->ReceiveText());
}

void TMainForm::ClientSocket1Read(QObject *, TCustomWinSocket *Socket)
{
    m_clientSource = Socket;
    m_clientReader.take(Socket->ReceiveText());
}

// A window opened by the peer while the user works in another program: the
// window manager keeps it from coming to the front, so the taskbar flags it.
// Only an X11 window manager takes that flag from Qt 6.4 (on Wayland it
// does nothing before Qt 6.5): elsewhere the task bar's entry asks for the
// user instead. Tells whether the user was away.
static bool showDrawingAttention(TForm *form)
{
    const bool away = !QApplication::activeWindow();
    form->Show();
    if (away) {
        QApplication::alert(form);
        if (QGuiApplication::platformName() != u"xcb")
            LauncherEntry::requestAttention();
    }
    return away;
}

void TMainForm::dispatch(const ControlMessage::Message &message, Role role)
{
    using ControlMessage::Command;
    if (message.command != Command::Progress)
        ReceiveForm->settleProgress(); // what came before it is shown first
    switch (message.command) {
    case Command::Offer:
        ReceiveFileName = ControlMessage::bareFileName(message.payload);
        ReceiveForm->offered(!QApplication::activeWindow());
        showDrawingAttention(ReceiveForm);
        break;
    case Command::Progress:
        ReceiveForm->showProgress(ControlMessage::parseProgress(message.payload));
        break;
    case Command::Abort: {
        using ControlMessage::Aborted;
        const QString text = cp950::toUnicode(message.payload);
        const Aborted by = ControlMessage::abortedBy(text);
        SendForm->peerAborted(); // the send's own failure needs no box of its own now
        if (by != Aborted::BySender)
            LauncherEntry::failed(LauncherEntry::Side::Send);
        if (by != Aborted::ByReceiver)
            LauncherEntry::failed(LauncherEntry::Side::Receive);
        // Whatever its words, an abort ends this side's send when the
        // receiver says so, else its receive: one box for each. The server
        // closes the window once the box is closed, unless another transfer
        // has begun in it meanwhile; transfers only count up, so of repeats
        // only the newest counts, and the newest continuation is the one kept.
        const bool ofSending = by == Aborted::ByReceiver;
        MessageBox::Continuation then;
        if (role == Role::Server && ofSending) {
            then = [form = QPointer<TSendForm>(SendForm), transfer = SendForm->transfer()] {
                if (form)
                    form->closeAfter(transfer);
            };
        } else if (role == Role::Server) {
            then = [form = QPointer<TReceiveForm>(ReceiveForm), transfer = ReceiveForm->transfer()] {
                if (form)
                    form->closeAfter(transfer);
            };
        }
        MessageBox::error(ofSending ? MessageBox::Cause("peer-aborted-send") : MessageBox::Cause("peer-aborted-receive"),
                          abortShown(by, text), std::move(then));
        break;
    }
    case Command::CameraStarted:
        GetCaptureForm->Show();
        break;
    case Command::WatchCamera:
        CaptureForm->Show();
        break;
    case Command::StopCamera:
        CaptureForm->Close();
        break;
    case Command::Chat: {
        const QString text = cp950::toUnicode(message.payload);
        MessageForm->appendReceived(text);
        if (showDrawingAttention(MessageForm))
            DesktopNotice::chat(text);
        break;
    }
    }
}
