// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared fixture of the window tests: the seven windows of one copy, message
// boxes answered and recorded, and a raw peer on loopback.

#include "app/establishform.h"
#include "app/forms.h"
#include "link/linkmode.h"
#include "app/mainform.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"
#include "tests/testnet.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace kit {

inline QString boxesText(const QList<MessageBox::Record> &boxes)
{
    QStringList parts;
    for (const auto &box : boxes)
        parts << QStringLiteral("[%1|%2|%3]").arg(box.caption, box.text).arg(int(box.icon));
    return parts.join(QLatin1Char(' '));
}

inline MessageBox::Record errorBox(const QString &text)
{
    return {text, MessageBox::errorCaption(), MessageBox::Icon::Error};
}

inline MessageBox::Record noticeBox(const QString &text)
{
    return {text, MessageBox::kNoticeCaption, MessageBox::Icon::None};
}

// The general error display's box.
inline MessageBox::Record displayedError(const QString &text)
{
    return {text, MessageBox::kNoticeCaption, MessageBox::Icon::Error};
}

// Runs the event loop until `done` holds or the time is up; true when it
// holds. A loop of its own, not qWaitFor, which sleeps between its turns:
// a send moves a piece a turn.
template<typename Done>
bool waitUntil(Done done, int timeoutMs = 10000)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] { if (done()) loop.quit(); });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// The boxes shown until there are `count` of them or the wait ends.
inline QList<MessageBox::Record> waitForBoxes(qsizetype count, int timeoutMs = 10000)
{
    QList<MessageBox::Record> boxes;
    (void)waitUntil([&] { return (boxes += MessageBox::takeRecorded()).size() >= count; }, timeoutMs);
    return boxes;
}

// This copy's address, a raw peer's and a stranger's, picked for the test
// program, with the stream ports moved to ones free at all three.
struct Addresses {
    QHostAddress local, peer, stranger;
    QList<QHostAddress> all() const { return {local, peer, stranger}; }
};

inline Addresses pickAddresses()
{
    const QList<QHostAddress> picked = testnet::freeLoopbacks(3);
    testnet::useFreeStreamPorts(picked);
    return {picked[0], picked[1], picked[2]};
}

// Creates the windows once for the test program, bound to `local`.
inline void createWindows(const QHostAddress &local)
{
    NetConfig::setBindAddress(local);
    MessageBox::setAnswerer([](const MessageBox::Record &) {});
    CreateForms();
}

// Back to Idle with no mode chosen and empty boxes; boxes so far dropped.
inline void resetConnection()
{
    QTRY_VERIFY_WITH_TIMEOUT(!MainForm->ClientSocket1->pending(), 10000); // an attempt left running ends first
    EstablishForm->Button2->click();
    for (QRadioButton *radio : {EstablishForm->RadioButton1, EstablishForm->RadioButton2}) {
        radio->setAutoExclusive(false);
        radio->setChecked(false);
        radio->setAutoExclusive(true);
    }
    EstablishForm->Edit1->clear();
    EstablishForm->Edit2->clear();
    EstablishForm->Edit3->clear();
    QTest::qWait(10);
    MessageBox::takeRecorded();
}

inline void listenAsServer(int port)
{
    EstablishForm->RadioButton1->click();
    EstablishForm->Edit2->setText(QString::number(port));
    EstablishForm->Button1->click();
}

inline void connectAsClient(const QString &address, int port)
{
    EstablishForm->RadioButton2->click();
    EstablishForm->Edit1->setText(address);
    EstablishForm->Edit2->setText(QString::number(port));
    EstablishForm->Button1->click();
}

// A peer socket from its own loopback address.
inline std::unique_ptr<QTcpSocket> connectPeer(const QHostAddress &from, const QHostAddress &to, int port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(from, 0);
    socket->connectToHost(to, quint16(port));
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

// Links this copy with a raw peer socket from `peer`: as server (the peer
// connects to this copy's `serverPort`) or as client (this copy connects to
// `rawServer`, listening on the peer's address). `end` gets the peer's end.
inline void linkWithRawPeer(const QString &role, const QHostAddress &local, const QHostAddress &peer, int serverPort,
                            QTcpServer &rawServer, std::unique_ptr<QTcpSocket> &end)
{
    if (role == u"server") {
        listenAsServer(serverPort);
        end = connectPeer(peer, local, serverPort);
        QVERIFY(end);
        QTRY_COMPARE(int(LinkMode), int(lmServer));
    } else {
        connectAsClient(peer.toString(), rawServer.serverPort());
        QTRY_VERIFY(rawServer.hasPendingConnections());
        end.reset(rawServer.nextPendingConnection());
        end->setParent(nullptr);
        QTRY_COMPARE(int(LinkMode), int(lmClient));
    }
}

// Everything the peer gets until `bytes` have come or the wait ends.
inline QByteArray readFrom(QTcpSocket &socket, qsizetype bytes, int timeoutMs = 5000)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < bytes && timer.elapsed() < timeoutMs) {
        if (socket.bytesAvailable() == 0)
            QTest::qWait(5);
        got += socket.readAll();
    }
    return got;
}

} // namespace kit

namespace kit {
using BoxList = QList<MessageBox::Record>;
}
Q_DECLARE_METATYPE(kit::BoxList)
