// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/descriptor.h"
#include "transfer/streamoutcome.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>

#include <sys/types.h>

class QHostAddress;
class QIODevice;
class QSocketNotifier;

// The stream sender: one stream message per exchange, over a connection of
// its own. The exchange runs on its socket's notifications (connecting,
// header and data, waiting for the reply, done or failed); the caller starts
// it and hears of its progress and its end through events.
class TNMStrm : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kPieceSize = 65536;
    // A file's data goes in larger pieces: straight from the file to the
    // socket where the system can, else read in blocks of this size.
    static constexpr qint64 kFilePieceSize = 1 << 20;

    explicit TNMStrm(QObject *parent = nullptr);
    ~TNMStrm() override;

    QString Host; // dotted IPv4 address or a host name
    int Port = 6711;
    QByteArray FromName; // code page 950
    int ReportLevel = 0;
    int TimeOut = 0; // not looked at: see StallLimitMs
    // An exchange that makes no headway for this long fails: a connection
    // that isn't made, data the receiver doesn't take, a reply that doesn't
    // come once the receiver has all of the data.
    int StallLimitMs = 30000;

    // As the events tell them: SentBytes is the count of the piece just told.
    qint32 SentBytes = 0;
    qint32 TotalBytes = 0;

    // From the established connection until it is closed; not while connecting.
    bool Transferring() const { return m_state == State::Sending || m_state == State::AwaitingReply; }
    // An exchange is under way, or its end has not been told yet.
    bool busy() const { return m_state != State::Idle || m_endUntold; }

    // Starts sending the whole of `stream`, from position 0, as one stream
    // message, and returns at once; `stream` must stay open until OnEnd.
    // False, and nothing else happens, while busy().
    bool Start(QIODevice *stream);
    // No more data is written; the exchange ends as Cancelled.
    void CancelTransfer();

    // For tests: while held no data goes out and the stall clock stands still.
    void setHeld(bool held);
    bool held() const { return m_held; }

    // Raised from the event loop, in order, each once, never inside the call
    // that caused them.
    std::function<void(QObject *Sender)> OnPacketSent;  // after each piece written
    std::function<void(QObject *Sender)> OnMessageSent; // once the last data byte is written
    // Once per exchange, last: Done when the whole reply came, otherwise why not.
    std::function<void(QObject *Sender, const StreamOutcome &outcome)> OnEnd;

private:
    enum class State { Idle, LookingUp, Connecting, Sending, AwaitingReply };

    void connectTo(const QHostAddress &address);
    void connected();
    void writable();
    void readable();
    void pump();
    bool nextPiece();
    bool sendFromFile();
    void watchStall();
    qint64 unacknowledged() const;
    void fail(StreamOutcome::Kind kind, int error = 0);
    void failForErrno(int error);
    void finish(const StreamOutcome &outcome);
    void pieceWritten(qint32 bytes);
    void postEvents();
    void raiseEvents();
    void dropNotifiers();

    State m_state = State::Idle;
    quint64 m_exchange = 0; // counts the exchanges begun
    Descriptor m_fd;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    int m_lookupId = -1;
    bool m_held = false;

    QIODevice *m_source = nullptr;
    qint64 m_size = 0;
    qint64 m_left = 0;       // data bytes not read from the source yet
    qint64 m_readPiece = kPieceSize;
    int m_fileFd = -1;       // the source's own descriptor while the kernel copies from it
    off_t m_offset = 0;      // where in it the kernel goes on
    QByteArray m_pending;    // header or piece being written
    qsizetype m_written = 0; // of m_pending
    bool m_pendingIsData = false;
    bool m_dataDone = false;
    QByteArray m_reply;

    QTimer m_watch;
    QElapsedTimer m_still; // since something last moved
    qint64 m_lastQueued = -1;

    // Events not raised yet.
    qint32 m_sent = 0;                // data bytes written
    std::deque<qint32> m_untoldPieces; // m_sent after each piece not told yet
    bool m_toldMessageSent = false;
    bool m_endUntold = false;
    bool m_eventsPosted = false;
    StreamOutcome m_outcome;
};
