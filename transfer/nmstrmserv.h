// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/descriptor.h"
#include "transfer/streammessage.h"
#include "transfer/streamoutcome.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <list>
#include <memory>

class QIODevice;
class QSocketNotifier;
class SpoolPump;
class TempFile;

// The stream receiver: listens on one port for its whole life and hands on
// each complete stream message, one sender at a time; a sender that comes
// meanwhile waits for its turn.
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
    // Data up to this size is kept in memory, larger data is spooled to the
    // working directory as it arrives (0: always spooled, so that a full disk
    // shows before the reply goes out).
    qint64 MemoryLimit = kMemoryLimit;

    // A sender is connected and its message has not been handed on yet.
    bool Transferring() const { return m_fd.valid(); }
    // Closes that connection and drops what came; no OnMSG for it.
    void CancelTransfer();

    // On the user-interface thread, once per complete message, after the
    // reply went out. `strm` holds exactly the data at position 0 and is
    // released when the handler returns. `sFrom` is code page 950.
    std::function<void(QObject *Sender, const QByteArray &sFrom, QIODevice *strm)> OnMSG;
    // Only connections from a peer that passes are served; the others are
    // closed at once, without a reply. Unset: every peer passes.
    std::function<bool(const QHostAddress &peer)> AcceptFrom;
    // Asked once the header is read, before any data is stored, with the
    // folder the message is received in (the working directory then, open
    // as a descriptor; a spool stays there whatever becomes of the working
    // directory): 0 lets the message in, an errno value refuses it (reset,
    // no reply). Unset: all in.
    std::function<int(int folder, qint64 dataSize)> AdmitData;
    // Once per served connection, from the event loop: Done after OnMSG, or
    // why the message was not handed on (its sender reset, idle limit, size
    // refused, a header that isn't a number, the spool not written, refused
    // by AdmitData, or this side's CancelTransfer).
    std::function<void(QObject *Sender, const StreamOutcome &outcome)> OnEnd;

private:
    class Listener;

    void accept(int fd);
    void serve(Descriptor fd);
    void receive();
    bool startData();
    void complete();
    void deliver();
    void drop(const StreamOutcome &why);
    bool store(QByteArrayView data);
    bool flushSpool();
    bool writeSpool(const char *at, qsizetype size);
    void startPump();
    void pumpFinished(quint64 generation, const StreamOutcome &outcome);
    void report(const StreamOutcome &outcome);
    void checkIdle();
    void waitForClose(Descriptor fd);
    void serveWaiting();
    struct Closing;

    Listener *m_listener = nullptr;
    int m_requestedPort = 0;
    QString m_listenError;

    // The connection whose message is being received.
    Descriptor m_fd;
    QSocketNotifier *m_notifier = nullptr;
    StreamMessage::Reader m_reader;
    std::unique_ptr<QIODevice> m_data;
    TempFile *m_spool = nullptr; // m_data, when spooled
    QByteArray m_spoolBuffer;    // written in large blocks
    // Once the header and what came with it are stored, the rest of a spooled
    // message is moved off this thread.
    std::unique_ptr<SpoolPump> m_pump;
    quint64 m_pumpGeneration = 0;
    bool m_complete = false;
    QTimer m_idle;
    QElapsedTimer m_sinceLastByte;

    // Connections whose message went on, until their sender closes.
    std::list<std::unique_ptr<Closing>> m_closing;
    // Senders that came while another was served, in order; meanwhile no
    // other is accepted (they wait in the system's backlog).
    std::deque<Descriptor> m_waiting;
    // The folder of the message under way.
    Descriptor m_folder;
    QByteArray m_buffer;
};

// Shows, once the event loop runs, why a stream receiver could not listen.
void reportListenFailure(const TNMStrmServ *receiver);
