// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/nmstrm.h"

#include "platform/errors.h"
#include "desktop/keepalive.h"
#include "desktop/netconfig.h"
#include "transfer/streammessage.h"

#include <QFileDevice>
#include <QHostAddress>
#include <QHostInfo>
#include <QIODevice>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <linux/sockios.h>
#include <csignal>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// How long one notification may go on writing before the other events get
// their turn.
constexpr qint64 kWriteSliceMs = 8;

// sendfile has no MSG_NOSIGNAL: while this lives, a write to a socket the
// peer has reset fails with EPIPE instead of ending the program.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~PipeSignalHeld()
    {
        if (!m_wasPending) { // one that came meanwhile is dropped
            const timespec none{};
            while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_pipe;
    sigset_t m_old;
    bool m_wasPending = false;
};

} // namespace

TNMStrm::TNMStrm(QObject *parent) : QObject(parent)
{
    connect(&m_watch, &QTimer::timeout, this, &TNMStrm::watchStall);
}

TNMStrm::~TNMStrm()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    dropNotifiers();
    if (m_state != State::Idle)
        m_fd.closeAbortively();
}

bool TNMStrm::Start(QIODevice *stream)
{
    if (busy())
        return false;
    ++m_exchange;
    m_state = State::LookingUp;
    m_source = stream;
    m_outcome = {};
    m_reply.clear();
    m_pending.clear();
    m_written = 0;
    m_pendingIsData = false;
    m_dataDone = false;
    m_untoldPieces.clear();
    m_toldMessageSent = false;
    m_lastQueued = -1;
    m_still.start();
    m_watch.start(std::clamp(StallLimitMs / 10, 10, 1000));

    if (!stream || !stream->isReadable()) {
        fail(StreamOutcome::Kind::ReadError);
        return true;
    }
    m_size = stream->size();
    if (m_size > StreamMessage::kMaxDataSize) {
        fail(StreamOutcome::Kind::SizeRefused); // before any data byte
        return true;
    }
    if (!stream->isSequential() && !stream->seek(0)) {
        fail(StreamOutcome::Kind::ReadError);
        return true;
    }
    m_fileFd = -1;
    m_readPiece = kPieceSize;
    if (const auto *file = qobject_cast<QFileDevice *>(stream); file && file->handle() >= 0) {
        m_readPiece = kFilePieceSize;
        struct stat status {};
        if (::fstat(file->handle(), &status) == 0 && S_ISREG(status.st_mode))
            m_fileFd = file->handle();
    }
    if (Port < 1 || Port > 65535) {
        fail(StreamOutcome::Kind::NetworkError, EINVAL);
        return true;
    }

    const QString host = Host.trimmed();
    const QHostAddress address(host);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        connectTo(address);
        return true;
    }
    if (host.isEmpty()) {
        fail(StreamOutcome::Kind::HostNotFound);
        return true;
    }
    const quint64 exchange = m_exchange;
    m_lookupId = QHostInfo::lookupHost(host, this, [this, exchange](const QHostInfo &info) {
        if (exchange != m_exchange || m_state != State::LookingUp)
            return;
        m_lookupId = -1;
        for (const QHostAddress &a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                connectTo(a);
                return;
            }
        }
        fail(StreamOutcome::Kind::HostNotFound);
    });
    return true;
}

void TNMStrm::CancelTransfer()
{
    fail(StreamOutcome::Kind::Cancelled);
}

void TNMStrm::setHeld(bool held)
{
    m_held = held;
    m_still.start();
    if (m_writeNotifier && m_state == State::Sending)
        m_writeNotifier->setEnabled(!held);
}

