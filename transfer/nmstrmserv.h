// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "transfer/streammessage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QIODevice;
class QSocketNotifier;

// The stream receiver: listens on one port for its whole life and hands on
// each complete stream message, one sender at a time.
class TNMStrmServ : public QObject {
    Q_OBJECT

public:
    // Larger data goes to a spool file in the working directory, not to memory.
    static constexpr qint64 kMemoryLimit = 1 << 20;

    // Listens on NetConfig::listenAddress() at `port` (0: any free port).
    // A failed listen does not throw: see isListening() and listenError().
    explicit TNMStrmServ(int port, QObject *parent = nullptr);
    ~TNMStrmServ() override;

    int Port() const;
    bool isListening() const;
    QString listenError() const { return m_listenError; }
    int ReportLevel = 0;

    // A message announcing more data is reset as soon as its size is read.
    qint64 MaxDataSize = StreamMessage::kMaxDataSize;
    // A sender that delivers no byte for this long is reset, so that a
    // silent one can't hold the port; one that keeps sending is never cut.
    int IdleLimitMs = 30000;

    // A sender is connected and its message has not been handed on yet.
    bool Transferring() const { return m_fd >= 0; }
    // Closes that connection and drops what came; no OnMSG for it.
    void CancelTransfer();

    // On the user-interface thread, once per complete message, after the
    // reply went out. `strm` holds exactly the data at position 0 and is
    // released when the handler returns. `sFrom` is code page 950.
    std::function<void(QObject *Sender, const QByteArray &sFrom, QIODevice *strm)> OnMSG;
    // Only connections from a peer that passes are served; the others are
    // closed at once, without a reply. Unset: every peer passes.
    std::function<bool(const QHostAddress &peer)> AcceptFrom;

private:
    class Listener;

    void accept(int fd);
    void receive();
    bool startData();
    void complete();
    void deliver();
    void drop();
    void checkIdle();
    void waitForClose(int fd);

    Listener *m_listener = nullptr;
    int m_requestedPort = 0;
    QString m_listenError;

    // The connection whose message is being received.
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    StreamMessage::Reader m_reader;
    std::unique_ptr<QIODevice> m_data;
    bool m_complete = false;
    QTimer m_idle;
    QElapsedTimer m_sinceLastByte;

    // Connections whose message went on, until their sender closes.
    QList<QSocketNotifier *> m_closing;
    QByteArray m_buffer;
};

// Shows, once the event loop runs, why a stream receiver could not listen.
void reportListenFailure(const TNMStrmServ *receiver);
