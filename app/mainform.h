// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/controlmessage.h"
#include "link/link.h"
#include "platform/controlsocket.h"
#include "platform/form.h"
#include "platform/messagebox.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <memory>

// The main window: a column of five buttons, and the owner of the two ends
// of the control connection.
class TMainForm : public TForm {
    Q_OBJECT

public:
    TMainForm();

    QPushButton *Establish;
    QPushButton *Message;
    QPushButton *File;
    TClientSocket *ClientSocket1;
    TServerSocket *ServerSocket1;
    QPushButton *Capture;
    QPushButton *GetCapture;

    void EstablishClick(QObject *Sender);
    void MessageClick(QObject *Sender);
    void FileClick(QObject *Sender);
    void CaptureClick(QObject *Sender);
    void GetCaptureClick(QObject *Sender);
    void FormCreate(QObject *Sender);

    void ServerSocket1Listen(QObject *Sender, TCustomWinSocket *Socket);
    void ServerSocket1Accept(QObject *Sender, TCustomWinSocket *Socket);
    void ServerSocket1ClientDisconnect(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Connect(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Disconnect(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Error(QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode);
    void ServerSocket1ClientRead(QObject *Sender, TCustomWinSocket *Socket);
    void ClientSocket1Read(QObject *Sender, TCustomWinSocket *Socket);

    // `then` follows once the box about the address, if any, is closed.
    void ShowLocalAddress(MessageBox::Continuation then = {});

private:
    enum class Role { Server, Client };
    void dispatch(const ControlMessage::Message &message, Role role);
    QPushButton *addButton(const QString &name, int top, const QString &caption, int anchors);

    ControlMessage::Reader m_serverReader{[this](const ControlMessage::Message &m) { dispatch(m, Role::Server); }};
    ControlMessage::Reader m_clientReader{[this](const ControlMessage::Message &m) { dispatch(m, Role::Client); }};
    // The connection each reader last read from: held back while it is full.
    QPointer<TCustomWinSocket> m_serverSource;
    QPointer<TCustomWinSocket> m_clientSource;


public:
    // The reader of each role's control messages (tests drive its quiet time).
    ControlMessage::Reader &reader(bool server) { return server ? m_serverReader : m_clientReader; }
};

extern TMainForm *MainForm;
