// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/form.h"
#include "desktop/servicediscovery.h"

#include <QCompleter>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>

// The connection window: mode, peer address, port, status, own address.
class TEstablishForm : public TForm {
    Q_OBJECT

public:
    TEstablishForm();

    // TMainForm reaches into these controls: its socket handlers fill Edit1 and Edit3, and
    // ShowLocalAddress fills Edit4.
    QGroupBox *GroupBox1;
    QRadioButton *RadioButton1;
    QRadioButton *RadioButton2;
    QLineEdit *Edit1;
    QLineEdit *Edit2;
    QPushButton *Button1;
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLineEdit *Edit3;
    QPushButton *Button2;
    QLineEdit *Edit4;
    QLabel *Label4;

    void RadioButton1Click(QObject *Sender);
    void RadioButton2Click(QObject *Sender);
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);

    // The listening copies found on the LAN, offered under Edit1 in client mode.
    QCompleter *offers() const { return m_completer; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void announceWhileListening();
    void showOffers(const QString &filter);
    void updateOffers();
    void chooseOffer(const QModelIndex &index);

    // Works both ways: announces this copy while it listens and finds the others.
    DnsSd::ServiceDiscovery *m_discovery;
    // One row for each offer, refilled by updateOffers; m_completer filters it for the list.
    QStandardItemModel *m_offers;
    QCompleter *m_completer;
};

// Set by CreateForms and null again before DestroyForms deletes the window, so late callers have
// to test it.
extern TEstablishForm *EstablishForm;

namespace ConnectionText {
// Functions, not constants, so that each call translates anew: a constant would be made before
// main loads the translations.
inline QString waiting() { return QCoreApplication::translate("ConnectionText", "等待連線..."); }
inline QString connecting() { return QCoreApplication::translate("ConnectionText", "連線中..."); }
inline QString connected() { return QCoreApplication::translate("ConnectionText", "已連線！"); }
inline QString disconnected() { return QCoreApplication::translate("ConnectionText", "未連線！"); }
// Not translated; ServerSocket1Listen puts it in Edit1, where a client has the address.
inline const QString kServerMode = QStringLiteral("Server Mode");
} // namespace ConnectionText
