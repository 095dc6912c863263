// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/receiveform.h"

#include "link/link.h"
#include "link/linkmode.h"
#include "platform/cp950.h"
#include "desktop/desktopnotice.h"
#include "platform/errors.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"
#include "transfer/filesave.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <algorithm>

TReceiveForm *ReceiveForm = nullptr;


TReceiveForm::TReceiveForm()
    : TForm(tr("接收檔案"), {289, 173}, QPoint(200, 387), Sizing::Fixed)
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    Label1 = new QLabel(tr("檔 名"), this);
    Label1->setFont(ming);
    Label1->setAlignment(Qt::AlignCenter);
    Edit1 = new QLineEdit(this);
    StatusBar1 = new TStatusBar(this);
    ProgressBar1 = new TProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    NMStrmServ1 = new TNMStrmServ(NetConfig::fileStreamPort(), this);
    NMStrmServ1->ReportLevel = 0;
    NMStrmServ1->AcceptFrom = Link::isPeer;
    // Every byte goes to disk as it comes and the name is checked before the
    // first: a file that can't be kept fails before the reply tells the
    // sender it arrived.
    NMStrmServ1->MemoryLimit = 0;
    NMStrmServ1->AdmitData = [](int folder, qint64) { return FileSave::checkName(folder, ReceiveFileName); };
    NMStrmServ1->OnEnd = [this](QObject *sender, const StreamOutcome &outcome) { NMStrmServ1End(sender, outcome); };
    NMStrmServ1->OnMSG = [this](QObject *sender, const QByteArray &from, QIODevice *strm) {
        ErrorDisplay::guard([&] { NMStrmServ1MSG(sender, from, strm); });
    };
    reportListenFailure(NMStrmServ1);
    Button1 = new QPushButton(tr("中止傳輸"), this);
    Button1->setFont(ming);
    Label2 = new TSpeedLine(this);

    Label1->setBuddy(Edit1);
    ProgressBar1->setAccessibleName(tr("傳輸進度"));
    place(Label1, {16, 17, 36, 16});
    place(Edit1, {64, 16, 201, 21});
    place(ProgressBar1, {16, 48, 249, 18});
    place(Button1, {104, 80, 75, 25});
    place(Label2, {16, 107, 249, 17});
    place(StatusBar1, {0, 127, 281, 19}, akLeft | akRight | akBottom);
    fitTexts({{Label2, TransferRate::widestTexts()}});

    setTabOrder(Edit1, Button1);
    OnShow = [this] { FormShow(this); };
    bindClick(Button1, [this] { Button1Click(Button1); });
}

void TReceiveForm::FormShow(QObject *)
{
    Edit1->setText(cp950::toUnicode(ReceiveFileName));
}

// Saved whole or not at all: the old file stays until every byte is written.
// The save goes on off the interface thread; its box comes when it is done.
void TReceiveForm::NMStrmServ1MSG(QObject *, const QByteArray &, QIODevice *strm)
{
    // Every byte is in: the transfer is done, whatever saving it takes.
    const QString figures = showRateDone(strm->size());
    // The folder it lands in, for the notice: a spooled file stays in the
    // folder that was the working one when its header came.
    QString folder = QDir::currentPath();
    if (auto *spool = qobject_cast<TempFile *>(strm); spool && spool->holdsFile()) {
        const QString held = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(spool->folder()));
        if (!held.isEmpty())
            folder = held;
    }
    m_saver.save(ReceiveFileName, strm,
                 [this, name = ReceiveFileName, folder, figures, transfer = m_transfer](const FileSave::Result &result) {
                     if (transfer == m_transfer) { // not the bar of a file offered since
                         if (result.status == FileSave::Status::Saved)
                             LauncherEntry::ended(LauncherEntry::Side::Receive);
                         else if (result.status == FileSave::Status::Failed)
                             LauncherEntry::failed(LauncherEntry::Side::Receive);
                     }
                     ErrorDisplay::guard([&] { saved(result, name, folder, figures, transfer); });
                 });
}

void TReceiveForm::saved(const FileSave::Result &result, const QByteArray &name, const QString &folder,
                         const QString &figures, quint64 transfer)
{
    switch (result.status) {
    case FileSave::Status::NoName:
        return; // no offer yet: nothing to save under
    case FileSave::Status::Failed:
        if (transfer == m_transfer) // not a later file's line
            clearRate();
        cannotKeep(result.reason);
        return;
    case FileSave::Status::Saved: {
        // Told on the desktop too while the user works elsewhere, with the
        // folder: it follows the last file picked for sending, so it moves.
        // The window the offer opened may have taken the focus by itself.
        if (m_offeredAway || !QApplication::activeWindow())
            DesktopNotice::file(result.savedAs, folder);
        // Files that arrive back to back, one after another's box is still
        // open, are told in that one box.
        if (m_doneBox && MessageBox::isOpen(m_doneBox)) {
            ++m_doneCount;
            m_doneTransfer = m_transfer;
            const QString count = tr("已收到 %n 個檔案", nullptr, m_doneCount);
            MessageBox::setText(m_doneBox, count);
            // Figures over files that were not one run would not be theirs.
            MessageBox::setDetails(m_doneBox, m_doneBoxRun == m_rateRun ? figures : QString());
            StatusBar1->setText(tr("%1，最後一個：%2").arg(count, result.savedAs));
            return;
        }
        // A name already taken was not replaced: the file is under the next free one.
        QString text = tr("檔案傳輸完畢！");
        if (result.savedAs != cp950::toUnicode(name)) {
            const QString savedAs = tr("已存為 %1").arg(result.savedAs);
            StatusBar1->setText(savedAs);
            text += QLatin1Char('\n') + savedAs;
        }
        m_doneCount = 1;
        m_doneTransfer = m_transfer;
        m_doneBoxRun = m_rateRun;
        m_doneBox = MessageBox::notice("receive-done", text, figures, [self = QPointer<TReceiveForm>(this)] {
            if (self)
                self->closeAfter(self->m_doneTransfer);
        });
        return;
    }
    }
}

