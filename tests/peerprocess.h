// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A copy of the program in a process of its own, driven line by line.

#include "testnet.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

// Loopback addresses and ports that one test program's copies share: the
// stream ports and the server's control port are free at every address.
struct CopyNet {
    explicit CopyNet(int copies = 2)
        : addresses(testnet::freeLoopbacks(copies)),
          filePort(testnet::freePort(addresses)),
          picturePort(testnet::freePort(addresses, {filePort})),
          controlPort(testnet::freePort(addresses, {filePort, picturePort}))
    {
    }
    QString address(int copy) const { return addresses.value(copy).toString(); }
    QStringList arguments() const
    {
        return {QStringLiteral("--stream-ports"), QStringLiteral("%1,%2").arg(filePort).arg(picturePort)};
    }

    QList<QHostAddress> addresses;
    quint16 filePort;
    quint16 picturePort;
    quint16 controlPort;
};

class PeerProcess {
public:
    PeerProcess(const CopyNet &net, int copy, const QString &workingDirectory, const QStringList &extra = {})
        : PeerProcess(workingDirectory, QStringList{QStringLiteral("--bind"), net.address(copy)} + net.arguments() + extra)
    {
    }

    // A copy with these arguments, started through `launcher` (a command that
    // runs the rest of its command line) when one is given. `driver`: another
    // build's driver, for a benchmark that runs two builds side by side.
    PeerProcess(const QString &workingDirectory, const QStringList &arguments, const QStringList &launcher = {},
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                const QString &driver = QStringLiteral(TAMSI_PEER_DRIVER))
    {
        const QStringList command = launcher + QStringList{driver} + arguments;
        m_process.setProgram(command.first());
        m_process.setArguments(command.mid(1));
        m_process.setWorkingDirectory(workingDirectory);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Offscreen, unless the test runs on a desktop of its own (tests/onweston.sh).
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform());
        m_process.setProcessEnvironment(env);
        m_process.start();
    }

    ~PeerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Started, and on the desktop the test runs on, where it runs on one of
    // its own (a launcher may choose another platform otherwise).
    bool started()
    {
        return m_process.waitForStarted(10000)
            && (!qEnvironmentVariableIsSet("TAMSI_PEER_PLATFORM") || call("platform") == platform().toLatin1());
    }

    static QString platform() { return qEnvironmentVariable("TAMSI_PEER_PLATFORM", QStringLiteral("offscreen")); }

    // Waits for the copy to end on its own; true when it ended with status 0
    // (through fakecam: the program's own status).
    bool endedCleanly(int timeoutMs = 20000)
    {
        return (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs))
            && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    // Sends one command and returns its answer line (empty on time-out).
    QByteArray call(const QByteArray &command, int timeoutMs = 20000)
    {
        m_process.write(command + '\n');
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < timeoutMs
               && m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(100);
        return m_process.canReadLine() ? m_process.readLine().chopped(1) : QByteArray();
    }

    // Calls until the answer is `expected` or the time is up; returns the last answer.
    QByteArray waitFor(const QByteArray &command, const QByteArray &expected, int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        QByteArray answer;
        while ((answer = call(command)) != expected && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return answer;
    }

    QProcess &process() { return m_process; }

    static QByteArray enc(const QString &text) { return text.toUtf8().toPercentEncoding(); }
    static QString dec(const QByteArray &text) { return QString::fromUtf8(QByteArray::fromPercentEncoding(text)); }

private:
    QProcess m_process;
};

// What "boxes" answers when the one box shown since it was last asked reads
// "CAPTION|TEXT".
inline QByteArray boxes(const QString &captionAndText)
{
    return "boxes " + PeerProcess::enc(captionAndText);
}

// Boxes shown on `copy` until one reads `wanted` or the time is up, all of them.
inline QStringList boxesUntil(PeerProcess &copy, const QString &wanted, int timeoutMs = 20000)
{
    QStringList seen;
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains(wanted) && timer.elapsed() < timeoutMs) {
        const QList<QByteArray> words = copy.call("boxes").split(' ');
        for (qsizetype i = 1; i < words.size(); ++i)
            seen << PeerProcess::dec(words[i]);
        if (!seen.contains(wanted))
            QTest::qWait(50);
    }
    return seen;
}

// Links two copies: `server` listens on `port`, `client` connects to it at
// `serverAddress`; true once both say they are linked.
inline bool linkCopies(PeerProcess &server, PeerProcess &client, const QString &serverAddress, int port)
{
    return server.call("server " + QByteArray::number(port)) == "ok"
        && client.call("client " + serverAddress.toLatin1() + ' ' + QByteArray::number(port)) == "ok"
        && client.call("wait-link 0 10000") == "ok" && server.call("wait-link 1 10000") == "ok";
}
