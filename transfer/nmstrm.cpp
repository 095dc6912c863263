// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/nmstrm.h"

#include "platform/errors.h"
#include "platform/keepalive.h"
#include "platform/netconfig.h"
#include "transfer/streammessage.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QIODevice>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long a run of writes may keep the event loop waiting.
constexpr int kEventsEveryMs = 10;

TamsiError socketError(int code)
{
    return TamsiError(QStringLiteral("Socket error: %1").arg(qt_error_string(code)));
}

sockaddr_in socketAddress(quint32 ipv4, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ipv4);
    return a;
}

} // namespace

TNMStrm::TNMStrm(QObject *parent) : QObject(parent) {}

TNMStrm::~TNMStrm()
{
    m_cancelled = true;
    closeConnection();
}

QByteArray TNMStrm::SendStreamMessage(QIODevice *stream)
{
    if (m_state != State::Idle)
        throw TamsiError(QStringLiteral("A stream message is already being sent"));
    if (!stream || !stream->isReadable())
        throw TamsiError(QStringLiteral("The data to send can't be read"));
    const qint64 size = stream->size();
    if (size > StreamMessage::kMaxDataSize)
        throw TamsiError(QStringLiteral("The data is too large to send: %1 bytes").arg(size));
    if (!stream->isSequential() && !stream->seek(0))
        throw TamsiError(QStringLiteral("The data to send can't be read"));

    m_state = State::Connecting;
    m_cancelled = false;
    m_clock.start();
    m_lastEvents = 0;
    bool done = false;
    const auto cleanup = qScopeGuard([&] {
        closeConnection(done);
        m_state = State::Idle;
    });

    connectToHost();
    m_state = State::Transferring;
    const QByteArray head = StreamMessage::header(FromName, size);
    sendAll(head.constData(), head.size());
    sendData(stream, size);
    raise(OnMessageSent);
    QByteArray answer = readReply();
    done = true;
    return answer;
}

void TNMStrm::CancelTransfer()
{
    if (m_state == State::Idle)
        return;
    m_cancelled = true;
    if (m_waitLoop)
        m_waitLoop->quit();
}

void TNMStrm::connectToHost()
{
    if (Port < 1 || Port > 65535)
        throw TamsiError(QStringLiteral("Invalid port: %1").arg(Port));

    QHostAddress address(Host.trimmed());
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        QHostInfo info;
        if (!Host.trimmed().isEmpty()) {
            QObject context; // drops the answer if the wait ends first
            QEventLoop loop;
            bool answered = false;
            const int id = QHostInfo::lookupHost(Host.trimmed(), &context, [&](const QHostInfo &result) {
                info = result;
                answered = true;
                loop.quit();
            });
            m_waitLoop = &loop;
            loop.exec();
            m_waitLoop = nullptr;
            if (!answered)
                QHostInfo::abortHostLookup(id);
            throwIfCancelled();
            if (!answered)
                throw TamsiError(QStringLiteral("The transfer was interrupted"));
        }
        address.clear();
        for (const QHostAddress &a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
        }
        if (address.isNull())
            throw TamsiError(QStringLiteral("Host not found: %1").arg(Host));
    }

    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw socketError(errno);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // the header and the last piece go at once
    enableKeepAlive(m_fd);

    const QHostAddress local = NetConfig::bindAddress();
    if (local.protocol() == QAbstractSocket::IPv4Protocol) {
        const sockaddr_in from = socketAddress(local.toIPv4Address(), 0);
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0)
            throw socketError(errno);
    }
    const sockaddr_in to = socketAddress(address.toIPv4Address(), quint16(Port));
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS)
            throw socketError(errno);
        waitFor(Wait::Write);
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            throw socketError(error);
    }
}

// Like a blocking write: returns when the kernel has taken all of it.
void TNMStrm::sendAll(const char *data, qint64 size)
{
    while (size > 0) {
        throwIfCancelled();
        const ssize_t n = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor(Wait::Write);
        } else if (n < 0 && errno != EINTR) {
            throw socketError(errno);
        }
    }
}

