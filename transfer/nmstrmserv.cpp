// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/nmstrmserv.h"

#include "platform/controlsocket.h"
#include "platform/errors.h"
#include "desktop/keepalive.h"
#include "desktop/netconfig.h"
#include "desktop/systemerror.h"
#include "transfer/filesave.h"
#include "transfer/spoolpump.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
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
constexpr size_t kMaxClosing = 16;
// Senders that wait while one is served; they come only in one batch of
// accepts, since accepting pauses at the first.
constexpr size_t kMaxWaiting = 8;
// What such a sender may still send before it is cut off.
constexpr qint64 kAfterReplyBudget = 64 * 1024;
// The spool is written in blocks of this size.
constexpr qsizetype kSpoolBlock = 1 << 20;
// Less data than this still to come is read here: a thread for it would
// cost more than it saves (a batch of small files is many such messages).
constexpr qint64 kPumpFrom = 1 << 20;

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

// A connection whose message went on, until its sender closes.
struct TNMStrmServ::Closing {
    Descriptor fd;
    std::unique_ptr<QSocketNotifier> notifier;
    qint64 taken = 0;
};

TNMStrmServ::TNMStrmServ(int port, QObject *parent)
    : QObject(parent), m_listener(new Listener(this)), m_requestedPort(port)
{
    if (port < 0 || port > 65535)
        m_listenError = socketErrorText(EINVAL);
    else if (!m_listener->listen(NetConfig::listenAddress(), quint16(port)))
        m_listenError = socketErrorText(socketErrorCode(m_listener->serverError()));
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &TNMStrmServ::checkIdle);
}

TNMStrmServ::~TNMStrmServ()
{
    OnEnd = nullptr;
    drop({StreamOutcome::Kind::Cancelled});
    m_closing.clear();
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
    drop({StreamOutcome::Kind::Cancelled});
}

void TNMStrmServ::accept(int handle)
{
    Descriptor fd(handle);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    bool allowed = true;
    if (AcceptFrom) {
        try {
            allowed = AcceptFrom(peerOf(fd.get()));
        } catch (...) {
            allowed = false;
        }
    }
    if (!allowed || m_waiting.size() >= kMaxWaiting) {
        fd.closeAbortively();
        return;
    }
    if (Transferring() || !m_waiting.empty()) {
        m_waiting.push_back(std::move(fd));
        m_listener->pauseAccepting();
        return;
    }
    serve(std::move(fd));
}

void TNMStrmServ::serveWaiting()
{
    if (Transferring())
        return;
    if (m_waiting.empty()) {
        m_listener->resumeAccepting();
        return;
    }
    Descriptor next = std::move(m_waiting.front());
    m_waiting.pop_front();
    if (m_waiting.empty())
        m_listener->resumeAccepting();
    serve(std::move(next));
}

void TNMStrmServ::serve(Descriptor fd)
{
    enableKeepAlive(fd.get());
    m_fd = std::move(fd);
    m_reader = StreamMessage::Reader(MaxDataSize);
    m_complete = false;
    m_notifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TNMStrmServ::receive);
    m_sinceLastByte.start();
    m_idle.start(IdleLimitMs);
}

