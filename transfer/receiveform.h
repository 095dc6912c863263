// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/controlmessage.h"
#include "platform/form.h"
#include "desktop/launcherentry.h"
#include "platform/messagebox.h"
#include "platform/progressbar.h"
#include "platform/statusbar.h"
#include "transfer/filesave.h"
#include "transfer/nmstrmserv.h"
#include "transfer/speedline.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <optional>
#include <utility>

// The receiving end of a file transfer: the offered name, progress, abort,
// and the receiver on the file stream port that saves the file.
class TReceiveForm : public TForm {
    Q_OBJECT

public:

    TReceiveForm();

    QLabel *Label1;
    QLineEdit *Edit1;
    TStatusBar *StatusBar1;
    TProgressBar *ProgressBar1;
    TNMStrmServ *NMStrmServ1;
    QPushButton *Button1;
    TSpeedLine *Label2; // speed and time left; at the end, how long it took

    void FormShow(QObject *Sender);
    void NMStrmServ1MSG(QObject *Sender, const QByteArray &sFrom, QIODevice *strm);
    void Button1Click(QObject *Sender);
    void NMStrmServ1End(QObject *Sender, const StreamOutcome &outcome);

    // The sender's progress: the bar when both counts were read, and the
    // status text built from the digits as they came. It is shown by
    // settleProgress, so that a run of thousands handled in one go costs
    // the widgets once: as the last of them leaves them.
    void showProgress(const ControlMessage::Progress &progress);
    void settleProgress();

    // A received file is still being put in place.
    bool saving() const { return m_saver.busy(); }

    // A file was offered: counts the offers, so that what follows a box of
    // one transfer is skipped once the next has been offered.
    // `away`: the user worked in another program when the offer came.
    void offered(bool away = false)
    {
        ++m_transfer;
        m_offeredAway = away;
        startRate();
        LauncherEntry::begin(LauncherEntry::Side::Receive);
    }
    quint64 transfer() const { return m_transfer; }
    // Closes the window unless a file has been offered since `transfer`.
    void closeAfter(quint64 transfer);

private:
    // `name` is the one asked for, as offered; `folder` the one it went to.
    // `figures`: how the transfer went; `transfer`: the offer it came under.
    void saved(const FileSave::Result &result, const QByteArray &name, const QString &folder, const QString &figures,
               quint64 transfer);
    void cannotKeep(const QString &text);
    // The speed line, from the sender's progress as it is handled here.
    // Files that follow each other at once are measured as one run: the
    // rate goes on, the time left is the file's.
    void startRate();
    QString showRateDone(qint64 fileBytes);
    void clearRate();
    // The abort both ends hear of: the peer first, then the box.
    void abortThenClose(MessageBox::Cause cause, const QString &text);


    FileSaver m_saver;
    quint64 m_transfer = 0;
    std::optional<std::pair<qint32, qint32>> m_barDue; // maximum, position
    std::optional<QByteArray> m_statusDue;
    // The completion box, while it may still be open: how many files it
    // tells of, and the transfer of the last.
    MessageBox::Id m_doneBox = 0;
    int m_doneCount = 0;
    quint64 m_doneTransfer = 0;
    bool m_offeredAway = false;
    quint64 m_rateRun = 0;      // counts the runs
    quint64 m_doneBoxRun = 0;   // the run the completion box tells of
    qint64 m_ratePrior = 0;     // bytes of the run's files before this one
    qint64 m_rateEndMs = -1;    // when the run's last file was saved; -1 while one is under way
};

extern TReceiveForm *ReceiveForm;

