// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/sendform.h"

#include "link/controlmessage.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "platform/cp950.h"
#include "platform/errors.h"
#include "platform/messagebox.h"
#include "platform/netconfig.h"

#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>

TSendForm *SendForm = nullptr;

namespace {
const QString kDone = QStringLiteral("檔案傳輸完畢！");
const QString kFailed = QStringLiteral("檔案傳輸失敗：");

// The one regular file a drag carries, or empty: a folder, several files or
// anything but local files are not taken. Nor is a drag that can only move:
// its source would delete the file once dropped.
QString draggedFile(const QDropEvent &event)
{
    if (!(event.possibleActions() & Qt::CopyAction))
        return {};
    const QList<QUrl> urls = event.mimeData()->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    const QString path = urls.first().toLocalFile();
    return QFileInfo(path).isFile() ? path : QString();
}
} // namespace

TSendForm::TSendForm()
    : TForm(QStringLiteral("傳送檔案"), {289, 173}, QPoint(498, 380), Sizing::Fixed),
      m_dialog(std::make_unique<TOpenDialog>())
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    StatusBar1 = new TStatusBar(this);
    OpenDialog1 = m_dialog.get();
    Edit1 = new QLineEdit(this);
    Edit1->setAcceptDrops(false); // a file dropped on the box goes to the window
    Label1 = new QLabel(QStringLiteral("檔 名"), this);
    Label1->setFont(ming);
    Label1->setAlignment(Qt::AlignCenter);
    Button1 = new QPushButton(QStringLiteral("選取檔案"), this);
    Button2 = new QPushButton(QStringLiteral("傳送檔案"), this);
    NMStrm1 = new TNMStrm(this);
    NMStrm1->Port = NetConfig::fileStreamPort();
    NMStrm1->ReportLevel = 0;
    Button3 = new QPushButton(QStringLiteral("中止傳輸"), this);
    for (QPushButton *button : {Button1, Button2, Button3})
        button->setFont(ming);
    ProgressBar1 = new TProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    Label1->setBuddy(Edit1);
    ProgressBar1->setAccessibleName(QStringLiteral("傳輸進度"));
    place(Label1, {16, 17, 36, 16});
    place(Edit1, {64, 16, 201, 21});
    place(ProgressBar1, {16, 48, 249, 17});
    place(Button1, {16, 80, 75, 25});
    place(Button2, {104, 80, 75, 25});
    place(Button3, {192, 80, 75, 25});
    place(StatusBar1, {0, 127, 281, 19}, akLeft | akRight | akBottom);

    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);
    setAcceptDrops(true);

    bindClick(Button1, [this] { Button1Click(Button1); });
    bindClick(Button2, [this] { Button2Click(Button2); });
    bindClick(Button3, [this] { Button3Click(Button3); });
    NMStrm1->OnPacketSent = [this](QObject *sender) { NMStrm1PacketSent(sender); };
    // So that a send standing still (a slow peer) shows where it stands.
    m_untold.setSingleShot(true);
    connect(&m_untold, &QTimer::timeout, this, [this] {
        if (NMStrm1->Transferring())
            paceProgress();
    });
    NMStrm1->OnMessageSent = [this](QObject *sender) { NMStrm1MessageSent(sender); };
    NMStrm1->OnEnd = [this](QObject *sender, const StreamOutcome &outcome) { NMStrm1End(sender, outcome); };
    m_silentPeer.setSingleShot(true);
    connect(&m_silentPeer, &QTimer::timeout, this, [this] { ErrorDisplay::guard([this] { linkEnded(); }); });
}

QByteArray TSendForm::baseName(const QString &path)
{
    // A path here has '/' between its folders; one typed in the Windows way has '\'.
    return cp950::afterLastSeparator(cp950::fromUnicode(path), "\\/");
}

void TSendForm::Button1Click(QObject *)
{
    // The dialog has no owner, so nothing tells the window manager where the
    // focus goes back to when it closes: the keyboard comes back here.
    OpenDialog1->Execute([self = QPointer<TSendForm>(this)](bool picked) {
        if (!self)
            return;
        self->showChoice(picked);
        if (self->isVisible())
            self->activateWindow();
    });
}

void TSendForm::showChoice(bool chosen)
{
    FileChosen = chosen;
    Edit1->setText(FileChosen ? OpenDialog1->FileName : QString());
}

