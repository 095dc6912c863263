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
//   transfer_bench batch [RUNS [FOLDER]]   batches instead: 1,000 files of
//                                          64 KiB, and 10 files of 100 MiB, all
//                                          picked at once, against tar piped
//                                          through socat; 3 runs by default

#include "benchkit.h"

#include <QDir>
#include <QStandardPaths>
#include <QProcess>
#include <QTemporaryDir>

#include <tuple>

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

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

// A batch of `count` files of `kib` KiB each: each file is one offer, one
// stream message and one reply, one after the other. Against tar of the same
// files piped through socat into tar at the other end.
struct BatchFigures {
    QList<double> ours, tar;
};

bool makeBatch(const QDir &folder, int count, qint64 kib)
{
    folder.mkpath(QStringLiteral("."));
    QByteArray block(kib << 10, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        for (qsizetype at = 0; at < block.size(); ++at)
            block[at] = char((at * 131 + i) & 0xFF);
        QFile file(folder.filePath(QStringLiteral("檔案 %1.bin").arg(i, 4, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size())
            return fail("can't write the batch's files");
    }
    return true;
}

void emptyFolder(const QDir &folder)
{
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden))
        QFile::remove(folder.filePath(name));
    ::sync();
}

double timeBatchOurs(PeerProcess &sender, PeerProcess &receiver, const QDir &source, const QDir &into, int count)
{
    QByteArray command = "pick";
    for (const QString &name : source.entryList(QDir::Files, QDir::Name))
        command += ' ' + PeerProcess::enc(source.filePath(name));
    if (!sender.call(command).startsWith("ok "))
        return fail("the batch was not picked"), -1;
    (void)sender.call("boxes");
    const QByteArray done = "boxes " + PeerProcess::enc(u"Tamsi|%1 個檔案傳輸完畢！"_s.arg(count));
    QElapsedTimer clock;
    clock.start();
    if (sender.call("send") != "ok")
        return fail("send refused"), -1;
    QByteArray answer;
    while ((answer = sender.call("boxes")) == "boxes" && clock.elapsed() < kTransferTimeoutMs)
        QThread::msleep(kPollMs);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (answer != done)
        return fail("sender:", answer), -1;
    (void)receiver.call("boxes");
    if (into.entryList(QDir::Files).size() != count)
        return fail("not every file arrived"), -1;
    return ms;
}

double timeBatchTar(const QString &socat, const CopyNet &net, const QDir &source, const QDir &into)
{
    QProcess listener;
    listener.setProcessChannelMode(QProcess::ForwardedChannels);
    listener.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                          QStringLiteral("'%1' -u TCP-LISTEN:%2,bind=%3,reuseaddr - | tar -C '%4' -xf -")
                                              .arg(socat).arg(net.filePort).arg(net.address(3), into.path())});
    // socat is the shell's child, and a probe would take its one connection:
    // it is given a moment to listen.
    QThread::msleep(300);
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    client.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                        QStringLiteral("tar -C '%1' -cf - . | '%2' -u - TCP:%3:%4,bind=%5")
                                            .arg(source.path(), socat, net.address(3))
                                            .arg(net.filePort)
                                            .arg(net.address(1))});
    const bool ended = client.waitForFinished(kTransferTimeoutMs) && listener.waitForFinished(kTransferTimeoutMs);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (!ended || client.exitCode() != 0 || listener.exitCode() != 0)
        return fail("tar through socat failed"), -1;
    return ms;
}

int runBatches(int runs, const QString &parent, const QString &socat)
{
    QTemporaryDir root(QDir(parent).filePath(QStringLiteral("transfer_bench-XXXXXX")));
    if (!root.isValid())
        return fail("can't make a folder in", parent.toUtf8()), 1;
    const QDir dir(root.path());
    for (const char *sub : {"send/small", "send/large", "receive", "tar"})
        dir.mkpath(QString::fromLatin1(sub));
    const QDir small(dir.filePath(QStringLiteral("send/small"))), large(dir.filePath(QStringLiteral("send/large")));
    const QDir received(dir.filePath(QStringLiteral("receive"))), untarred(dir.filePath(QStringLiteral("tar")));
    std::printf("transfer_bench batch: %d runs, files in %s\n", runs, qPrintable(root.path()));
    if (!makeBatch(small, 1000, 64) || !makeBatch(large, 10, 100 << 10))
        return 1;

    PeerProcess receiver(kNet, 0, received.path());
    PeerProcess sender(kNet, 1, dir.filePath(QStringLiteral("send")));
    if (!receiver.started() || !sender.started())
        return fail("a copy did not start"), 1;
    if (!linkCopies(receiver, sender, kNet.address(0), kNet.controlPort))
        return fail("the copies did not link"), 1;

    bool met = true;
    for (const auto &[what, folder, count] : {std::tuple{"1,000 files of 64 KiB", small, 1000},
                                              std::tuple{"10 files of 100 MiB", large, 10}}) {
        BatchFigures figures;
        for (int run = 1; run <= runs; ++run) {
            emptyFolder(received);
            const double ours = timeBatchOurs(sender, receiver, folder, received, count);
            emptyFolder(untarred);
            const double tar = timeBatchTar(socat, kNet, folder, untarred);
            if (ours < 0 || tar < 0)
                return 1;
            figures.ours << ours;
            figures.tar << tar;
            std::printf("%s, run %d: ours %8.1f ms (%.2f ms a file), tar | socat %8.1f ms, ratio %.2f\n", what, run,
                        ours, ours / count, tar, ours / tar);
            std::fflush(stdout);
        }
        const double ratio = median(figures.ours) / median(figures.tar);
        std::printf("%s: median ours %.1f ms (%.2f ms a file), tar | socat %.1f ms; ratio of medians %.2f\n", what,
                    median(figures.ours), median(figures.ours) / count, median(figures.tar), ratio);
        if (count == 1000) {
            std::printf("target: the small files within 2x of tar | socat (%s)\n", ratio <= 2.0 ? "met" : "missed");
            met = ratio <= 2.0;
        }
    }
    emptyFolder(received);
    emptyFolder(untarred);
    return met ? 0 : 3;
}

} // namespace

int main(int argc, char *argv[])
{
    useDesignedLanguage();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.value(1) == u"batch") {
        const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
        if (socat.isEmpty())
            return fail("socat is not installed"), 1;
        return runBatches(args.size() > 2 ? args[2].toInt() : 3, args.size() > 3 ? args[3] : QDir::tempPath(), socat);
    }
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