void TNMStrmServ::receive()
{
    if (m_pump)
        return;
    if (m_buffer.size() != kReadSize)
        m_buffer.resize(kReadSize);
    for (int i = 0; i < kReadsPerWake && m_fd && !m_complete; ++i) {
        const ssize_t n = ::recv(m_fd.get(), m_buffer.data(), size_t(m_buffer.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            drop({StreamOutcome::Kind::Reset, n < 0 ? errno : 0}); // ended before the whole message came
            return;
        }
        m_sinceLastByte.start();
        const StreamMessage::Reader::Step step = m_reader.feed(QByteArrayView(m_buffer.constData(), n));
        if (step.status == StreamMessage::Status::NotANumber) {
            drop({StreamOutcome::Kind::BadHeader});
            return;
        }
        if (step.status == StreamMessage::Status::TooLarge) {
            drop({StreamOutcome::Kind::SizeRefused});
            return;
        }
        if (m_reader.headerDone() && !m_data && !startData())
            return;
        if (!step.data.isEmpty() && !store(step.data))
            return;
        if (step.status == StreamMessage::Status::Complete) {
            complete();
        } else if (m_spool && m_reader.dataLeft() > kPumpFrom) {
            // The header is read; what is left of the message is data only,
            // enough of it to be worth a thread of its own.
            if (!flushSpool())
                return;
            startPump();
            return;
        }
    }
}

void TNMStrmServ::startPump()
{
    m_notifier->setEnabled(false); // the pump reads the socket from now on
    const quint64 generation = ++m_pumpGeneration;
    m_pump = std::make_unique<SpoolPump>(m_fd.get(), m_spool->handle(), m_reader.dataSize(), m_reader.dataLeft(),
                                         [this, generation](const StreamOutcome &outcome) {
                                             QMetaObject::invokeMethod(
                                                 this, [this, generation, outcome] { pumpFinished(generation, outcome); },
                                                 Qt::QueuedConnection);
                                         });
}

void TNMStrmServ::pumpFinished(quint64 generation, const StreamOutcome &outcome)
{
    if (!m_pump || generation != m_pumpGeneration)
        return; // dropped meanwhile
    m_pump.reset();
    if (outcome.ok())
        complete();
    else
        drop(outcome);
}

// Small data stays in memory; the rest goes to a file next to where it will
// be saved, so that saving needs no second copy.
bool TNMStrmServ::startData()
{
    const qint64 size = m_reader.dataSize();
    m_folder.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_folder) {
        drop({StreamOutcome::Kind::WriteError, errno});
        return false;
    }
    if (AdmitData) {
        int refusal = 0;
        try {
            refusal = AdmitData(m_folder.get(), size);
        } catch (...) {
            refusal = EINVAL;
        }
        if (refusal != 0) {
            drop({StreamOutcome::Kind::NotAdmitted, refusal});
            return false;
        }
    }
    if (size <= MemoryLimit && MemoryLimit > 0) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->open(QIODevice::ReadWrite);
        m_data = std::move(buffer);
        return true;
    }
    auto spool = std::make_unique<TempFile>(m_folder.get());
    if (!spool->isOpen()) {
        drop({StreamOutcome::Kind::WriteError, spool->error()});
        return false;
    }
    m_spool = spool.get();
    m_spoolBuffer.clear();
    m_spoolBuffer.reserve(kSpoolBlock);
    m_data = std::move(spool);
    return true;
}

bool TNMStrmServ::store(QByteArrayView data)
{
    if (!m_spool) {
        if (m_data->write(data.data(), data.size()) == data.size())
            return true;
        drop({StreamOutcome::Kind::WriteError, ENOMEM});
        return false;
    }
    m_spoolBuffer.append(data);
    return m_spoolBuffer.size() < kSpoolBlock || flushSpool();
}

bool TNMStrmServ::flushSpool()
{
    if (!writeSpool(m_spoolBuffer.constData(), m_spoolBuffer.size()))
        return false;
    m_spoolBuffer.resize(0);
    return true;
}

// Straight to the descriptor, so that the system's reason is at hand.
bool TNMStrmServ::writeSpool(const char *at, qsizetype size)
{
    if (const int error = writeAll(m_spool->handle(), at, size); error != 0) {
        drop({StreamOutcome::Kind::WriteError, error});
        return false;
    }
    return true;
}

void TNMStrmServ::complete()
{
    if (m_spool && !flushSpool())
        return;
    const QByteArray reply = StreamMessage::reply();
    ::send(m_fd.get(), reply.constData(), size_t(reply.size()), MSG_NOSIGNAL); // a fresh connection takes 16 bytes
    m_complete = true;
    m_idle.stop();
    m_notifier->setEnabled(false);
    // Handed on from the event loop, not from inside the read.
    QMetaObject::invokeMethod(this, &TNMStrmServ::deliver, Qt::QueuedConnection);
}