void TSendForm::dragEnterEvent(QDragEnterEvent *event)
{
    if (draggedFile(*event).isEmpty())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TSendForm::dropEvent(QDropEvent *event)
{
    // Checked again: the file may have gone or changed since the drag came in.
    const QString path = draggedFile(*event);
    if (path.isEmpty())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    showChoice(OpenDialog1->Choose(path));
}

void TSendForm::Button2Click(QObject *)
{
    if (!FileChosen) {
        MessageBox::error(QStringLiteral("請先選取檔案！"));
        return;
    }
    // One exchange at a time: a new offer now would rename the file under way at the peer.
    if (NMStrm1->busy()) {
        MessageBox::error(QStringLiteral("目前已有檔案正在傳輸！"));
        return;
    }
    const QString path = Edit1->text();
    SendToPeer(ControlMessage::word(ControlMessage::Command::Offer) + baseName(path));

    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw TamsiError(QStringLiteral("Cannot open file %1").arg(path));

    NMStrm1->Host = Link::peerAddress();
    NMStrm1->Port = NetConfig::fileStreamPort();
    NMStrm1->FromName = cp950::fromUnicode(path);
    ++m_transfer;
    m_peerAborted = false;
    m_unexplained.reset();
    m_silentPeer.stop();
    m_pace.restart();
    m_clock.start();
    m_file = std::move(file);
    NMStrm1->Start(m_file.get()); // its end, whatever it is, comes to NMStrm1End
}

// The peer and this window hear of the progress at the same pace.
void TSendForm::NMStrm1PacketSent(QObject *)
{
    paceProgress();
}

void TSendForm::paceProgress()
{
    const qint64 now = m_clock.elapsed();
    if (m_pace.due(NMStrm1->SentBytes, NMStrm1->TotalBytes, now))
        tellProgress();
    else if (!m_untold.isActive())
        m_untold.start(int(m_pace.msUntilDue(now)));
}

void TSendForm::tellProgress()
{
    m_untold.stop();
    SendToPeer(ControlMessage::progressMessage(NMStrm1->SentBytes, NMStrm1->TotalBytes));
    showProgress();
}

void TSendForm::showProgress()
{
    ProgressBar1->setMaximum(NMStrm1->TotalBytes);
    ProgressBar1->setValue(NMStrm1->SentBytes);
    StatusBar1->setText(QString::fromLatin1(ControlMessage::progressStatus(
        QByteArray::number(NMStrm1->SentBytes), QByteArray::number(NMStrm1->TotalBytes))));
}

// The receiver may still fail to keep it: the box waits for its reply.
void TSendForm::NMStrm1MessageSent(QObject *)
{
    showProgress();
}

void TSendForm::NMStrm1End(QObject *, const StreamOutcome &outcome)
{
    m_untold.stop();
    m_file.reset();
    if (outcome.ok()) {
        showProgress();
        MessageBox::notice(kDone, [self = QPointer<TSendForm>(this), transfer = m_transfer] {
            if (self)
                self->closeAfter(transfer);
        });
        return;
    }
    if (outcome.kind == StreamOutcome::Kind::Cancelled) {
        showProgress(); // where it stood; the abort button tells of its own
        return;
    }
    // No longer reads as a send in progress.
    ProgressBar1->setValue(0);
    StatusBar1->setText(kFailed + outcome.reason());
    if (m_peerAborted)
        return;
    // A stream the peer broke off is the peer's to explain: its abort
    // message and the broken stream travel on different connections and
    // come in either order. Only a peer that is gone, or silent, can't.
    if (outcome.kind == StreamOutcome::Kind::Reset && LinkMode != lmNone) {
        m_unexplained = outcome;
        m_silentPeer.start(SilentPeerMs);
        return;
    }
    tellFailure(outcome);
}

void TSendForm::closeAfter(quint64 transfer)
{
    if (transfer == m_transfer)
        Close();
}

void TSendForm::peerAborted()
{
    m_peerAborted = true;
    m_unexplained.reset();
    m_silentPeer.stop();
}

void TSendForm::linkEnded()
{
    m_silentPeer.stop();
    if (const std::optional<StreamOutcome> failure = std::exchange(m_unexplained, std::nullopt))
        tellFailure(*failure);
}

void TSendForm::tellFailure(const StreamOutcome &outcome)
{
    SendToPeer(QStringLiteral("CommandRequest02傳送端中止檔案傳輸！"));
    MessageBox::error(kFailed + outcome.reason());
}

// The peer is told before the box, so that the broken stream and the
// message reach it together.
void TSendForm::Button3Click(QObject *)
{
    if (!NMStrm1->Transferring()) {
        MessageBox::error(QStringLiteral("目前並沒有檔案正在傳輸！"));
        return;
    }
    NMStrm1->CancelTransfer();
    SendToPeer(QStringLiteral("CommandRequest02傳送端中止檔案傳輸！"));
    MessageBox::error(QStringLiteral("檔案傳輸中止！"), [self = QPointer<TSendForm>(this), transfer = m_transfer] {
        if (self)
            self->closeAfter(transfer);
    });
}
