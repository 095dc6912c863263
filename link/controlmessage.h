// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A control message, as it travels on the control connection:
//
//   message  = command payload | chat
//   command  = "CommandRequest00" .. "CommandRequest05"   ; 16 ASCII bytes, case counts
//   payload  = *byte                                      ; may be empty
//   chat     = *byte                                      ; anything else, the whole message
//
// Bytes are code page 950 text. There is no terminator and no length, so a
// read is cut before every command word: messages that arrive together are
// handled one by one. Chat that the network split over reads arriving close
// together is joined again (Reader).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <optional>

namespace ControlMessage {

constexpr qsizetype kWordLength = 16;

enum class Command {
    Offer = 0,        // CommandRequest00: a file name is offered
    Progress = 1,     // CommandRequest01: "sent / total"
    Abort = 2,        // CommandRequest02: text to show
    CameraStarted = 3, // CommandRequest03: show the remote picture window
    WatchCamera = 4,  // CommandRequest04: show the capture window
    StopCamera = 5,   // CommandRequest05: close the capture window
    Chat,
};

struct Message {
    Command command = Command::Chat;
    QByteArray payload; // the bytes after the word; for chat the whole message
    friend bool operator==(const Message &, const Message &) = default;
};

QByteArray word(Command command);
Message classify(QByteArrayView message);

// One read cut before every command word, in order. Bytes before the first
// word are chat; a read without a word is one piece, an empty read included.
QList<QByteArray> splitAtCommandWords(QByteArrayView read);

// Turns the reads of one connection into messages. Commands go on at once;
// chat waits for the quiet time, and a read within it that does not begin
// with a command word continues the same chat (a person cannot send twice
// that fast). A command word ends the chat held before it. Chat goes on in
// pieces of at most kMaxChatPiece bytes, so that a peer that never pauses
// can't make it grow without bound.
//
// Messages go on in order, in slices of at most kSliceMs a turn of the event
// loop: one read of thousands of messages leaves room between its slices for
// painting, timers and the other connection. The reader tells when so many
// wait that no more should be read for now, and when there is room again.
class Reader {
public:
    static constexpr qsizetype kMaxChatPiece = 64 * 1024;
    static constexpr int kSliceMs = 8;
    static constexpr qsizetype kMaxWaiting = 4096;
    static constexpr qsizetype kMaxWaitingBytes = 1 << 20;

    using Deliver = std::function<void(const Message &)>;
    explicit Reader(Deliver deliver, int quietMs = 50);

    void take(QByteArrayView read);
    // Hands on at once all that waits and the chat held now, if any.
    void flush();
    bool holdsChat() const { return m_held.has_value(); }
    // Messages read and not handed on yet.
    qsizetype waiting() const { return qsizetype(m_waiting.size()); }
    // Told true once kMaxWaiting messages or kMaxWaitingBytes of them wait,
    // false once both have fallen to half.
    void setOnFull(std::function<void(bool full)> onFull) { m_onFull = std::move(onFull); }
    // Told after each slice, before the event loop goes on.
    void setOnSliceEnd(std::function<void()> onSliceEnd) { m_onSliceEnd = std::move(onSliceEnd); }
    QTimer &quietTimer() { return m_quiet; }

private:
    static void cutLongChat(QByteArray &chat, QList<Message> &out, bool all);
    void handOn(bool all);
    void releaseHeld();

    Deliver m_deliver;
    std::optional<QByteArray> m_held;
    QTimer m_quiet;
    std::deque<Message> m_waiting;
    qsizetype m_waitingBytes = 0;
    QTimer m_nextSlice;
    bool m_handing = false;
    bool m_full = false;
    std::function<void(bool)> m_onFull;
    std::function<void()> m_onSliceEnd;
};

// The announced name cut to a bare file name: everything up to and including
// the last '\\', '/' or ':' that begins a character is dropped.
QByteArray bareFileName(QByteArrayView name);

struct Progress {
    std::optional<qint32> sent;  // read as "%d / %d"; empty when not there
    std::optional<qint32> total;
    QByteArray statusText;       // built from the received digits themselves
    friend bool operator==(const Progress &, const Progress &) = default;
};
Progress parseProgress(QByteArrayView payload);

// "," before every group of three counted from the right.
// The status text is cut to what a status bar can show.
constexpr qsizetype kStatusTextLimit = 256;
QByteArray GroupDigits(QByteArrayView text);

// "1,234 / 567,890 Bytes"
QByteArray progressStatus(QByteArrayView sent, QByteArrayView total);
// "CommandRequest01" "1234 / 567890"
QByteArray progressMessage(qint32 sent, qint32 total);

// Which end broke a transfer off, as the texts a copy sends with its abort
// say; a peer may send any other text.
enum class Aborted { BySender, ByReceiver, Unknown };
// The text of the abort, as it goes on the wire (before code page 950).
QString abortText(Aborted by);
// "CommandRequest02" and the text, in code page 950.
QByteArray abortMessage(Aborted by);
Aborted abortedBy(const QString &text);

} // namespace ControlMessage
