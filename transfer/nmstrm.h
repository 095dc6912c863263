// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class QEventLoop;
class QIODevice;

// The stream sender: one stream message per call, over a connection of its
// own, with the event loop running while it waits.
class TNMStrm : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kPieceSize = 65536;

    explicit TNMStrm(QObject *parent = nullptr);
    ~TNMStrm() override;

    QString Host; // dotted IPv4 address or a host name
    int Port = 6711;
    QByteArray FromName; // code page 950
    int ReportLevel = 0;
    int TimeOut = 0; // not looked at: see StallLimitMs
    // A send that makes no headway for this long fails: a connection that
    // isn't made, data the receiver doesn't take, a reply that doesn't come
    // once the receiver has all of the data.
    int StallLimitMs = 30000;

    qint32 SentBytes = 0;
    qint32 TotalBytes = 0;

    // From the established connection until it is closed; not while connecting.
    bool Transferring() const { return m_state == State::Transferring; }

    // Sends the whole of `stream`, from position 0, as one stream message and
    // returns the reply (16 bytes, or less when the connection ended first).
    // Throws TamsiError on every failure, a cancel and a busy component
    // included; no event of the message comes after a failure.
    QByteArray SendStreamMessage(QIODevice *stream);
    // No more data is written; the call under way closes and throws.
    void CancelTransfer();

    std::function<void(QObject *Sender)> OnPacketSent;
    std::function<void(QObject *Sender)> OnMessageSent;

private:
    enum class State { Idle, Connecting, Transferring };
    enum class Wait { Read, Write };

    void connectToHost();
    void sendAll(const char *data, qint64 size);
    void sendData(QIODevice *stream, qint64 size);
    QByteArray readReply();
    void waitFor(Wait wait);
    qint64 unacknowledged() const;
    void throwIfCancelled() const;
    void raise(const std::function<void(QObject *)> &handler);
    void keepEventsFlowing();
    void closeConnection(bool graceful = false);

    State m_state = State::Idle;
    int m_fd = -1;
    bool m_cancelled = false;
    QEventLoop *m_waitLoop = nullptr;
    QElapsedTimer m_clock;
    qint64 m_lastEvents = 0;
};
