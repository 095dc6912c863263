// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures between two copies of the program on loopback, each in its own
// process: one sends its 640x480 test pattern, the other watches it. For
// each rate it prints the pictures per second that arrived and were shown,
// and the median processor time per picture on both sides.
//
//   picture_bench [SECONDS]     measuring time per rate, 5 by default

#include "benchkit.h"

#include <QTemporaryDir>

using namespace benchkit;

namespace {

const CopyNet kNet;
const QByteArray kWatcherAddress = kNet.address(0).toLatin1();
const QByteArray kSenderAddress = kNet.address(1).toLatin1();
const int kPort = kNet.controlPort;
constexpr int kWarmUpMs = 1500;

double msPer(qint64 us, qint64 count)
{
    return count > 0 ? double(us) / 1000.0 / double(count) : 0.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 5;

    QTemporaryDir watcherDir, senderDir;
    const QStringList camera{QStringLiteral("--camera"), QStringLiteral("test")};
    PeerProcess watcher(kNet, 0, watcherDir.path(), camera);
    PeerProcess sender(kNet, 1, senderDir.path(), camera);
    if (!watcher.started() || !sender.started()) {
        std::fprintf(stderr, "the two copies did not start\n");
        return 1;
    }
    if (!linkCopies(watcher, sender, QString::fromLatin1(kWatcherAddress), kPort)) {
        std::fprintf(stderr, "the two copies did not link\n");
        return 1;
    }
    if (!startWatching(watcher, sender, 30))
        return 1;

    std::printf("640x480 test pattern, %d s per rate, sender %s -> watcher %s\n\n", seconds,
                kSenderAddress.constData(), kWatcherAddress.constData());
    std::printf("rate  arrived/s  shown/s  undecodable  sent/s  skipped  "
                "send ms (median)  show ms (median)  sender ms/picture  watcher ms/picture\n");

    QElapsedTimer clock;
    clock.start();
    for (const int rate : {30, 100}) {
        sender.call("rate " + QByteArray::number(rate));
        QTest::qWait(kWarmUpMs);
        const PictureSample from = samplePictures(watcher, sender, clock);
        sender.call("picture-times");
        watcher.call("picture-times");
        QTest::qWait(seconds * 1000);
        const PictureSample to = samplePictures(watcher, sender, clock);
        const QList<QByteArray> sendTimes = sender.call("picture-times").split(' ');
        const QList<QByteArray> showTimes = watcher.call("picture-times").split(' ');

        const qint64 ms = to.atMs - from.atMs;
        const qint64 sent = to.sent - from.sent;
        const qint64 shown = to.shown - from.shown;
        std::printf("%4d  %9.1f  %7.1f  %11lld  %6.1f  %7lld  %16.2f  %16.2f  %17.2f  %18.2f\n", rate,
                    perSecond(to.arrived - from.arrived, ms), perSecond(shown, ms),
                    static_cast<long long>(to.undecodable - from.undecodable), perSecond(sent, ms),
                    static_cast<long long>(to.skipped - from.skipped), double(sendTimes.value(0).toLongLong()) / 1e6,
                    double(showTimes.value(1).toLongLong()) / 1e6, msPer(to.senderCpuUs - from.senderCpuUs, sent),
                    msPer(to.watcherCpuUs - from.watcherCpuUs, shown));
        std::fflush(stdout);
    }

    std::printf("\nsend ms: processor time of one tick, grab -> JPEG -> send, in the sending copy's thread\n"
                "show ms: processor time of one arrival, store -> decode -> show, in the watching copy's thread\n"
                "ms/picture: all processor time of that copy's process over the pictures it sent or showed\n"
                "targets: arrived >= 29/s at 30, >= 90/s at 100; send <= 5 ms per picture\n");

    stopWatching(watcher, sender);
    return 0;
}
