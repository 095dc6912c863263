// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/controlsocket.h"

#include "desktop/descriptor.h"
#include "platform/errors.h"
#include "desktop/keepalive.h"
#include "desktop/netconfig.h"
#include "desktop/systemerror.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

// Carries the control connection over TCP for a client end and a server end, turning Qt socket
// signals into handler calls. Arriving bytes go from the socket into a queue in TCustomWinSocket,
// then one read at a time through readNotified to OnRead or OnClientRead, where ReceiveText
// collects them. Handlers may close or replace the connection they are called for, so the code
// rechecks its members after a handler returns and frees connections with deleteLater. When a peer
// leaves, its queued reads are handed on before the disconnect handler runs.
int socketErrorCode(int qtSocketError)
{
    switch (QAbstractSocket::SocketError(qtSocketError)) {
    case QAbstractSocket::ConnectionRefusedError: return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError: return ECONNRESET;
    case QAbstractSocket::HostNotFoundError: return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError: return EACCES;
    case QAbstractSocket::SocketResourceError: return EMFILE;
    case QAbstractSocket::SocketTimeoutError: return ETIMEDOUT;
    case QAbstractSocket::NetworkError: return ENETUNREACH;
    case QAbstractSocket::AddressInUseError: return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError: return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError: return EOPNOTSUPP;
    // Errors without a case of their own become EIO, so the result is never 0, which fail() takes
    // as nothing to show.
    default: return EIO;
    }
}

// ---- one connection ----

namespace {
// Reads waiting to be handed on, in bytes, beyond which no more is read:
// the peer is held back by the network instead of filling the memory.
constexpr qint64 kMaxQueued = 4 << 20;
// Bounds what Qt buffers per socket. Without a limit Qt would go on reading from the system while
// takeArrived declines, and the peer would not be slowed down.
constexpr qint64 kReadBuffer = 1 << 20;
} // namespace

TCustomWinSocket::TCustomWinSocket(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket)
{
    // On the server side the socket starts as a child of the QTcpServer; taking it over lets it
    // outlive the server and go with this object.
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadBuffer);
    connect(m_socket, &QTcpSocket::readyRead, this, &TCustomWinSocket::takeArrived);
}

TCustomWinSocket::~TCustomWinSocket()
{
    // The socket is a child, destroyed only after this body has run, so its signals are cut while
    // this object is still whole.
    m_socket->disconnect(this);
}

QString TCustomWinSocket::RemoteAddress() const
{
    const QHostAddress peer = m_socket->peerAddress();
    bool ok = false;
    // An IPv4-mapped IPv6 peer converts as well and is shown in dotted form; other IPv6 peers keep
    // their own notation.
    const quint32 v4 = peer.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : peer.toString();
}

bool TCustomWinSocket::Connected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

qint64 TCustomWinSocket::SendText(const QByteArray &bytes)
{
    // The count is what Qt accepted into its write buffer, or -1 on error, not what has reached
    // the peer. flush() sends what it can without blocking.
    const qint64 n = m_socket->write(bytes);
    m_socket->flush();
    return n;
}

QByteArray TCustomWinSocket::ReceiveText()
{
    // Empties the current read, so a second call within the same notification returns nothing.
    return std::exchange(m_current, {});
}

// Whatever the connection holds at one notification is taken at once and
// handed on from the event loop as one read, so what a handler does never
// merges it with what comes after.
void TCustomWinSocket::takeArrived()
{
    // The limit is checked before reading, so the queue may pass it by one read: with 3.9 MiB
    // waiting, a further 1 MiB is still taken.
    if (m_queuedBytes >= kMaxQueued || m_held)
        return; // taken once the queue has room
    m_reads.enqueue(m_socket->readAll());
    m_queuedBytes += m_reads.last().size();
    QMetaObject::invokeMethod(this, &TCustomWinSocket::deliverOne, Qt::QueuedConnection);
}

void TCustomWinSocket::deliverOne()
{
    if (!m_held)
        handOnNext();
}

// Hands on the oldest read. The bytes are in m_current only while readNotified runs; what the
// handler does not fetch is dropped. An empty queue is normal here, as deliverQueued may have
// overtaken a call already posted.
void TCustomWinSocket::handOnNext()
{
    if (m_reads.isEmpty())
        return;
    m_current = m_reads.dequeue();
    m_queuedBytes -= m_current.size();
    emit readNotified();
    m_current.clear();
    // Bytes that takeArrived declined have had their readyRead already, so they must be fetched
    // here or they would wait for the peer to send more.
    if (m_reads.isEmpty() && m_socket->bytesAvailable() > 0)
        takeArrived();
}

