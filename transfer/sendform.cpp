// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/sendform.h"

#include "link/controlmessage.h"
#include "link/link.h"
#include "link/linkmode.h"
#include "platform/cp950.h"
#include "platform/errors.h"
#include "desktop/launcherentry.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"
#include "transfer/filebatch.h"
#include "transfer/streammessage.h"

#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>

TSendForm *SendForm = nullptr;

namespace {
QString done() { return TSendForm::tr("檔案傳輸完畢！"); }
QString failed() { return TSendForm::tr("檔案傳輸失敗："); }

// The regular local files a drag carries, and whether it carries folders
// too. Anything but local files is not taken, nor a drag that can only
// move: its source would delete the files once dropped.
struct Dragged {
    QStringList files;
    bool folders = false;
};
Dragged dragged(const QDropEvent &event)
{
    Dragged d;
    if (!(event.possibleActions() & Qt::CopyAction))
        return d;
    const QList<QUrl> urls = event.mimeData()->urls();
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            return {};
        const QFileInfo info(url.toLocalFile());
        if (info.isFile())
            d.files << info.filePath();
        else if (info.isDir())
            d.folders = true;
    }
    return d;
}
} // namespace

TSendForm::TSendForm()
    : TForm(tr("傳送檔案"), {289, 173}, QPoint(498, 380), Sizing::Fixed),
      m_dialog(std::make_unique<TOpenDialog>())
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    StatusBar1 = new TStatusBar(this);
    OpenDialog1 = m_dialog.get();
    Edit1 = new QLineEdit(this);
    Edit1->setAcceptDrops(false); // a file dropped on the box goes to the window
    Label1 = new QLabel(tr("檔 名"), this);
    Label1->setFont(ming);
    Label1->setAlignment(Qt::AlignCenter);
    Button1 = new QPushButton(tr("選取檔案"), this);
    Button2 = new QPushButton(tr("傳送檔案", "button"), this);
    NMStrm1 = new TNMStrm(this);
    NMStrm1->Port = NetConfig::fileStreamPort();
    NMStrm1->ReportLevel = 0;
    Button3 = new QPushButton(tr("中止傳輸"), this);
    for (QPushButton *button : {Button1, Button2, Button3})
        button->setFont(ming);
    ProgressBar1 = new TProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    Label2 = new TSpeedLine(this);

    Label1->setBuddy(Edit1);
    ProgressBar1->setAccessibleName(tr("傳輸進度"));
    place(Label1, {16, 17, 36, 16});
    place(Edit1, {64, 16, 201, 21});
    place(ProgressBar1, {16, 48, 249, 17});
    place(Button1, {16, 80, 75, 25});
    place(Button2, {104, 80, 75, 25});
    place(Button3, {192, 80, 75, 25});
    place(Label2, {16, 107, 249, 17});
    place(StatusBar1, {0, 127, 281, 19}, akLeft | akRight | akBottom);
    fitTexts({{Label2, TransferRate::widestTexts()}});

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
    Label2->OnTick = [this] { sampleRate(); };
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
    m_chosen = FileChosen ? OpenDialog1->FileNames : QStringList();
    m_choiceText = FileBatch::choiceText(m_chosen);
    Edit1->setText(m_choiceText);
}

