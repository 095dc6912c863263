// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/descriptor.h"
#include "transfer/streamoutcome.h"

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Moves the rest of a spooled message from its socket to its file on a thread
// of its own, so that the interface thread does nothing per piece: through a
// pipe in the kernel where it can, otherwise large reads written straight to
// the file. First the file is given room for the whole message without a byte
// written (blocks asked for beyond its end, or else the free space looked at):
// a full disk shows before the data moves. The thread works on descriptors of
// its own, so that stopping it never waits for it (taking the blocks can take
// a while).
class SpoolPump {
public:
    // Called once, on the pump's thread (or at once, in the constructor, when
    // no thread can be started), unless stopped first: Done when all
    // `left` bytes are in the file, else Reset (the sender ended or broke
    // off, with its errno or 0) or WriteError (with the file's errno).
    using Finished = std::function<void(const StreamOutcome &outcome)>;
    // Makes room for `size` bytes in the file `fd`: 0 or an errno value.
    using Reserve = std::function<int(int fd, qint64 size)>;

    // `size` bytes in all, the last `left` of them still to come.
    SpoolPump(int socket, int file, qint64 size, qint64 left, Finished finished);
    // Tells the thread to stop and returns at once; no Finished after this.
    ~SpoolPump();
    SpoolPump(const SpoolPump &) = delete;
    SpoolPump &operator=(const SpoolPump &) = delete;

    // Milliseconds since the last byte came (or since the start).
    qint64 idleMs() const;

    // For tests: room is made by `reserve` instead (unset: the usual way).
    static void setReserve(Reserve reserve);
    // The usual way.
    static int reserve(int fd, qint64 size);

private:
    struct Run;
    std::shared_ptr<Run> m_run;
};
