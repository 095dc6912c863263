// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A raw peer's receiver on its picture port: takes each stream message
// whole, notes when it was whole, then answers it.

#include "transfer/streammessage.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <ctime>
#include <functional>
#include <memory>

class PictureSink : public QObject {
public:
    QList<QByteArray> messages;
    QList<qint64> arrivedNs; // CLOCK_MONOTONIC, as fakecam's, when each message was whole
    int connections = 0;
    // Runs once, when the next message is whole, before its answer goes out.
    std::function<void()> beforeReply;
    // The next whole message is not answered: its connection is handed here
    // instead, once.
    std::function<void(QTcpSocket *)> holdReply;

    bool listen(const QHostAddress &address, quint16 port)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &PictureSink::accept);
        return m_server.listen(address, port);
    }

    static qint64 monotonicNs()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

private:
    struct Incoming {
        StreamMessage::Reader reader;
        QByteArray data;
        bool done = false;
    };

    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++connections;
            auto incoming = std::make_shared<Incoming>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, incoming] {
                const QByteArray chunk = socket->readAll();
                if (incoming->done)
                    return;
                const StreamMessage::Reader::Step step = incoming->reader.feed(chunk);
                incoming->data += step.data;
                if (step.status != StreamMessage::Status::Complete)
                    return;
                incoming->done = true;
                arrivedNs.append(monotonicNs());
                messages.append(incoming->data);
                if (const auto hook = std::exchange(beforeReply, nullptr))
                    hook();
                if (const auto hold = std::exchange(holdReply, nullptr))
                    return hold(socket);
                socket->write(StreamMessage::reply());
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QTcpServer m_server;
};