// Holds do not nest: one holdReads(false) ends any number of holdReads(true). Bytes that came in
// during the hold gave their readyRead then, so with an empty queue they are taken on release.
void TCustomWinSocket::holdReads(bool hold)
{
    if (hold == m_held)
        return;
    m_held = hold;
    if (hold)
        return;
    if (!m_reads.isEmpty())
        QMetaObject::invokeMethod(this, &TCustomWinSocket::deliverOne, Qt::QueuedConnection);
    else if (m_socket->bytesAvailable() > 0)
        takeArrived();
}

void TCustomWinSocket::deliverQueued()
{
    // The rest of the socket's buffer joins the end of the queue, whatever its size, which keeps
    // the order of arrival.
    if (m_socket->bytesAvailable() > 0) {
        m_reads.enqueue(m_socket->readAll());
        m_queuedBytes += m_reads.last().size();
    }
    while (!m_reads.isEmpty())
        handOnNext(); // held or not: the connection is ending
}

// ---- client ----

TClientSocket::TClientSocket(QObject *parent) : QObject(parent) {}

// Destroying a connected client runs no OnDisconnect, because detach() cuts the signals before it
// aborts the socket.
TClientSocket::~TClientSocket()
{
    m_destroying = true;
    detach();
}

void TClientSocket::setActive(bool active)
{
    if (active) {
        if (m_state == State::Connected)
            return;
        start();
        return;
    }
    // A pending or failed attempt is left alone: nothing is cancelled or reported.
    if (m_state != State::Connected)
        return;
    // Set before the handler runs, so OnDisconnect sees Active() as false and a setActive(false)
    // inside it returns at once.
    m_state = State::Inactive;
    TCustomWinSocket *connection = m_connection;
    connection->socket()->disconnect(this);
    connection->socket()->disconnectFromHost();
    if (OnDisconnect)
        ErrorDisplay::guard([&] { OnDisconnect(this, connection); });
    detach();
}

void TClientSocket::start()
{
    detach(); // a new attempt replaces one still pending
    auto *socket = new QTcpSocket;
    m_connection = new TCustomWinSocket(socket, this);
    m_state = State::Pending;

    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        enableKeepAlive(socket);
        m_state = State::Connected;
        if (OnConnect)
            ErrorDisplay::guard([this] { OnConnect(this, m_connection); });
    });
    // A failed attempt is reported through errorOccurred instead, hence the check of the state.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (m_state == State::Connected)
            closedByPeer();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_state == State::Connected && error == QAbstractSocket::RemoteHostClosedError)
            return; // the peer closed: reported as a disconnect
        fail(m_state == State::Pending ? eeConnect : eeGeneral, socketErrorCode(error));
    });
    connect(m_connection, &TCustomWinSocket::readNotified, this, [this] {
        if (OnRead)
            ErrorDisplay::guard([this] { OnRead(this, m_connection); });
    });

    const QHostAddress address(Address);
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    // toIPv4Address also accepts IPv4-mapped IPv6, so the protocol is checked too. Host names are
    // not resolved: a name ends as eeLookup with EHOSTUNREACH, while a good address with Port
    // 70000 ends as eeConnect with EINVAL.
    const bool numeric = ok && address.protocol() == QAbstractSocket::IPv4Protocol;
    if (!numeric || Port < 1 || Port > 65535) {
        // Not an address or port one can connect to: the attempt fails later,
        // as any failed attempt does.
        QMetaObject::invokeMethod(
            this, [this, socket, numeric] { if (m_connection && m_connection->socket() == socket) fail(numeric ? eeConnect : eeLookup, numeric ? EINVAL : EHOSTUNREACH); },
            Qt::QueuedConnection);
        return;
    }
    // Binding has to precede connecting; local port 0 lets the system choose the port.
    const QHostAddress local = NetConfig::bindAddress();
    if (!local.isNull())
        socket->bind(local, 0);
    socket->connectToHost(QHostAddress(v4), quint16(Port));
}

// While connected, an error is only reported and the state stays as it is; the end of the
// connection is left to the disconnected signal. A pending attempt ends here.
void TClientSocket::fail(TErrorEvent kind, int code)
{
    const bool wasConnected = m_state == State::Connected;
    TCustomWinSocket *connection = m_connection;
    if (!wasConnected) {
        // A failed attempt counts as inactive from now on.
        m_state = State::Inactive;
        connection->socket()->disconnect(this);
    }
    // Handed to OnError by reference: a handler that sets it to 0 suppresses the error display.
    int errorCode = code;
    if (OnError)
        ErrorDisplay::guard([&] { OnError(this, connection, kind, errorCode); });
    if (errorCode != 0)
        ErrorDisplay::show(ErrorDisplay::asyncSocketError(errorCode));
    // OnError may have started a new attempt, which has already detached this one; the new
    // connection must be left alone.
    if (!wasConnected && m_connection == connection)
        detach();
}

