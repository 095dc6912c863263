// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/form.h"
#include "platform/opendialog.h"
#include "platform/progressbar.h"
#include "platform/statusbar.h"
#include "transfer/nmstrm.h"
#include "transfer/progresspace.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>

// The file-sending window: pick a file, send it to the peer, abort.
class TSendForm : public TForm {
    Q_OBJECT

public:

    TSendForm();

    TStatusBar *StatusBar1;
    TOpenDialog *OpenDialog1;
    QLineEdit *Edit1;
    QLabel *Label1;
    QPushButton *Button1;
    QPushButton *Button2;
    TNMStrm *NMStrm1;
    QPushButton *Button3;
    TProgressBar *ProgressBar1;
    bool FileChosen = false;

    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void NMStrm1PacketSent(QObject *Sender);
    void NMStrm1MessageSent(QObject *Sender);
    void NMStrm1End(QObject *Sender, const StreamOutcome &outcome);

    // The peer's abort message came: it explains the end of the send under
    // way, or of one that just failed, so no box of this window repeats it.
    void peerAborted();

    // A failed send is told this long after it ends, unless the peer's
    // abort message explains it first (the two travel on different connections).
    int ExplainWaitMs = 1500;

    // The name the peer is offered: the path's last part, cut lead-byte aware.
    static QByteArray baseName(const QString &path);

protected:
    // A file dropped on the window is chosen as if picked in the dialog.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showChoice(bool chosen);
    void showProgress();
    void paceProgress();
    void tellProgress();
    void tellFailure(const StreamOutcome &outcome);

    std::unique_ptr<TOpenDialog> m_dialog;
    bool m_sending = false; // connecting or transferring
    ProgressPace m_pace;
    QElapsedTimer m_clock; // since the send began
    QTimer m_untold; // a piece not told of yet is told when it falls due
    bool m_peerAborted = false; // since the send began
    QTimer m_explain; // a failure waiting for the peer's word
    StreamOutcome m_failure;
};

extern TSendForm *SendForm;