void TNMStrm::sendData(QIODevice *stream, qint64 size)
{
    SentBytes = 0;
    TotalBytes = qint32(size);
    const std::unique_ptr<char[]> piece(new char[kPieceSize]);
    qint64 left = size;
    while (left > 0) {
        throwIfCancelled();
        const qint64 n = stream->read(piece.get(), std::min(left, kPieceSize));
        if (n <= 0)
            throw TamsiError(QStringLiteral("The data to send can't be read"));
        sendAll(piece.get(), n);
        left -= n;
        SentBytes += qint32(n);
        raise(OnPacketSent);
        keepEventsFlowing();
    }
}

QByteArray TNMStrm::readReply()
{
    QByteArray received;
    char buffer[StreamMessage::kReplySize];
    for (;;) {
        throwIfCancelled();
        const ssize_t n = ::recv(m_fd, buffer, size_t(StreamMessage::kReplySize - received.size()), 0);
        if (n > 0) {
            received.append(buffer, n);
            const StreamMessage::Reply reply = StreamMessage::readReply(received, false);
            if (reply.status == StreamMessage::Status::Complete)
                return reply.bytes;
        } else if (n == 0) {
            return StreamMessage::readReply(received, true).bytes;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(Wait::Read);
        } else if (errno != EINTR) {
            throw socketError(errno);
        }
    }
}

// Runs the event loop until the socket is ready, the exchange is cancelled,
// or nothing has moved for StallLimitMs. The receiver acknowledging data that
// was sent counts as moving: a slow receiver is waited for as long as it takes.
void TNMStrm::waitFor(Wait wait)
{
    QSocketNotifier notifier(m_fd, wait == Wait::Read ? QSocketNotifier::Read : QSocketNotifier::Write);
    QEventLoop loop;
    bool ready = false;
    bool stalled = false;
    connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        notifier.setEnabled(false); // a handler's nested loop must not see it again and again
        ready = true;
        loop.quit();
    });
    QElapsedTimer stillFor;
    stillFor.start();
    qint64 waiting = unacknowledged();
    QTimer watch;
    watch.setInterval(std::clamp(StallLimitMs / 10, 10, 1000));
    connect(&watch, &QTimer::timeout, &loop, [&] {
        if (const qint64 now = unacknowledged(); now != waiting) {
            waiting = now;
            stillFor.start();
        } else if (stillFor.elapsed() >= StallLimitMs && !ready) {
            watch.stop();
            stalled = true;
            loop.quit();
        }
    });
    watch.start();
    m_waitLoop = &loop;
    loop.exec();
    m_waitLoop = nullptr;
    m_lastEvents = m_clock.elapsed();
    throwIfCancelled();
    if (stalled && !ready)
        throw TamsiError(QStringLiteral("The receiver stopped answering"));
    if (!ready)
        throw TamsiError(QStringLiteral("The transfer was interrupted"));
}

// Bytes written that the receiver has not acknowledged yet.
qint64 TNMStrm::unacknowledged() const
{
    int bytes = 0;
    return ::ioctl(m_fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

void TNMStrm::throwIfCancelled() const
{
    if (m_cancelled)
        throw TamsiError(QStringLiteral("The transfer was cancelled"));
}

// The send stands still until the handler returns, whatever loops it runs.
void TNMStrm::raise(const std::function<void(QObject *)> &handler)
{
    if (handler)
        handler(this);
    throwIfCancelled();
}

// While the kernel keeps taking data no wait comes; let the other events in
// now and then all the same.
void TNMStrm::keepEventsFlowing()
{
    if (m_clock.elapsed() - m_lastEvents < kEventsEveryMs)
        return;
    QCoreApplication::processEvents();
    m_lastEvents = m_clock.elapsed();
}

void TNMStrm::closeConnection(bool graceful)
{
    if (m_fd < 0)
        return;
    if (!graceful) {
        // A reset: the receiver sees at once that the message is broken off.
        const linger abortive{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(m_fd);
    m_fd = -1;
}