void TClientSocket::closedByPeer()
{
    TCustomWinSocket *connection = m_connection;
    connection->deliverQueued(); // what arrived before the close comes first
    // OnRead handlers ran just now and may have deactivated the client or begun another
    // connection. The old object still exists, since deletion is deferred.
    if (m_connection != connection || m_state != State::Connected)
        return;
    m_state = State::Inactive;
    connection->socket()->disconnect(this);
    if (OnDisconnect)
        ErrorDisplay::guard([&] { OnDisconnect(this, connection); });
    if (m_connection == connection)
        detach();
}

void TClientSocket::detach()
{
    if (!m_connection)
        return;
    if (m_state != State::Connected)
        m_state = State::Inactive;
    // The member is cleared and the signals are cut before abort(), which can emit disconnected at
    // once and would lead back in here. deleteLater is needed because the caller may be running
    // inside a signal of this same connection.
    TCustomWinSocket *connection = std::exchange(m_connection, nullptr);
    connection->disconnect(this);
    connection->socket()->disconnect(this);
    connection->socket()->abort();
    connection->deleteLater();
}

// ---- server ----

TServerSocket::TServerSocket(QObject *parent) : QObject(parent) {}

TServerSocket::~TServerSocket()
{
    m_destroying = true;
    closeAll();
}

void TServerSocket::setActive(bool active)
{
    if (!active) {
        closeAll();
        return;
    }
    // A changed Port takes effect only after setActive(false).
    if (m_server)
        return;

    const auto failed = [](int error) { return TamsiError(socketErrorText(error)); };
    if (Port < 0 || Port > 65535)
        throw failed(EINVAL);

    // The socket is made by hand so that each failing step can report its own errno. SOCK_CLOEXEC
    // keeps programs started later from inheriting the port.
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw failed(errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); // a port in TIME_WAIT can be served again
    const sockaddr_in addr = ipv4SocketAddress(NetConfig::listenAddress().toIPv4Address(), quint16(Port));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        throw failed(errno);
    if (::listen(fd.get(), 5) != 0)
        throw failed(errno);
    m_server = new QTcpServer(this);
    m_server->setSocketDescriptor(fd.release());
    connect(m_server, &QTcpServer::newConnection, this, &TServerSocket::accept);
    emit changed();
    // Called directly, not through the guard: an exception from OnListen reaches the caller of
    // setActive while the server stays listening.
    if (OnListen)
        OnListen(this, nullptr);
}

void TServerSocket::accept()
{
    // One signal may stand for several waiting connections, and OnAccept may deactivate the
    // server, so m_server is tested on every round.
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        if (OnePeer && firstOpen()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        enableKeepAlive(socket);
        auto *connection = new TCustomWinSocket(socket, this);
        m_connections.append(connection);
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] { closedByPeer(connection); });
        // A connection that fails (reset, timed out) has lost its peer as surely
        // as one the peer closed, and ends the same way.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, connection](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError) // that one is followed by disconnected
                closedByPeer(connection);
        });
        connect(connection, &TCustomWinSocket::readNotified, this, [this, connection] {
            if (OnClientRead)
                ErrorDisplay::guard([&] { OnClientRead(this, connection); });
        });
        emit changed();
        if (OnAccept)
            ErrorDisplay::guard([&] { OnAccept(this, connection); });
    }
}

quint16 TServerSocket::listeningPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

TCustomWinSocket *TServerSocket::firstOpen() const
{
    for (TCustomWinSocket *connection : m_connections)
        if (connection->Connected())
            return connection;
    return nullptr;
}

void TServerSocket::closedByPeer(TCustomWinSocket *connection)
{
    if (!m_connections.contains(connection))
        return;
    connection->deliverQueued(); // what arrived before the close comes first
    // A read handler may have called setActive(false), and closeAll has then disposed of the
    // connection.
    if (!m_connections.contains(connection))
        return;
    connection->socket()->disconnect(this);
    connection->socket()->abort(); // a failed one must not count as open in the handler
    emit changed();
    if (OnClientDisconnect)
        ErrorDisplay::guard([&] { OnClientDisconnect(this, connection); });
    // Leaves the list only after the handler, unless deactivation took it already.
    if (m_connections.removeOne(connection)) {
        connection->disconnect(this);
        connection->deleteLater();
    }
}

// Runs no OnClientDisconnect, as the signals are cut first; listeners get one changed() for the
// whole shutdown, and none if nothing was open. The list is emptied before the loop, and the
// server is deleted later because this may run inside its newConnection signal.
void TServerSocket::closeAll()
{
    const bool wasActive = m_server || !m_connections.isEmpty();
    for (TCustomWinSocket *connection : std::exchange(m_connections, {})) {
        connection->disconnect(this);
        connection->socket()->disconnect(this);
        connection->socket()->disconnectFromHost();
        connection->deleteLater();
    }
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (wasActive && !m_destroying)
        emit changed();
}