void TSendForm::dragEnterEvent(QDragEnterEvent *event)
{
    if (dragged(*event).files.isEmpty())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TSendForm::dropEvent(QDropEvent *event)
{
    // Checked again: the files may have gone or changed since the drag came in.
    const Dragged d = dragged(*event);
    if (d.files.isEmpty())
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    showChoice(OpenDialog1->Choose(d.files));
    if (d.folders)
        MessageBox::error("send-folder-dropped", tr("只能傳送檔案，資料夾不會傳送！"));
}

// The files to send: those chosen, or the one path typed into the box.
QStringList TSendForm::filesToSend() const
{
    const QString text = Edit1->text();
    return text == m_choiceText && !m_chosen.isEmpty() ? m_chosen : QStringList{text};
}

void TSendForm::Button2Click(QObject *)
{
    if (!FileChosen) {
        MessageBox::error("send-nothing-chosen", tr("請先選取檔案！"));
        return;
    }
    // One exchange at a time: a new offer now would rename the file under way at the peer.
    if (NMStrm1->busy()) {
        MessageBox::error("send-busy", tr("目前已有檔案正在傳輸！"));
        return;
    }
    m_batch = FileBatch(filesToSend());
    ++m_transfer;
    if (m_batch.count() > 1) {
        sendNext();
        return;
    }
    // One file: what can't go at all is refused before the offer; a file
    // that doesn't open is told of after it, as it always has been.
    const QString path = m_batch.entries().first().path;
    FileBatch::Source source = FileBatch::openToSend(path);
    using Refusal = FileBatch::Source::Refusal;
    switch (source.refusal) {
    case Refusal::None:
        sendFile(path, std::move(source.file));
        return;
    case Refusal::NotAFile:
        MessageBox::error("send-not-a-file", tr("只能傳送檔案，%1 不會傳送！").arg(QFileInfo(path).fileName()));
        return;
    case Refusal::TooLarge:
        MessageBox::error("send-too-large", tr("檔案太大，無法傳送（上限為 2,147,483,647 Bytes）！"));
        return;
    case Refusal::CannotOpen:
        SendToPeer(ControlMessage::word(ControlMessage::Command::Offer) + baseName(path));
        throw TamsiError(QStringLiteral("Cannot open file %1").arg(path));
    }
}

// The next file of a batch that opens and passes its check, or the batch's box.
void TSendForm::sendNext()
{
    const qsizetype next = m_batch.next();
    if (next < 0) {
        endBatch();
        return;
    }
    sendFile(m_batch.entries().at(next).path, m_batch.takeFile());
}

// `file` is `path` opened: the offer names the path, the data is the file's.
void TSendForm::sendFile(const QString &path, std::unique_ptr<QFile> file)
{
    SendToPeer(ControlMessage::word(ControlMessage::Command::Offer) + baseName(path));
    NMStrm1->Host = Link::peerAddress();
    NMStrm1->Port = NetConfig::fileStreamPort();
    NMStrm1->FromName = cp950::fromUnicode(path);
    m_peerAborted = false;
    m_unexplained.reset();
    m_silentPeer.stop();
    m_pace.restart();
    m_clock.start();
    if (m_rateTransfer != m_transfer) { // the first file of the send
        m_rateTransfer = m_transfer;
        Label2->start();
    }
    m_file = std::move(file);
    LauncherEntry::begin(LauncherEntry::Side::Send);
    NMStrm1->Start(m_file.get()); // its end, whatever it is, comes to NMStrm1End
}

// One box for the whole batch; once it is closed, so is the window.
void TSendForm::endBatch()
{
    const QString text = m_batch.summary();
    const QString figures = showRateDone();
    // The skipped files have dropped out of the total: what was sent fills the bar.
    showBatchBar();
    if (m_batch.allSent())
        LauncherEntry::ended(LauncherEntry::Side::Send);
    else
        LauncherEntry::failed(LauncherEntry::Side::Send);
    if (!m_batch.allSent())
        StatusBar1->setText(tr("已傳送 %1/%n 個檔案", nullptr, int(m_batch.count())).arg(m_batch.sentCount()));
    auto then = [self = QPointer<TSendForm>(this), transfer = m_transfer] {
        if (self)
            self->closeAfter(transfer);
    };
    if (m_batch.allSent())
        MessageBox::notice("send-done", text, figures, then);
    else
        MessageBox::show("send-failed", text, MessageBox::errorCaption(), MessageBox::Icon::Error, then, figures);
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
    sampleRate();
    if (m_batch.count() <= 1) {
        ProgressBar1->setMaximum(NMStrm1->TotalBytes);
        ProgressBar1->setValue(NMStrm1->SentBytes);
        LauncherEntry::moved(LauncherEntry::Side::Send, NMStrm1->SentBytes, NMStrm1->TotalBytes);
        StatusBar1->setText(QString::fromLatin1(ControlMessage::progressStatus(
            QByteArray::number(NMStrm1->SentBytes), QByteArray::number(NMStrm1->TotalBytes))));
        return;
    }
    // The bar is the whole batch's; the text the file under way's.
    showBatchBar(NMStrm1->SentBytes);
    StatusBar1->setText(m_batch.statusText(NMStrm1->SentBytes, NMStrm1->TotalBytes));
}

void TSendForm::showBatchBar(qint64 underWay)
{
    const qint64 total = m_batch.totalBytes();
    const int shift = FileBatch::barShift(total);
    const qint64 done = batchDone(underWay);
    ProgressBar1->setMaximum(int(total >> shift));
    ProgressBar1->setValue(int(done >> shift));
    LauncherEntry::moved(LauncherEntry::Side::Send, done, total);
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
        m_batch.finished(true);
        if (m_batch.count() == 1) {
            LauncherEntry::ended(LauncherEntry::Side::Send);
            MessageBox::notice("send-done", done(), showRateDone(), [self = QPointer<TSendForm>(this), transfer = m_transfer] {
                if (self)
                    self->closeAfter(transfer);
            });
            return;
        }
        sendNext(); // only once the peer has replied to the one before
        return;
    }
    m_batch.stop(outcome.reason());
    Label2->stop();
    if (outcome.kind == StreamOutcome::Kind::Cancelled)
        LauncherEntry::ended(LauncherEntry::Side::Send);
    else
        LauncherEntry::failed(LauncherEntry::Side::Send);
    if (outcome.kind == StreamOutcome::Kind::Cancelled) {
        showProgress(); // where it stood; the abort button tells of its own
        return;
    }
    // No longer reads as a send in progress.
    ProgressBar1->setValue(0);
    StatusBar1->setText(failed() + outcome.reason());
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

// Saturates at the total: the batch's sum never passes what it holds.
qint64 TSendForm::batchDone(qint64 underWay) const
{
    const qint64 total = m_batch.totalBytes();
    const qint64 before = m_batch.doneBytes(); // at most the total
    return total - before < underWay ? total : before + underWay;
}

void TSendForm::sampleRate()
{
    if (m_rateTransfer != m_transfer)
        return;
    // The file under way counts while its data goes; before that its
    // counts are still the last file's. Counts that stand still say so.
    const bool going = NMStrm1->Transferring();
    const TransferRate &rate = Label2->rate();
    if (m_batch.count() <= 1)
        Label2->sample(going ? NMStrm1->SentBytes : rate.done(), going ? NMStrm1->TotalBytes : rate.total());
    else
        Label2->sample(batchDone(going ? NMStrm1->SentBytes : 0), m_batch.totalBytes());
}

// The figures of the whole send, on the speed line; returned for the box.
QString TSendForm::showRateDone()
{
    if (m_rateTransfer != m_transfer) { // nothing of this send went
        Label2->stop();
        return {};
    }
    sampleRate();
    return Label2->finish();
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
    SendToPeer(ControlMessage::abortMessage(ControlMessage::Aborted::BySender));
    if (m_batch.count() > 1) {
        StatusBar1->setText(tr("已傳送 %1/%n 個檔案", nullptr, int(m_batch.count())).arg(m_batch.sentCount()));
        MessageBox::error("send-failed", failed() + outcome.reason() + u'\n' + m_batch.summary());
        return;
    }
    MessageBox::error("send-failed", failed() + outcome.reason());
}

// The peer is told before the box, so that the broken stream and the
// message reach it together.
void TSendForm::Button3Click(QObject *)
{
    // Between two files of a batch the next one is still connecting: that
    // stops the batch too.
    const bool batch = m_batch.count() > 1 && NMStrm1->busy();
    if (!NMStrm1->Transferring() && !batch) {
        MessageBox::error("send-nothing-under-way", tr("目前並沒有檔案正在傳輸！"));
        return;
    }
    NMStrm1->CancelTransfer();
    SendToPeer(ControlMessage::abortMessage(ControlMessage::Aborted::BySender));
    QString text = tr("檔案傳輸中止！");
    if (m_batch.count() > 1)
        text += u'\n' + tr("已傳送 %1/%n 個檔案", nullptr, int(m_batch.count())).arg(m_batch.sentCount());
    MessageBox::error("send-aborted", text, [self = QPointer<TSendForm>(this), transfer = m_transfer] {
        if (self)
            self->closeAfter(transfer);
    });
}
