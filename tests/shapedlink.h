// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A link of known rate for copies of the program: a network namespace of the
// test's own whose loopback carries at most a given rate (a token bucket on a
// 1500-byte MTU). Nothing of it outlives the test: the namespace's first
// process ends when its standard input closes, which the test's end does
// however it ends, and the copies inside end on theirs.

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

class ShapedLink {
public:
    // What the token bucket has let through so far.
    struct Counts {
        qint64 bytes = -1;
        qint64 packets = -1;
        qint64 overlimits = -1; // packets that had to wait for tokens
    };

    // Makes the namespace with its loopback shaped to `rate` (tc's notation,
    // "40mbit"); empty when it is up, else why it can't be.
    QString start(const QString &rate)
    {
        for (const QString &tool : {u"unshare"_s, u"nsenter"_s, u"ip"_s, u"tc"_s})
            if (findTool(tool).isEmpty())
                return tool + u" missing (tools/install-deps.sh installs it)"_s;
        // Without root, a user namespace of our own lends the right to make one.
        m_ownUser = ::geteuid() != 0;
        QStringList arguments{u"--net"_s};
        if (m_ownUser)
            arguments << u"--user"_s << u"--map-root-user"_s;
        // The first process answers each line with the bucket's counts and ends
        // at the end of its input. A queue of 100 ms keeps drops rare.
        arguments << u"sh"_s << u"-c"_s
                  << QStringLiteral("ip link set lo mtu 1500 up && tc qdisc add dev lo root tbf rate \"$1\" "
                                    "burst 32kb latency 100ms || exit 1; echo ready; "
                                    "while read -r _; do tc -s qdisc show dev lo; echo end; done")
                  << u"sh"_s << rate;
        m_holder.start(findTool(u"unshare"_s), arguments);
        if (!readUntil("ready").has_value()) {
            const QString why = QString::fromLocal8Bit(m_holder.readAllStandardError()).trimmed();
            return u"could not make a shaped network namespace"_s + (why.isEmpty() ? QString() : u": "_s + why)
                + (m_ownUser ? u" (without root it needs user namespaces)"_s : QString());
        }
        return {};
    }

    ~ShapedLink()
    {
        if (m_holder.state() == QProcess::NotRunning)
            return;
        m_holder.closeWriteChannel();
        if (!m_holder.waitForFinished(5000))
            m_holder.kill();
        m_holder.waitForFinished();
    }

    // Runs the rest of a command line inside the namespace.
    QStringList launcher() const
    {
        const QString ns = QStringLiteral("/proc/%1/ns/").arg(m_holder.processId());
        QStringList command{findTool(u"nsenter"_s), u"--net="_s + ns + u"net"_s};
        if (m_ownUser)
            command << u"--user="_s + ns + u"user"_s << u"--preserve-credentials"_s;
        return command << u"--"_s;
    }

    Counts counts()
    {
        m_holder.write("counts\n");
        const std::optional<QByteArray> text = readUntil("end");
        Counts counts;
        static const QRegularExpression sent(
            QStringLiteral(R"(Sent (\d+) bytes (\d+) pkt \(dropped \d+, overlimits (\d+))"));
        if (const QRegularExpressionMatch m = sent.match(QString::fromLatin1(text.value_or(QByteArray()))); m.hasMatch())
            counts = {m.captured(1).toLongLong(), m.captured(2).toLongLong(), m.captured(3).toLongLong()};
        return counts;
    }

private:
    static QString findTool(const QString &name)
    {
        return QStandardPaths::findExecutable(name, {u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s, u"/bin"_s});
    }

    // What the first process wrote up to the line `last`; none when it ended
    // or kept still first.
    std::optional<QByteArray> readUntil(const QByteArray &last)
    {
        QByteArray text;
        bool seen = false;
        (void)QTest::qWaitFor([&] {
            while (!seen && m_holder.canReadLine()) {
                const QByteArray line = m_holder.readLine();
                seen = line.trimmed() == last;
                if (!seen)
                    text += line;
            }
            return seen || m_holder.state() == QProcess::NotRunning;
        }, 10000);
        return seen ? std::optional<QByteArray>(text) : std::nullopt;
    }

    QProcess m_holder;
    bool m_ownUser = false;
};