void TNMStrmServ::deliver()
{
    if (!m_fd || !m_complete)
        return; // cancelled meanwhile
    const QByteArray from = m_reader.name();
    const std::unique_ptr<QIODevice> data = std::move(m_data);
    m_spool = nullptr;
    m_notifier->deleteLater();
    m_notifier = nullptr;
    waitForClose(std::move(m_fd));
    m_reader = StreamMessage::Reader();
    m_complete = false;

    data->seek(0);
    if (auto *file = qobject_cast<QFile *>(data.get()))
        ::lseek(file->handle(), 0, SEEK_SET); // written past Qt's back
    if (OnMSG)
        ErrorDisplay::guard([&] { OnMSG(this, from, data.get()); });
    if (auto *spool = qobject_cast<TempFile *>(data.get()))
        spool->removeInBackground(); // unless the handler took it
    m_folder.close();
    report({});
    QMetaObject::invokeMethod(this, &TNMStrmServ::serveWaiting, Qt::QueuedConnection);
}

void TNMStrmServ::drop(const StreamOutcome &why)
{
    if (!m_fd)
        return;
    if (m_pump) {
        // The pump holds the socket too and goes in its own time: the sender
        // hears of the end now.
        ::shutdown(m_fd.get(), SHUT_RDWR);
        m_pump.reset();
    }
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater(); // this may run inside its notification
        m_notifier = nullptr;
    }
    m_idle.stop();
    m_fd.closeAbortively();
    if (m_spool)
        m_spool->removeInBackground();
    m_spool = nullptr;
    m_spoolBuffer = QByteArray();
    m_data.reset();
    m_reader = StreamMessage::Reader();
    m_complete = false;
    m_folder.close();
    report(why);
    QMetaObject::invokeMethod(this, &TNMStrmServ::serveWaiting, Qt::QueuedConnection);
}

void TNMStrmServ::report(const StreamOutcome &outcome)
{
    QMetaObject::invokeMethod(
        this, [this, outcome] { if (OnEnd) ErrorDisplay::guard([&] { OnEnd(this, outcome); }); }, Qt::QueuedConnection);
}

// The timer is not moved at every read; it looks at when the last byte came.
void TNMStrmServ::checkIdle()
{
    if (!m_fd || m_complete)
        return;
    const qint64 idle = m_pump ? m_pump->idleMs() : m_sinceLastByte.elapsed();
    if (idle >= IdleLimitMs)
        drop({StreamOutcome::Kind::Stalled});
    else
        m_idle.start(int(IdleLimitMs - idle));
}

void TNMStrmServ::waitForClose(Descriptor fd)
{
    if (m_closing.size() >= kMaxClosing)
        m_closing.pop_front();
    auto closing = std::make_unique<Closing>();
    closing->fd = std::move(fd);
    closing->notifier = std::make_unique<QSocketNotifier>(closing->fd.get(), QSocketNotifier::Read);
    Closing *entry = closing.get();
    connect(entry->notifier.get(), &QSocketNotifier::activated, this, [this, entry] {
        char scrap[4096];
        const ssize_t n = ::recv(entry->fd.get(), scrap, sizeof scrap, 0);
        if (n > 0)
            entry->taken += n;
        if ((n > 0 && entry->taken <= kAfterReplyBudget)
            || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return;
        if (n > 0)
            entry->fd.closeAbortively(); // it only keeps sending
        // Inside its own notification: the notifier goes from the event loop.
        entry->notifier->setEnabled(false);
        entry->notifier.release()->deleteLater();
        m_closing.remove_if([entry](const std::unique_ptr<Closing> &c) { return c.get() == entry; });
    });
    m_closing.push_back(std::move(closing));
}

void reportListenFailure(const TNMStrmServ *receiver)
{
    if (receiver->isListening())
        return;
    const QString text = receiver->listenError();
    QTimer::singleShot(0, QCoreApplication::instance(), [text] { ErrorDisplay::show(text); });
}