void TReceiveForm::showProgress(const ControlMessage::Progress &progress)
{
    if (progress.sent && progress.total) {
        m_barDue = std::pair{*progress.total, *progress.sent};
        const qint64 total = std::max<qint64>(*progress.total, 0);
        Label2->sample(m_ratePrior + std::clamp<qint64>(*progress.sent, 0, total), m_ratePrior + total);
    }
    m_statusDue = progress.statusText;
}

void TReceiveForm::startRate()
{
    // The next file of a batch is offered as soon as the last is in.
    constexpr qint64 kBackToBackMs = 2000;
    if (m_rateEndMs >= 0 && Label2->elapsed() - m_rateEndMs <= kBackToBackMs) {
        m_ratePrior = Label2->rate().done();
        Label2->resume();
    } else {
        ++m_rateRun;
        m_ratePrior = 0;
        Label2->start();
    }
    m_rateEndMs = -1;
}

// The run's figures on the speed line; returned for the box.
QString TReceiveForm::showRateDone(qint64 fileBytes)
{
    if (!Label2->running())
        return {}; // no offer of its own came: nothing was measured
    if (fileBytes >= 0)
        Label2->sample(m_ratePrior + fileBytes, m_ratePrior + fileBytes);
    m_rateEndMs = Label2->elapsed();
    return Label2->finish();
}

// Nothing that reads as a rate is left standing.
void TReceiveForm::clearRate()
{
    Label2->stop();
    m_rateEndMs = -1;
}

void TReceiveForm::settleProgress()
{
    if (const auto bar = std::exchange(m_barDue, std::nullopt)) {
        ProgressBar1->setMaximum(bar->first);
        ProgressBar1->setValue(bar->second);
        LauncherEntry::moved(LauncherEntry::Side::Receive, bar->second, bar->first);
    }
    if (const auto status = std::exchange(m_statusDue, std::nullopt))
        StatusBar1->setText(cp950::toUnicode(*status));
}

void TReceiveForm::Button1Click(QObject *)
{
    if (!NMStrmServ1->Transferring()) {
        MessageBox::error("receive-nothing-under-way", tr("目前並沒有檔案正在傳輸！"));
        return;
    }
    NMStrmServ1->CancelTransfer();
    clearRate();
    LauncherEntry::ended(LauncherEntry::Side::Receive);
    abortThenClose("receive-aborted", tr("檔案傳輸中止！"));
}

// A message the sender broke off is its to tell; one this side could not
// store is told here, to both users.
void TReceiveForm::NMStrmServ1End(QObject *, const StreamOutcome &outcome)
{
    if (ReceiveFileName.isEmpty())
        return; // no offer: nothing was to be kept
    // A broken message ends the transfer under way, not one still going.
    if (!outcome.ok() && !NMStrmServ1->Transferring())
        clearRate();
    if (!outcome.ok() && outcome.kind != StreamOutcome::Kind::Cancelled)
        LauncherEntry::failed(LauncherEntry::Side::Receive);
    if (outcome.kind == StreamOutcome::Kind::WriteError || outcome.kind == StreamOutcome::Kind::NotAdmitted)
        cannotKeep(FileSave::failureText(ReceiveFileName, outcome.error));
}

// Ends as after this side's own abort: nothing of the file is kept.
void TReceiveForm::cannotKeep(const QString &text)
{
    abortThenClose("receive-cannot-keep", text);
}

// The box comes once the peer has been told, so that the broken stream and
// the message reach it together; once it is closed, so is the window,
// unless another file has been offered meanwhile.
void TReceiveForm::abortThenClose(MessageBox::Cause cause, const QString &text)
{
    SendToPeer(ControlMessage::abortMessage(ControlMessage::Aborted::ByReceiver));
    MessageBox::error(cause, text, [self = QPointer<TReceiveForm>(this), transfer = m_transfer] {
        if (self)
            self->closeAfter(transfer);
    });
}

void TReceiveForm::closeAfter(quint64 transfer)
{
    if (transfer == m_transfer)
        Close();
}
