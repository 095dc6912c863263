// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// How one stream exchange ended, as the sender or the receiver saw it.
struct StreamOutcome {
    enum class Kind {
        Done,          // the sender has the reply; the receiver has every byte and replied
        Cancelled,     // this side's own CancelTransfer
        HostNotFound,  // the receiver's address could not be looked up
        Refused,       // nobody took the connection
        Reset,         // the other side closed or reset the connection before the end
        Stalled,       // nothing moved for the time limit
        SizeRefused,   // more data than the limit
        BadHeader,     // a number field that is not a number
        SourceChanged, // the data to send shrank or grew while it was sent
        ReadError,     // reading the data to send
        WriteError,    // storing what arrived
        NotAdmitted,   // the receiving side can't keep this message (see `error`)
        NetworkError,  // any other failed socket call
    };

    Kind kind = Kind::Done;
    int error = 0; // the errno value behind it, where the system gave one

    bool ok() const { return kind == Kind::Done; }
    // A short reason in the program's language, to follow a colon in a box.
    QString reason() const;
};
