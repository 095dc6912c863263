#pragma once

// A control message, as it travels on the control connection:
//
//   message  = command payload | chat
//   command  = "CommandRequest00" .. "CommandRequest05"   ; 16 ASCII bytes, case counts
//   payload  = *byte                                      ; may be empty
//   chat     = *byte                                      ; anything else, the whole message
//
// Bytes are code page 950 text. There is no terminator and no length: all
// that one read notification brings is one message, so messages that arrive
// together are one, and one that arrives in two reads is two.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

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
QByteArray GroupDigits(QByteArrayView text);

// "1,234 / 567,890 Bytes"
QByteArray progressStatus(QByteArrayView sent, QByteArrayView total);
// "CommandRequest01" "1234 / 567890"
QByteArray progressMessage(qint32 sent, qint32 total);

} // namespace ControlMessage
