// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/form.h"
#include "platform/opendialog.h"
#include "platform/progressbar.h"
#include "platform/statusbar.h"
#include "transfer/filebatch.h"
#include "transfer/nmstrm.h"
#include "transfer/progresspace.h"
#include "transfer/speedline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <optional>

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
    TSpeedLine *Label2; // speed and time left; at the end, how long it took
    bool FileChosen = false;

    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void NMStrm1PacketSent(QObject *Sender);
    void NMStrm1MessageSent(QObject *Sender);
    void NMStrm1End(QObject *Sender, const StreamOutcome &outcome);

    // Counts the sends begun: what follows a box of one send is skipped once
    // another has begun.
    quint64 transfer() const { return m_transfer; }
    // Closes the window unless a send has begun since `transfer`.
    void closeAfter(quint64 transfer);

    // The peer's abort message came: it explains the end of the send under
    // way, or of one the peer broke off, so no box of this window repeats it.
    void peerAborted();
    // The link ended: a send the peer broke off will not be explained by it.
    void linkEnded();
    // A peer that broke a send off and says nothing about it for this long
    // (not one of ours: ours always says why) is taken as silent.
    int SilentPeerMs = 3000;

    // The name the peer is offered: the path's last part, cut lead-byte aware.
    static QByteArray baseName(const QString &path);

protected:
    // A file dropped on the window is chosen as if picked in the dialog.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showChoice(bool chosen);
    QStringList filesToSend() const;
    void sendNext();
    void sendFile(const QString &path, std::unique_ptr<QFile> file);
    void endBatch();
    void showProgress();
    void showBatchBar(qint64 underWay = 0);
    void paceProgress();
    void tellProgress();
    void tellFailure(const StreamOutcome &outcome);
    // The speed line: fed at each step and once a second, over the whole batch.
    void sampleRate();
    QString showRateDone();
    // Bytes of the batch done, with `underWay` of the file under way.
    qint64 batchDone(qint64 underWay) const;

    std::unique_ptr<TOpenDialog> m_dialog;
    std::unique_ptr<QFile> m_file; // the file being sent, open until the send ends
    QStringList m_chosen;  // the files picked or dropped
    QString m_choiceText;  // what the name box showed of them
    FileBatch m_batch;     // the files of the send under way, or of the last
    quint64 m_transfer = 0;
    ProgressPace m_pace;
    QElapsedTimer m_clock; // since the send began
    QTimer m_untold; // a piece not told of yet is told when it falls due
    bool m_peerAborted = false; // since the send began
    // A send the peer broke off, until the peer says why, the link ends or
    // the peer turns out to be silent.
    std::optional<StreamOutcome> m_unexplained;
    QTimer m_silentPeer;
    quint64 m_rateTransfer = 0; // the send the speed line measures
};

extern TSendForm *SendForm;
