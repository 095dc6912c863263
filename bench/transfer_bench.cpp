// SPDX-License-Identifier: GPL-3.0-or-later
// A large file between two copies of the program on loopback, each in its own
// process, along the path of a user's transfer: the offer, the stream with a
// progress message per piece, the save at the receiver. Each run is paired
// with socat piping the same file into a file over loopback TCP. Prints the
// time of every run with the processor time the two copies spent on it, the
// ratio of the medians (ours / socat), and the receiver's peak resident
// memory above that of an idle copy. Exits with 3 when a target is missed.
//
//   transfer_bench [RUNS [MIB [FOLDER]]]   5 runs of 1024 MiB by default, the
//                                          files in a temporary folder under
//                                          FOLDER (the system's temporary folder)

#include "../tests/peerprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Copies 0 to 3: the receiver, the sender, an idle copy, socat's listener.
const CopyNet kNet(4);
const QByteArray kSenderAddress = kNet.address(1).toLatin1();
const QByteArray kReceiverAddress = kNet.address(0).toLatin1();
const QByteArray kSocatAddress = kNet.address(3).toLatin1();
const int kControlPort = kNet.controlPort;
const int kSocatPort = kNet.filePort;
constexpr int kSocatBlock = 1 << 20;
constexpr int kPollMs = 2;
constexpr int kTransferTimeoutMs = 10 * 60 * 1000;
const QString kFileName = QStringLiteral("傳送測試.bin");

bool fail(const char *what, const QByteArray &detail = {})
{
    std::fprintf(stderr, "transfer_bench: %s %s\n", what, detail.constData());
    return false;
}

bool makeFile(const QString &path, qint64 mib)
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

bool sameContent(const QString &a, const QString &b)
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

qint64 peakResidentKiB(qint64 pid)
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

