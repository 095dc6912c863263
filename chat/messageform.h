// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/form.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

// The chat window: the conversation so far, and the text to send.
class TMessageForm : public TForm {
    Q_OBJECT

public:
    TMessageForm();

    QLabel *Label1;
    QPlainTextEdit *Memo1;
    QLabel *Label2;
    QPlainTextEdit *Memo2;
    QPushButton *Button1;

    void FormCreate(QObject *Sender);
    void Button1Click(QObject *Sender);

    // A chat text that arrived: its marker line, then the text. The oldest
    // lines go once the conversation is long; a first line tells of it.
    void appendReceived(const QString &text);

    // The memo's text as the control holds it: lines joined by CR LF.
    static QString memoText(const QPlainTextEdit *memo);

private:
    void appendEntry(const QString &marker, const QString &text);
    void showPending();
    void keepNewestPending();
    void dropOldest();

    QString m_pending; // text not shown yet
    bool m_hasPending = false;
    bool m_pendingFills = false; // it alone fills the window: older text goes
    QTimer m_showLater;
    QElapsedTimer m_burst;
    qsizetype m_burstCharacters = 0;
};

extern TMessageForm *MessageForm;
