// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/descriptor.h"
#include "transfer/streamoutcome.h"

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Moves the rest of a spooled message from its socket to its file on a thread
// of its own, so that the interface thread does nothing per piece: through a
// pipe in the kernel where it can, otherwise large reads written straight to
// the file. First the file takes the blocks for the whole message at once: a
// full disk shows before the data moves, and writes into blocks already there
// cost the file system far less (on some file systems taking them costs a
// while, hence here). The two descriptors stay the caller's and must outlive
// the pump.
class SpoolPump {
public:
    // Called once, on the pump's thread (or at once, in the constructor, when
    // no thread can be started), unless stopped first: Done when all
    // `left` bytes are in the file, else Reset (the sender ended or broke
    // off, with its errno or 0) or WriteError (with the file's errno).
    using Finished = std::function<void(const StreamOutcome &outcome)>;

    // `size` bytes in all, the last `left` of them still to come.
    SpoolPump(int socket, int file, qint64 size, qint64 left, Finished finished);
    // Stops the thread and waits for it; no Finished after this.
    ~SpoolPump();
    SpoolPump(const SpoolPump &) = delete;
    SpoolPump &operator=(const SpoolPump &) = delete;

    // Milliseconds since the last byte came (or since the start).
    qint64 idleMs() const;

private:
    void run(qint64 size, qint64 left);
    bool waitForData();
    bool throughPipe(qint64 &left, StreamOutcome &outcome);
    bool throughBuffer(qint64 &left, StreamOutcome &outcome);
    void touch();
    char *buffer();

    const int m_socket;
    const int m_file;
    Finished m_finished;
    Descriptor m_wake; // an eventfd that stops the wait for data
    Descriptor m_pipeOut;
    Descriptor m_pipeIn;
    std::unique_ptr<char[]> m_buffer; // where the kernel can't splice
    std::atomic<qint64> m_lastByteMs;
    std::atomic_bool m_stop{false};
    std::thread m_thread;
};
