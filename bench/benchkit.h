// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the benchmarks share: a file sent between two copies of the program
// along a user's path, the same file piped by socat, runs of the two taken
// in turns, and pictures counted at a watching copy.

#include "../tests/peerprocess.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace benchkit {

constexpr int kSocatBlock = 1 << 20;
constexpr int kPollMs = 2;
constexpr int kTransferTimeoutMs = 10 * 60 * 1000;

// The copies are started in the designed Traditional Chinese, whatever the
// desktop's language: the texts the benches wait for are those. Before the
// first copy starts; every copy takes this environment.
inline void useDesignedLanguage()
{
    qputenv("LANG", "zh_TW.UTF-8");
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        qunsetenv(name);
}

inline bool fail(const char *what, const QByteArray &detail = {})
{
    std::fprintf(stderr, "%s: %s %s\n", qPrintable(QCoreApplication::applicationName()), what, detail.constData());
    return false;
}

inline bool makeFile(const QString &path, qint64 mib)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail("can't write", path.toUtf8());
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (qint64 i = 0; i < mib; ++i) {
        std::memcpy(block.data(), &i, sizeof i); // no two blocks alike
        if (file.write(block) != block.size())
            return fail("can't write", path.toUtf8());
    }
    return true;
}

inline bool sameContent(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

inline qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Whether a socket listens on address:port in the network of process `pid`,
// as its /proc/PID/net/tcp shows it.
inline bool listening(qint64 pid, const QString &address, int port)
{
    QFile table(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QStringList octets = address.split(u'.');
    QByteArray local;
    for (qsizetype i = octets.size() - 1; i >= 0; --i) // the kernel prints it in host order
        local += QByteArray::number(octets[i].toInt(), 16).rightJustified(2, '0').toUpper();
    local += ':' + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

inline double cpuMs(PeerProcess &copy)
{
    return double(copy.call("cpu").toLongLong()) / 1000.0;
}

// User and system time of `who` (RUSAGE_CHILDREN, RUSAGE_THREAD, ...), in ms.
inline double usageCpuMs(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time of the children this process has waited for, in ms.
inline double endedChildrenCpuMs()
{
    return usageCpuMs(RUSAGE_CHILDREN);
}

struct Timed {
    double ms = -1;   // wall time of the transfer
    double cpuMs = 0; // processor time of both ends meanwhile, user and system
    double senderCpuMs = 0, receiverCpuMs = 0; // each end's share, where known
};

// From the send click to the receiver's completion box; the file arrived whole in size.
inline Timed timeOurs(PeerProcess &sender, PeerProcess &receiver, const QString &received, qint64 size)
{
    const QByteArray done = "boxes " + PeerProcess::enc(u"Tamsi|檔案傳輸完畢！"_s);
    Timed result;
    const double senderBefore = cpuMs(sender), receiverBefore = cpuMs(receiver);
    QElapsedTimer clock;
    clock.start();
    if (sender.call("send") != "ok")
        return fail("send refused"), result;
    QByteArray answer;
    while ((answer = receiver.call("boxes")) == "boxes" && clock.elapsed() < kTransferTimeoutMs)
        QThread::msleep(kPollMs);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (answer != done)
        return fail("receiver:", answer), result;
    if (sender.waitFor("sending", "0") != "0" || sender.call("boxes") != done)
        return fail("sender did not finish"), result;
    if (QFileInfo(received).size() != size)
        return fail("received size differs"), result;
    result.ms = ms;
    result.senderCpuMs = cpuMs(sender) - senderBefore;
    result.receiverCpuMs = cpuMs(receiver) - receiverBefore;
    result.cpuMs = result.senderCpuMs + result.receiverCpuMs;
    return result;
}

// Where socat's two ends run: `listenAt` and `connectAt` start a process
// in the listener's and the client's network.
struct SocatLink {
    QString listenAddress;
    int port = 0;
    QString clientAddress;
    std::function<void(const std::function<void()> &)> listenAt = [](const std::function<void()> &f) { f(); };
    std::function<void(const std::function<void()> &)> connectAt = [](const std::function<void()> &f) { f(); };
};

// socat piping the file into a file, from the client's start until both
// ends are done, with both ends' processor time.
inline Timed timeSocat(const QString &socat, const SocatLink &link, const QString &source, const QString &target,
                       qint64 size)
{
    Timed result;
    const QString block = QString::number(kSocatBlock);
    const double cpuBefore = endedChildrenCpuMs();
    QProcess listener;
    listener.setProcessChannelMode(QProcess::ForwardedChannels);
    link.listenAt([&] {
        listener.start(socat, {QStringLiteral("-u"), QStringLiteral("-b"), block,
                               QStringLiteral("TCP-LISTEN:%1,bind=%2,reuseaddr").arg(link.port).arg(link.listenAddress),
                               QStringLiteral("OPEN:%1,creat,trunc").arg(target)});
        listener.waitForStarted(10000);
    });
    QElapsedTimer wait;
    wait.start();
    while (!listening(listener.processId(), link.listenAddress, link.port) && wait.elapsed() < 10000)
        QThread::msleep(kPollMs);
    if (!listening(listener.processId(), link.listenAddress, link.port))
        return fail("socat does not listen"), result;

    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    link.connectAt([&] {
        client.start(socat, {QStringLiteral("-u"), QStringLiteral("-b"), block, QStringLiteral("OPEN:%1").arg(source),
                             QStringLiteral("TCP:%1:%2,bind=%3").arg(link.listenAddress).arg(link.port).arg(link.clientAddress)});
    });
    const bool ended = client.waitForFinished(kTransferTimeoutMs) && listener.waitForFinished(kTransferTimeoutMs);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (!ended || client.exitCode() != 0 || listener.exitCode() != 0)
        return fail("socat failed"), result;
    if (QFileInfo(target).size() != size)
        return fail("socat's copy differs in size"), result;
    result.ms = ms;
    result.cpuMs = endedChildrenCpuMs() - cpuBefore;
    return result;
}

// Both copies of earlier turns go, so that every turn starts with the same
// free memory, and their writes are on disk before the clock starts.
inline void clearOutputs(const QStringList &outputs)
{
    for (const QString &path : outputs)
        QFile::remove(path);
    ::sync();
}

struct Paired {
    QList<double> ours, socat, ratios, oursCpu, socatCpu;
    double ratio() const { return median(ours) / median(socat); }
};

// `runs` pairs of our transfer and socat's, taking turns at going first, so
// that a slow moment of the machine weighs on both alike; prints each run.
// Empty lists when a run failed.
inline Paired runPairs(int runs, qint64 mib, const QStringList &outputs, const std::function<Timed()> &ours,
                       const std::function<Timed()> &piped)
{
    Paired paired;
    const double perGiB = 1024.0 / double(mib);
    for (int run = 1; run <= runs; ++run) {
        const bool oursFirst = run % 2 == 1;
        Timed a, b;
        for (const bool oursTurn : {oursFirst, !oursFirst}) {
            clearOutputs(outputs);
            if (oursTurn)
                a = ours();
            else
                b = piped();
        }
        if (a.ms < 0 || b.ms < 0)
            return {};
        paired.ours << a.ms;
        paired.socat << b.ms;
        paired.ratios << a.ms / b.ms;
        paired.oursCpu << a.cpuMs * perGiB;
        paired.socatCpu << b.cpuMs * perGiB;
        std::printf("run %d: ours %7.1f ms (%6.1f MiB/s; processor per GiB %6.1f ms = sender %6.1f + receiver %6.1f),"
                    " socat %7.1f ms (%6.1f MiB/s; processor per GiB %6.1f ms), ratio %.2f\n",
                    run, a.ms, double(mib) * 1000.0 / a.ms, a.cpuMs * perGiB, a.senderCpuMs * perGiB,
                    a.receiverCpuMs * perGiB, b.ms, double(mib) * 1000.0 / b.ms, b.cpuMs * perGiB, a.ms / b.ms);
        std::fflush(stdout);
    }
    return paired;
}

inline void printMedians(const Paired &paired)
{
    std::printf("median: ours %.1f ms, socat %.1f ms; ratio of medians %.2f (median of run ratios %.2f)\n",
                median(paired.ours), median(paired.socat), paired.ratio(), median(paired.ratios));
    std::printf("processor time per GiB, sender and receiver together (median): ours %.1f ms, socat %.1f ms;"
                " ours / socat %.2f\n",
                median(paired.oursCpu), median(paired.socatCpu), median(paired.oursCpu) / median(paired.socatCpu));
}

// Pictures at the watching copy and the sending copy.
struct PictureSample {
    qint64 arrived = 0, shown = 0, undecodable = 0, sent = 0, skipped = 0;
    qint64 watcherCpuUs = 0, senderCpuUs = 0;
    qint64 atMs = 0;
};

inline PictureSample samplePictures(PeerProcess &watcher, PeerProcess &sender, const QElapsedTimer &clock)
{
    PictureSample s;
    const QList<QByteArray> in = watcher.call("picture-counts").split(' ');
    const QList<QByteArray> out = sender.call("picture-counts").split(' ');
    s.atMs = clock.elapsed();
    s.arrived = in.value(0).toLongLong();
    s.shown = in.value(1).toLongLong();
    s.undecodable = in.value(2).toLongLong();
    s.sent = out.value(3).toLongLong();
    s.skipped = out.value(4).toLongLong();
    s.watcherCpuUs = watcher.call("cpu").toLongLong();
    s.senderCpuUs = sender.call("cpu").toLongLong();
    return s;
}

inline double perSecond(qint64 count, qint64 ms)
{
    return ms > 0 ? double(count) * 1000.0 / double(ms) : 0.0;
}

inline bool expect(const QByteArray &answer, const QByteArray &wanted, const char *what)
{
    if (answer == wanted)
        return true;
    return fail(what, "got '" + answer + "'");
}

// The watcher asks for the sender's camera, as its user would, at `rate` pictures a second.
inline bool startWatching(PeerProcess &watcher, PeerProcess &sender, int rate)
{
    return expect(sender.call("rate " + QByteArray::number(rate)), "ok", "rate")
        && expect(watcher.call("click-main GetCapture"), "ok", "watch")
        && expect(watcher.waitFor("visible GetCaptureForm", "1"), "1", "picture window");
}

inline void stopWatching(PeerProcess &watcher, PeerProcess &sender)
{
    watcher.call("close GetCaptureForm");
    sender.waitFor("visible CaptureForm", "0");
}

} // namespace benchkit