// Whether a socket listens on address:port, as /proc/net/tcp shows it.
bool listening(const QByteArray &address, int port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QList<QByteArray> octets = address.split('.');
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

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Ours {
    double ms = -1;          // from the send click to the receiver's completion box
    double senderCpuMs = 0;  // processor time of each copy meanwhile
    double receiverCpuMs = 0;
};

double cpuMs(PeerProcess &copy)
{
    return double(copy.call("cpu").toLongLong()) / 1000.0;
}

Ours timeOurs(PeerProcess &sender, PeerProcess &receiver, const QString &received, qint64 size)
{
    const QByteArray done = "boxes " + PeerProcess::enc(u"Tamsi|檔案傳輸完畢！"_qs);
    Ours result;
    const double senderCpu = cpuMs(sender), receiverCpu = cpuMs(receiver);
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
    result.senderCpuMs = cpuMs(sender) - senderCpu;
    result.receiverCpuMs = cpuMs(receiver) - receiverCpu;
    return result;
}

// socat piping the file into a file over loopback, from the client's start
// until both ends are done, in ms.
double timeSocat(const QString &socat, const QString &source, const QString &target, qint64 size)
{
    const QByteArray block = QByteArray::number(kSocatBlock);
    QProcess listener;
    listener.setProcessChannelMode(QProcess::ForwardedChannels);
    listener.start(socat, {QStringLiteral("-u"), QStringLiteral("-b"), QString::fromLatin1(block),
                           QStringLiteral("TCP-LISTEN:%1,bind=%2,reuseaddr").arg(kSocatPort).arg(QString::fromLatin1(kSocatAddress)),
                           QStringLiteral("OPEN:%1,creat,trunc").arg(target)});
    QElapsedTimer wait;
    wait.start();
    while (!listening(kSocatAddress, kSocatPort) && wait.elapsed() < 10000)
        QThread::msleep(kPollMs);
    if (!listening(kSocatAddress, kSocatPort))
        return fail("socat does not listen"), -1;

    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    client.start(socat, {QStringLiteral("-u"), QStringLiteral("-b"), QString::fromLatin1(block),
                         QStringLiteral("OPEN:%1").arg(source),
                         QStringLiteral("TCP:%1:%2,bind=%3")
                             .arg(QString::fromLatin1(kSocatAddress))
                             .arg(kSocatPort)
                             .arg(QString::fromLatin1(kSenderAddress))});
    const bool ended = client.waitForFinished(kTransferTimeoutMs) && listener.waitForFinished(kTransferTimeoutMs);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (!ended || client.exitCode() != 0 || listener.exitCode() != 0)
        return fail("socat failed"), -1;
    if (QFileInfo(target).size() != size)
        return fail("socat's copy differs in size"), -1;
    return ms;
}

// Both copies of earlier turns go, so that every turn starts with the same
// free memory, and their writes are on disk before the clock starts.
void clearOutputs(const QStringList &outputs)
{
    for (const QString &path : outputs)
        QFile::remove(path);
    ::sync();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int runs = args.size() > 1 ? args[1].toInt() : 5;
    const qint64 mib = args.size() > 2 ? args[2].toLongLong() : 1024;
    const QString parent = args.size() > 3 ? args[3] : QDir::tempPath();
    if (runs < 1 || mib < 1 || mib > 2047)
        return fail("usage: transfer_bench [RUNS [MIB [FOLDER]]], MIB 1..2047"), 2;
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
    if (socat.isEmpty())
        return fail("socat is not installed"), 1;

    QTemporaryDir root(QDir(parent).filePath(QStringLiteral("transfer_bench-XXXXXX")));
    if (!root.isValid())
        return fail("can't make a folder in", parent.toUtf8()), 1;
    const QDir dir(root.path());
    for (const char *sub : {"send", "receive", "socat", "idle"})
        dir.mkdir(QString::fromLatin1(sub));
    const QString source = dir.filePath(QStringLiteral("send/") + kFileName);
    const QString received = dir.filePath(QStringLiteral("receive/") + kFileName);
    const QString piped = dir.filePath(QStringLiteral("socat/") + kFileName);
    const qint64 size = mib << 20;
    std::printf("transfer_bench: %lld MiB, %d runs, files in %s\n", static_cast<long long>(mib), runs,
                qPrintable(root.path()));
    if (!makeFile(source, mib))
        return 1;

    PeerProcess idle(kNet, 2, dir.filePath(QStringLiteral("idle")));
    PeerProcess receiver(kNet, 0, dir.filePath(QStringLiteral("receive")));
    PeerProcess sender(kNet, 1, dir.filePath(QStringLiteral("send")));
    if (!idle.started() || !receiver.started() || !sender.started())
        return fail("a copy did not start"), 1;
    if (idle.call("state").isEmpty()
        || !linkCopies(receiver, sender, QString::fromLatin1(kReceiverAddress), kControlPort))
        return fail("the copies did not link"), 1;
    if (sender.call("pick " + PeerProcess::enc(source)) != "ok " + PeerProcess::enc(source))
        return fail("the file was not picked"), 1;
    const qint64 receiverBefore = peakResidentKiB(receiver.process().processId());

    // A first pair that is not counted: the first writes of a fresh run are slower.
    const QStringList outputs{received, piped};
    clearOutputs(outputs);
    if (timeOurs(sender, receiver, received, size).ms < 0)
        return 1;
    if (!sameContent(source, received))
        return fail("the received file differs"), 1;
    clearOutputs(outputs);
    if (timeSocat(socat, source, piped, size) < 0)
        return 1;

    QList<double> ours, piping, ratios;
    for (int run = 1; run <= runs; ++run) {
        // Each run pairs the two transfers, taking turns at going first, so
        // that a slow moment of the machine weighs on both alike.
        const bool oursFirst = run % 2 == 1;
        Ours a;
        double b = -1;
        for (const bool oursTurn : {oursFirst, !oursFirst}) {
            clearOutputs(outputs);
            if (oursTurn)
                a = timeOurs(sender, receiver, received, size);
            else
                b = timeSocat(socat, source, piped, size);
        }
        if (a.ms < 0 || b < 0)
            return 1;
        ours << a.ms;
        piping << b;
        ratios << a.ms / b;
        std::printf("run %d: ours %7.1f ms (%6.1f MiB/s; processor: sender %5.1f ms, receiver %5.1f ms),"
                    " socat %7.1f ms (%6.1f MiB/s), ratio %.2f\n",
                    run, a.ms, double(mib) * 1000.0 / a.ms, a.senderCpuMs, a.receiverCpuMs, b,
                    double(mib) * 1000.0 / b, a.ms / b);
        std::fflush(stdout);
    }

    const double ratio = median(ours) / median(piping);
    const qint64 receiverPeak = peakResidentKiB(receiver.process().processId());
    const qint64 idlePeak = peakResidentKiB(idle.process().processId());
    const double aboveIdle = double(receiverPeak - idlePeak) / 1024.0;
    std::printf("median: ours %.1f ms, socat %.1f ms; ratio of medians %.2f (median of run ratios %.2f; target <= 1.25)\n",
                median(ours), median(piping), ratio, median(ratios));
    std::printf("receiver peak resident: %.1f MiB (%.1f MiB before the first run), idle copy %.1f MiB;"
                " above idle %.1f MiB (target <= 64)\n",
                double(receiverPeak) / 1024.0, double(receiverBefore) / 1024.0, double(idlePeak) / 1024.0, aboveIdle);
    return ratio <= 1.25 && aboveIdle <= 64.0 ? 0 : 3;
}
