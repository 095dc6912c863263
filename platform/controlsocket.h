// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

// The two ends of the control connection: non-blocking and event driven,
// every event delivered on the user-interface thread.

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// One connection of either end.
class TCustomWinSocket : public QObject {
    Q_OBJECT

public:
    explicit TCustomWinSocket(QTcpSocket *socket, QObject *parent = nullptr);
    ~TCustomWinSocket() override;

    QString RemoteAddress() const; // dotted decimal
    bool Connected() const;
    // Hands the bytes to the connection as they are; returns how many.
    qint64 SendText(const QByteArray &bytes);
    // Everything that one read notification brought.
    QByteArray ReceiveText();

    QTcpSocket *socket() const { return m_socket; }
    // Hands on at once the reads still waiting in the queue.
    void deliverQueued();
    // Reads taken and not handed on yet.
    qsizetype queuedReads() const { return m_reads.size(); }
    // While held, nothing more is read or handed on: what the peer sends
    // waits in the system, and the peer is slowed down by the network.
    void holdReads(bool hold);

signals:
    void readNotified();

private:
    void takeArrived();
    void deliverOne();
    void handOnNext();

    QTcpSocket *m_socket;
    QQueue<QByteArray> m_reads;
    qint64 m_queuedBytes = 0;
    QByteArray m_current;
    bool m_held = false;
};

// errno-style code for a socket failure reported by the network layer.
int socketErrorCode(int qtSocketError);

class TClientSocket : public QObject {
    Q_OBJECT

public:
    using Event = std::function<void(TClientSocket *, TCustomWinSocket *)>;
    using ErrorEvent = std::function<void(TClientSocket *, TCustomWinSocket *, TErrorEvent, int &)>;

    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override;

    int Port = 0;
    QString Address;

    // True only while connected; a pending or failed attempt counts as inactive.
    bool Active() const { return m_state == State::Connected; }
    void setActive(bool active);
    bool pending() const { return m_state == State::Pending; }
    TCustomWinSocket *Socket() const { return m_connection; }

    Event OnConnect;
    Event OnDisconnect;
    Event OnRead;
    ErrorEvent OnError;

private:
    enum class State { Inactive, Pending, Connected };
    void start();
    void fail(TErrorEvent kind, int code);
    void closedByPeer();
    void detach();

    State m_state = State::Inactive;
    TCustomWinSocket *m_connection = nullptr;
    bool m_destroying = false;
};

class TServerSocket : public QObject {
    Q_OBJECT

public:
    using Event = std::function<void(TServerSocket *, TCustomWinSocket *)>;

    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override;

    int Port = 0;
    // While one accepted connection is open, further ones are closed at
    // once: no event runs and none of their bytes is read.
    bool OnePeer = false;

    bool Active() const { return m_server != nullptr; }
    // The port listened on while active (Port 0 lets the system pick one), else 0.
    quint16 listeningPort() const;
    // Activation binds and listens, then runs OnListen inside the call;
    // a failed bind or listen throws TamsiError with the reason.
    void setActive(bool active);

    // Accepted connections, oldest first; one whose peer has left stays
    // until its OnClientDisconnect has returned.
    const QList<TCustomWinSocket *> &Connections() const { return m_connections; }
    // The oldest accepted connection still open, or null.
    TCustomWinSocket *firstOpen() const;

    Event OnListen;
    Event OnAccept;
    Event OnClientDisconnect;
    Event OnClientRead;

signals:
    // Listening started or stopped, or a peer came or left: before the
    // event handler of that change runs. Not while the socket is destroyed.
    void changed();

private:
    void accept();
    void closedByPeer(TCustomWinSocket *connection);
    void closeAll();

    QTcpServer *m_server = nullptr;
    QList<TCustomWinSocket *> m_connections;
    bool m_destroying = false;
};