void TNMStrm::connectTo(const QHostAddress &address)
{
    m_state = State::Connecting;
    m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_fd) {
        failForErrno(errno);
        return;
    }
    const int one = 1;
    ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // the header and the last piece go at once
    enableKeepAlive(m_fd.get());

    const QHostAddress local = NetConfig::bindAddress();
    if (local.protocol() == QAbstractSocket::IPv4Protocol) {
        const sockaddr_in from = ipv4SocketAddress(local.toIPv4Address(), 0);
        if (::bind(m_fd.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            failForErrno(errno);
            return;
        }
    }
    m_readNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TNMStrm::readable);
    m_writeNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TNMStrm::writable);

    const sockaddr_in to = ipv4SocketAddress(address.toIPv4Address(), quint16(Port));
    if (::connect(m_fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        connected();
    else if (errno != EINPROGRESS)
        failForErrno(errno);
    // Otherwise the write notification tells when the connection is made.
}

void TNMStrm::connected()
{
    m_state = State::Sending;
    m_still.start();
    m_pending = StreamMessage::header(FromName, m_size);
    m_written = 0;
    m_pendingIsData = false;
    m_left = m_size;
    m_offset = 0;
    m_sent = 0;
    SentBytes = 0;
    TotalBytes = qint32(m_size);
    m_writeNotifier->setEnabled(!m_held);
}

void TNMStrm::writable()
{
    if (m_state == State::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            failForErrno(error);
        else
            connected();
    }
    if (m_state == State::Sending)
        pump();
}

// Writes until the kernel takes no more, the slice is used up or a piece is
// complete: each piece is told of from the event loop before the next one
// goes, so that what its handler does (a cancel, a file that changed) is
// seen first.
void TNMStrm::pump()
{
    if (m_held)
        return;
    const quint64 exchange = m_exchange;
    QElapsedTimer slice;
    slice.start();
    std::optional<PipeSignalHeld> pipeHeld;
    while (m_state == State::Sending && exchange == m_exchange && !m_held) {
        if (!m_untoldPieces.empty()) {
            m_writeNotifier->setEnabled(false); // until it is told
            return;
        }
        if (m_written == m_pending.size() && m_fileFd >= 0 && m_left > 0) {
            if (!pipeHeld)
                pipeHeld.emplace();
            if (!sendFromFile() || slice.elapsed() >= kWriteSliceMs)
                return;
            continue;
        }
        if (m_written == m_pending.size() && !nextPiece())
            return;
        const ssize_t n = ::send(m_fd.get(), m_pending.constData() + m_written, size_t(m_pending.size() - m_written),
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                failForErrno(errno);
            return; // the next write notification goes on
        }
        m_written += n;
        m_still.start();
        if (m_written < m_pending.size())
            continue;
        if (m_pendingIsData)
            pieceWritten(qint32(m_pending.size()));
        if (slice.elapsed() >= kWriteSliceMs)
            return; // the notifier comes again at once while the socket takes more
    }
}

// Lets the kernel take what it can straight from the file; true while it
// may take more now. Progress counts what it took.
bool TNMStrm::sendFromFile()
{
    // Before the call that could complete the message: a file that is no
    // longer the announced size fails the exchange first.
    if (m_left <= kFilePieceSize) {
        struct stat status {};
        if (::fstat(m_fileFd, &status) != 0) {
            fail(StreamOutcome::Kind::ReadError, errno);
            return false;
        }
        if (status.st_size != m_size) {
            fail(StreamOutcome::Kind::SourceChanged);
            return false;
        }
    }
    const ssize_t n = ::sendfile(m_fd.get(), m_fileFd, &m_offset, size_t(std::min(m_left, kFilePieceSize)));
    if (n > 0) {
        m_left -= n;
        m_still.start();
        pieceWritten(qint32(n));
        return true;
    }
    if (n == 0) {
        fail(StreamOutcome::Kind::SourceChanged); // the file ends before the announced size
        return false;
    }
    switch (errno) {
    case EINTR: return true;
    case EAGAIN: return false; // the next write notification goes on
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
        // A file system the kernel can't send from: read it from here on.
        m_fileFd = -1;
        if (!m_source->seek(m_offset)) {
            fail(StreamOutcome::Kind::ReadError, EIO);
            return false;
        }
        return true;
    case EIO: fail(StreamOutcome::Kind::ReadError, EIO); return false;
    default: failForErrno(errno); return false;
    }
}

// The next piece of the source into m_pending; false when there is none
// (all written: now the reply is awaited) or the exchange failed.
bool TNMStrm::nextPiece()
{
    if (m_left == 0) {
        m_state = State::AwaitingReply;
        m_dataDone = true;
        m_writeNotifier->setEnabled(false);
        m_readNotifier->setEnabled(true);
        postEvents();
        return false;
    }
    const qint64 want = std::min(m_left, m_readPiece);
    m_pending.resize(want);
    qint64 got = 0;
    while (got < want) {
        const qint64 n = m_source->read(m_pending.data() + got, want - got);
        if (n < 0) {
            fail(StreamOutcome::Kind::ReadError, EIO);
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    m_left -= got;
    // Exactly what was announced, or nothing: a source that ended early, or
    // that is longer now than when its size went out, fails the exchange
    // before its last piece could complete a message of other data.
    if (got < want || (m_left == 0 && !m_source->isSequential() && m_source->size() != m_size)) {
        fail(StreamOutcome::Kind::SourceChanged);
        return false;
    }
    m_written = 0;
    m_pendingIsData = true;
    return true;
}

void TNMStrm::readable()
{
    if (m_state != State::AwaitingReply)
        return;
    for (;;) {
        char buffer[StreamMessage::kReplySize];
        const ssize_t n = ::recv(m_fd.get(), buffer, size_t(StreamMessage::kReplySize - m_reply.size()), 0);
        if (n > 0) {
            m_reply.append(buffer, n);
            m_still.start();
            if (m_reply.size() == StreamMessage::kReplySize) {
                finish({});
                break;
            }
            continue;
        }
        if (n == 0) {
            fail(StreamOutcome::Kind::Reset); // ended without the whole reply: not known to be kept
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failForErrno(errno);
        }
        break;
    }
}

// Waiting counts as moving while the receiver acknowledges data written: a
// slow receiver is waited for as long as it takes.
void TNMStrm::watchStall()
{
    if (m_state == State::Idle) {
        m_watch.stop();
        return;
    }
    if (m_held) {
        m_still.start();
        return;
    }
    if (const qint64 queued = unacknowledged(); queued != m_lastQueued) {
        m_lastQueued = queued;
        m_still.start();
        return;
    }
    if (m_still.elapsed() >= StallLimitMs)
        fail(StreamOutcome::Kind::Stalled);
}

qint64 TNMStrm::unacknowledged() const
{
    int bytes = 0;
    return m_fd && ::ioctl(m_fd.get(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

void TNMStrm::failForErrno(int error)
{
    switch (error) {
    case ECONNREFUSED: fail(StreamOutcome::Kind::Refused, error); return;
    case ECONNRESET:
    case EPIPE: fail(StreamOutcome::Kind::Reset, error); return;
    default: fail(StreamOutcome::Kind::NetworkError, error); return;
    }
}

void TNMStrm::fail(StreamOutcome::Kind kind, int error)
{
    finish({kind, error});
}

void TNMStrm::finish(const StreamOutcome &outcome)
{
    if (m_state == State::Idle)
        return;
    const bool dataBegan = Transferring();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    dropNotifiers();
    if (outcome.ok())
        m_fd.close();
    else
        m_fd.closeAbortively(); // the receiver sees at once that the message is broken off
    m_state = State::Idle;
    m_watch.stop();
    m_source = nullptr;
    m_fileFd = -1;
    m_outcome = outcome;
    if (!outcome.ok()) {
        // No event of the message comes after a failure.
        m_untoldPieces.clear();
        m_toldMessageSent = true;
        if (dataBegan)
            SentBytes = m_sent;
    }
    m_endUntold = true;
    postEvents();
}

void TNMStrm::pieceWritten(qint32 bytes)
{
    m_sent += bytes;
    m_untoldPieces.push_back(m_sent);
    postEvents();
    if (m_left == 0 && m_written == m_pending.size())
        nextPiece(); // the last: the message is told as sent right after it
}

void TNMStrm::postEvents()
{
    if (std::exchange(m_eventsPosted, true))
        return;
    QMetaObject::invokeMethod(this, &TNMStrm::raiseEvents, Qt::QueuedConnection);
}

// A handler may cancel, and an end handler may start the next exchange:
// whatever it changes is seen before the next event is chosen.
void TNMStrm::raiseEvents()
{
    m_eventsPosted = false;
    const QPointer<TNMStrm> self(this);
    const auto raise = [&self](const std::function<void()> &handler) {
        ErrorDisplay::guard(handler);
        return !self.isNull(); // a handler may have let this go
    };
    for (;;) {
        if (!m_untoldPieces.empty()) {
            SentBytes = m_untoldPieces.front();
            m_untoldPieces.pop_front();
            if (!raise([this] { if (OnPacketSent) OnPacketSent(this); }))
                return;
            if (m_untoldPieces.empty() && m_state == State::Sending && m_writeNotifier)
                m_writeNotifier->setEnabled(!m_held); // the next piece may go
        } else if (m_dataDone && !m_toldMessageSent) {
            m_toldMessageSent = true;
            if (!raise([this] { if (OnMessageSent) OnMessageSent(this); }))
                return;
        } else if (m_endUntold && m_state == State::Idle) {
            m_endUntold = false;
            const StreamOutcome outcome = m_outcome;
            raise([this, &outcome] { if (OnEnd) OnEnd(this, outcome); });
            return; // a next exchange tells of its own
        } else {
            return;
        }
    }
}

// Possibly from inside one of their own notifications: they go later.
void TNMStrm::dropNotifiers()
{
    for (QSocketNotifier *n : {std::exchange(m_readNotifier, nullptr), std::exchange(m_writeNotifier, nullptr)}) {
        if (n) {
            n->setEnabled(false);
            n->disconnect(this);
            n->deleteLater();
        }
    }
}
