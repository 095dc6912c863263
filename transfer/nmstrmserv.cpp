// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/nmstrmserv.h"

#include "platform/errors.h"
#include "platform/keepalive.h"
#include "platform/netconfig.h"
#include "transfer/filesave.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qsizetype kReadSize = 1 << 20;
// Reads per wake-up, so that one fast sender can't keep the other events out.
constexpr int kReadsPerWake = 4;
// Senders that got their reply but keep the connection open.
constexpr int kMaxClosing = 16;

// A reset rather than an orderly end: the sender can't take a refused or
// broken-off message for a delivered one.
void closeAbortively(int fd)
{
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

QHostAddress peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

} // namespace

// Hands each accepted connection over as a bare descriptor.
class TNMStrmServ::Listener : public QTcpServer {
public:
    explicit Listener(TNMStrmServ *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    void incomingConnection(qintptr handle) override { m_owner->accept(int(handle)); }

private:
    TNMStrmServ *m_owner;
};

TNMStrmServ::TNMStrmServ(int port, QObject *parent)
    : QObject(parent), m_listener(new Listener(this)), m_requestedPort(port)
{
    if (port < 0 || port > 65535 || !m_listener->listen(NetConfig::listenAddress(), quint16(port)))
        m_listenError = m_listener->errorString();
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &TNMStrmServ::checkIdle);
}

TNMStrmServ::~TNMStrmServ()
{
    drop();
    for (QSocketNotifier *n : std::as_const(m_closing)) {
        const int fd = int(n->socket());
        delete n;
        ::close(fd);
    }
}

int TNMStrmServ::Port() const
{
    return m_listener->isListening() ? m_listener->serverPort() : m_requestedPort;
}

bool TNMStrmServ::isListening() const
{
    return m_listener->isListening();
}

void TNMStrmServ::CancelTransfer()
{
    drop();
}

void TNMStrmServ::accept(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool allowed = !Transferring();
    if (allowed && AcceptFrom) {
        try {
            allowed = AcceptFrom(peerOf(fd));
        } catch (...) {
            allowed = false;
        }
    }
    if (!allowed) {
        closeAbortively(fd);
        return;
    }
    enableKeepAlive(fd);
    m_fd = fd;
    m_reader = StreamMessage::Reader(MaxDataSize);
    m_complete = false;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TNMStrmServ::receive);
    m_sinceLastByte.start();
    m_idle.start(IdleLimitMs);
}

void TNMStrmServ::receive()
{
    if (m_buffer.size() != kReadSize)
        m_buffer.resize(kReadSize);
    for (int i = 0; i < kReadsPerWake && m_fd >= 0 && !m_complete; ++i) {
        const ssize_t n = ::recv(m_fd, m_buffer.data(), size_t(m_buffer.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            drop(); // ended before the whole message came
            return;
        }
        m_sinceLastByte.start();
        const StreamMessage::Reader::Step step = m_reader.feed(QByteArrayView(m_buffer.constData(), n));
        if (step.status == StreamMessage::Status::NotANumber || step.status == StreamMessage::Status::TooLarge
            || (m_reader.headerDone() && !m_data && !startData())) {
            drop();
            return;
        }
        if (!step.data.isEmpty() && m_data->write(step.data.data(), step.data.size()) != step.data.size()) {
            drop();
            return;
        }
        if (step.status == StreamMessage::Status::Complete)
            complete();
    }
}

// Small data stays in memory; the rest goes to a file next to where it will
// be saved, so that saving needs no second copy.
bool TNMStrmServ::startData()
{
    if (m_reader.dataSize() <= kMemoryLimit) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->open(QIODevice::ReadWrite);
        m_data = std::move(buffer);
        return true;
    }
    auto spool = std::make_unique<TempFile>(QDir::current());
    if (!spool->isOpen())
        spool = std::make_unique<TempFile>(QDir::temp());
    if (!spool->isOpen())
        return false;
    m_data = std::move(spool);
    return true;
}

void TNMStrmServ::complete()
{
    const QByteArray reply = StreamMessage::reply();
    ::send(m_fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL); // a fresh connection takes 16 bytes
    m_complete = true;
    m_idle.stop();
    m_notifier->setEnabled(false);
    // Handed on from the event loop, not from inside the read.
    QMetaObject::invokeMethod(this, &TNMStrmServ::deliver, Qt::QueuedConnection);
}

void TNMStrmServ::deliver()
{
    if (m_fd < 0 || !m_complete)
        return; // cancelled meanwhile
    const QByteArray from = m_reader.name();
    const std::unique_ptr<QIODevice> data = std::move(m_data);
    delete m_notifier;
    m_notifier = nullptr;
    waitForClose(std::exchange(m_fd, -1));
    m_reader = StreamMessage::Reader();
    m_complete = false;

    data->seek(0);
    if (OnMSG)
        ErrorDisplay::guard([&] { OnMSG(this, from, data.get()); });
}

void TNMStrmServ::drop()
{
    if (m_fd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    m_idle.stop();
    closeAbortively(std::exchange(m_fd, -1));
    m_data.reset();
    m_reader = StreamMessage::Reader();
    m_complete = false;
}

// The timer is not moved at every read; it looks at when the last byte came.
void TNMStrmServ::checkIdle()
{
    if (m_fd < 0 || m_complete)
        return;
    const qint64 idle = m_sinceLastByte.elapsed();
    if (idle >= IdleLimitMs)
        drop();
    else
        m_idle.start(int(IdleLimitMs - idle));
}

void TNMStrmServ::waitForClose(int fd)
{
    if (m_closing.size() >= kMaxClosing) {
        QSocketNotifier *oldest = m_closing.takeFirst();
        const int oldFd = int(oldest->socket());
        delete oldest;
        ::close(oldFd);
    }
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_closing.append(notifier);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd] {
        char scrap[4096];
        const ssize_t n = ::recv(fd, scrap, sizeof scrap, 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return;
        m_closing.removeOne(notifier);
        notifier->deleteLater();
        notifier->setEnabled(false);
        ::close(fd);
    });
}

void reportListenFailure(const TNMStrmServ *receiver)
{
    if (receiver->isListening())
        return;
    const QString text = receiver->listenError();
    QTimer::singleShot(0, QCoreApplication::instance(), [text] { ErrorDisplay::show(text); });
}
