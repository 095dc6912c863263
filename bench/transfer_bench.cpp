// SPDX-License-Identifier: GPL-3.0-or-later
// A large file between two copies of the program on loopback, each in its own
// process, along the path of a user's transfer: the offer, the stream with a
// progress message per piece, the save at the receiver. Each run is paired
// with socat piping the same file into a file over loopback TCP. Prints the
// time of every run with the processor time per GiB that the two copies
// spent on it beside that of socat's two processes, the ratio of the medians
// (ours / socat), the processor time of the kernel's own path with nothing
// around it (sendfile into the socket, splice into the file) as a floor, and
// the receiver's peak resident memory above that of an idle copy. Exits with
// 3 when a target is missed.
//
//   transfer_bench [RUNS [MIB [FOLDER]]]   5 runs of 1024 MiB by default, the
//                                          files in a temporary folder under
//                                          FOLDER (the system's temporary folder)

#include "benchkit.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

using namespace benchkit;

namespace {

// Copies 0 to 3: the receiver, the sender, an idle copy, socat's listener.
const CopyNet kNet(4);
const QString kFileName = QStringLiteral("傳送測試.bin");
constexpr double kTimeTarget = 1.0;
constexpr double kCpuTarget = 0.55;

// The kernel's own path with nothing around it, as a floor: one thread
// sends the file with sendfile in 1 MiB pieces, another splices the socket
// through a pipe into a file whose blocks it took at once. Their processor
// time together, in ms; negative when something failed.
double kernelPathCpuMs(const QString &source, const QString &target, const QHostAddress &at)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(at.toIPv4Address());
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    const int file = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(file, 0, SEEK_END);
    double receiverMs = -1;
    std::thread receiver([&] {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int out = ::open(QFile::encodeName(target).constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        int pipe[2];
        if (socket < 0 || out < 0 || ::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        const double before = usageCpuMs(RUSAGE_THREAD);
        ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
        ::fallocate(out, 0, 0, size);
        bool ok = true;
        for (off_t left = size; ok && left > 0;) {
            const ssize_t in = ::splice(socket, nullptr, pipe[1], nullptr, size_t(std::min<off_t>(left, 1 << 20)), 0);
            ok = in > 0;
            for (ssize_t rest = in; ok && rest > 0;) {
                const ssize_t n = ::splice(pipe[0], nullptr, out, nullptr, size_t(rest), 0);
                ok = n > 0;
                rest -= n;
            }
            left -= in;
        }
        if (ok)
            receiverMs = usageCpuMs(RUSAGE_THREAD) - before;
        for (const int fd : {socket, out, pipe[0], pipe[1]})
            ::close(fd);
    });
    double senderMs = -1;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const double before = usageCpuMs(RUSAGE_THREAD);
        off_t offset = 0;
        while (offset < size && ::sendfile(socket, file, &offset, size_t(std::min<off_t>(size - offset, 1 << 20))) > 0) {
        }
        if (offset == size)
            senderMs = usageCpuMs(RUSAGE_THREAD) - before;
    }
    ::close(socket);
    receiver.join();
    ::close(file);
    ::close(listener);
    return senderMs < 0 || receiverMs < 0 ? -1 : senderMs + receiverMs;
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
    const QString socatCopy = dir.filePath(QStringLiteral("socat/") + kFileName);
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
    if (idle.call("state").isEmpty() || !linkCopies(receiver, sender, kNet.address(0), kNet.controlPort))
        return fail("the copies did not link"), 1;
    if (sender.call("pick " + PeerProcess::enc(source)) != "ok " + PeerProcess::enc(source))
        return fail("the file was not picked"), 1;
    const qint64 receiverBefore = peakResidentKiB(receiver.process().processId());

    SocatLink link;
    link.listenAddress = kNet.address(3);
    link.port = kNet.filePort;
    link.clientAddress = kNet.address(1);
    const auto ours = [&] { return timeOurs(sender, receiver, received, size); };
    const auto socatRun = [&] { return timeSocat(socat, link, source, socatCopy, size); };

    // A first pair that is not counted: the first writes of a fresh run are slower.
    const QStringList outputs{received, socatCopy};
    clearOutputs(outputs);
    if (ours().ms < 0)
        return 1;
    if (!sameContent(source, received))
        return fail("the received file differs"), 1;
    clearOutputs(outputs);
    if (socatRun().ms < 0)
        return 1;

    const Paired paired = runPairs(runs, mib, outputs, ours, socatRun);
    if (paired.ours.isEmpty())
        return 1;
    printMedians(paired);
    const QString floorCopy = dir.filePath(QStringLiteral("socat/floor.bin"));
    QList<double> floorCpu;
    for (int run = 0; run < std::min(runs, 3); ++run) {
        clearOutputs({floorCopy});
        if (const double ms = kernelPathCpuMs(source, floorCopy, kNet.addresses.value(3)); ms >= 0)
            floorCpu << ms * 1024.0 / double(mib);
    }
    QFile::remove(floorCopy);
    if (!floorCpu.isEmpty())
        std::printf("processor time per GiB of the kernel's own path (sendfile, splice into a file; median of %lld): "
                    "%.1f ms; ours / that %.2f\n",
                    static_cast<long long>(floorCpu.size()), median(floorCpu), median(paired.oursCpu) / median(floorCpu));
    // Before the kernel moved the data, the two copies spent 1.0-1.2 times
    // socat's processor time; the aim is half of that.
    const double cpuRatio = median(paired.oursCpu) / median(paired.socatCpu);
    std::printf("target: ratio of medians <= %.2f (%s); processor time ours / socat <= %.2f (%s)\n", kTimeTarget,
                paired.ratio() <= kTimeTarget ? "met" : "missed", kCpuTarget,
                cpuRatio <= kCpuTarget ? "met" : "missed");

    const qint64 receiverPeak = peakResidentKiB(receiver.process().processId());
    const qint64 idlePeak = peakResidentKiB(idle.process().processId());
    const double aboveIdle = double(receiverPeak - idlePeak) / 1024.0;
    std::printf("receiver peak resident: %.1f MiB (%.1f MiB before the first run), idle copy %.1f MiB;"
                " above idle %.1f MiB (target <= 64)\n",
                double(receiverPeak) / 1024.0, double(receiverBefore) / 1024.0, double(idlePeak) / 1024.0, aboveIdle);
    return paired.ratio() <= kTimeTarget && cpuRatio <= kCpuTarget && aboveIdle <= 64.0 ? 0 : 3;
}
