// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures between two copies of the program on loopback, each in its own
// process: one sends its 640x480 test pattern, the other watches it. For
// each rate it prints the pictures per second that arrived and were shown,
// and the median processor time per picture on both sides.
//
// Then a copy with a real camera through libv4l2, fakecam's at 30 frames/s
// (640x480 YUYV, 1280x720 and 1920x1080 MJPEG, each alone and beside a
// process that keeps both cores busy), sends 30 pictures/s to this program as
// its peer, which reads the frame number in each picture and prints the
// pictures per second against the camera's frames per second, frames sent
// twice, how busy the copy's interface thread was, and how old the pictures
// were when they arrived: the time since that frame was due from the camera.
// The same at 1920x1080 through PipeWire, from the test camera of a PipeWire
// daemon of the copy's own, for pictures per second and the interface thread.
//
//   picture_bench [SECONDS] [camera [CAMERA]] [--reference DRIVER]
//       SECONDS: measuring time per rate, 5 by default; "camera": the camera
//       runs only, or those of one camera ("1920x1080"); DRIVER: another
//       build's tamsi_peer_driver, whose camera runs are taken in turns with
//       this build's and compared

#include "benchkit.h"
#include "../tests/picturesink.h"
#include "picture/jpeg.h"
#ifdef TAMSI_FAKECAM
#include "../tests/fakecamkit.h"
#endif

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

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

#ifdef TAMSI_FAKECAM
// Keeps both cores busy from a process of its own until it is killed. In a
// session of its own, as a build started in a terminal is: the scheduler
// shares the processor between sessions first (autogroup), then between
// their threads.
class Load {
public:
    Load()
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setsid();
            std::thread second([] { spin(); });
            spin();
        }
    }
    ~Load()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    [[noreturn]] static void spin()
    {
        volatile unsigned long n = 0;
        for (;;)
            n = n + 1;
    }
    pid_t m_pid = -1;
};

// Processor time of one thread of a process, in ms, from its task's stat.
double threadCpuMs(const QByteArray &pid, const QByteArray &tid)
{
    QFile stat(QStringLiteral("/proc/%1/task/%2/stat").arg(QString::fromLatin1(pid), QString::fromLatin1(tid)));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis: state is the
    // third field, utime and stime the 14th and 15th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// The id of the process's thread named `name`, empty when there is none.
QByteArray threadNamed(const QByteArray &pid, const QByteArray &name)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(QString::fromLatin1(pid)));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return tid.toLatin1();
    }
    return {};
}

struct CameraCase {
    const char *label;
    QString format;
    QSize size;
    bool loaded;
};

struct CameraFigures {
    qsizetype pictures = 0;
    double seconds = 0;
    double cameraFps = 0;   // frames the camera gave, by its own sequence numbers and clock
    qsizetype repeated = 0; // pictures holding a frame no newer than the one before
    qsizetype unreadable = 0;
    double interfaceBusy = 0, cameraBusy = 0;
    double ageMedianMs = 0, ageWorstMs = 0, sendMs = 0;

    double perSecond() const { return seconds > 0 ? double(pictures) / seconds : 0; }
    // The share of the camera's frames that reached the peer as pictures.
    double ofFrames() const { return cameraFps > 0 ? perSecond() / cameraFps : 0; }
};

// The camera's last frame taken, by its own count and clock: "SEQUENCE NS".
bool cameraClock(PeerProcess &copy, quint32 &sequence, qint64 &ns)
{
    const QList<QByteArray> words = copy.call("camera-clock").split(' ');
    bool a = false, b = false;
    sequence = words.value(0).toUInt(&a);
    ns = words.value(1).toLongLong(&b);
    return words.size() == 2 && a && b && ns > 0;
}

// This program as a camera copy's peer: its control server and picture sink
// on the second address of a loopback pair of its own.
struct PeerEnd {
    const CopyNet net;
    const QHostAddress peer = net.addresses.value(1);
    QTcpServer control;
    PictureSink sink;
    QTemporaryDir dir;
    bool listen() { return control.listen(peer, net.controlPort) && sink.listen(peer, net.picturePort) && dir.isValid(); }
};

// The copy under fakecam (`driver`: this build's or another's) sends to this
// program at 30 pictures/s for `seconds` after a warm-up.
std::optional<CameraFigures> cameraRun(const CameraCase &run, int seconds, const QString &driver)
{
    constexpr int kFps = 30;
    PeerEnd end;
    if (!end.listen()) {
        std::fprintf(stderr, "camera: no place to listen\n");
        return std::nullopt;
    }
    auto &[net, peer, control, sink, dir] = end;
    CameraFigures figures;
    qsizetype from = 0, to = 0;
    QByteArray sendTimes, clock;
    quint32 sequenceFrom = 0, sequenceTo = 0;
    qint64 cameraNsFrom = 0, cameraNsTo = 0;
    {
        const QStringList options{QStringLiteral("--fps"), QString::number(kFps), QStringLiteral("--format"),
                                  run.format, QStringLiteral("--size"),
                                  QStringLiteral("%1x%2").arg(run.size.width()).arg(run.size.height())};
        PeerProcess copy(dir.path(), QStringList{QStringLiteral("--bind"), net.address(0)} + net.arguments(),
                         fakecam::launcher(options), QProcessEnvironment::systemEnvironment(), driver);
        if (!copy.started()
            || copy.call("client " + peer.toString().toLatin1() + ' ' + QByteArray::number(net.controlPort)) != "ok"
            || !QTest::qWaitFor([&] { return control.hasPendingConnections(); }, 20000)) {
            std::fprintf(stderr, "camera: the copy under fakecam did not link\n");
            return std::nullopt;
        }
        std::unique_ptr<QTcpSocket> link(control.nextPendingConnection());
        link->setParent(nullptr);
        if (!expect(copy.call("wait-link 0 10000"), "ok", "camera link") || !expect(copy.call("rate 30"), "ok", "rate"))
            return std::nullopt;
        // The interface thread is the process's first: its id is the process's.
        const QByteArray pid = copy.call("pid");
        std::optional<Load> load;
        if (run.loaded)
            load.emplace();
        link->write("CommandRequest04");
        QTest::qWait(kWarmUpMs);
        copy.call("picture-times");
        const QByteArray cameraThread = threadNamed(pid, "camera");
        const QByteArray encoderThread = threadNamed(pid, "camera encoder");
        const auto cameraCpuMs = [&] { return threadCpuMs(pid, cameraThread) + threadCpuMs(pid, encoderThread); };
        const double interfaceBefore = threadCpuMs(pid, pid);
        const double cameraBefore = cameraCpuMs();
        QElapsedTimer window;
        window.start();
        from = sink.messages.size();
        if (!cameraClock(copy, sequenceFrom, cameraNsFrom)) {
            std::fprintf(stderr, "camera: no frame yet after the warm-up\n");
            return std::nullopt;
        }
        QTest::qWait(seconds * 1000);
        to = sink.messages.size();
        figures.seconds = double(window.nsecsElapsed()) / 1e9;
        cameraClock(copy, sequenceTo, cameraNsTo);
        const double interfaceMs = threadCpuMs(pid, pid) - interfaceBefore;
        const double cameraMs = cameraCpuMs() - cameraBefore;
        load.reset();
        const auto busy = [&](double ms) { return ms < 0 ? -1.0 : 100.0 * ms / (figures.seconds * 1000.0); };
        figures.interfaceBusy = busy(interfaceMs);
        figures.cameraBusy = busy(cameraMs);
        sendTimes = copy.call("picture-times");
        clock = copy.call("camera-clock");
        link->write("CommandRequest05");
        copy.waitFor("visible CaptureForm", "0");
        copy.call("quit");
    }
    // Frame n is due at STREAMON + (n+1)/fps, by the camera's clock, which
    // is this computer's monotonic clock, as the arrivals'.
    const QList<QByteArray> frameClock = clock.split(' ');
    const double t0Ns = frameClock.value(1).toDouble() - (frameClock.value(0).toDouble() + 1) * 1e9 / kFps;
    if (frameClock.size() != 2 || to - from < 2 || cameraNsTo <= cameraNsFrom) {
        std::fprintf(stderr, "camera: no pictures (%lld pictures, camera clock '%s')\n",
                     static_cast<long long>(to - from), clock.constData());
        return std::nullopt;
    }
    figures.pictures = to - from;
    figures.cameraFps = double(sequenceTo - sequenceFrom) * 1e9 / double(cameraNsTo - cameraNsFrom);
    QList<double> ages;
    qint64 last = -1;
    for (qsizetype i = from; i < to; ++i) {
        const qint64 frame = fakecam::frameNumber(decodeJpeg(sink.messages[i]));
        if (frame < 0) {
            ++figures.unreadable;
            continue;
        }
        if (frame <= last)
            ++figures.repeated;
        last = std::max(last, frame);
        const double dueNs = t0Ns + double(frame + 1) * 1e9 / kFps;
        ages.append((double(sink.arrivedNs[i]) - dueNs) / 1e6);
    }
    std::sort(ages.begin(), ages.end());
    figures.ageMedianMs = ages.isEmpty() ? 0.0 : ages[ages.size() / 2];
    figures.ageWorstMs = ages.isEmpty() ? 0.0 : ages.last();
    figures.sendMs = double(sendTimes.split(' ').value(0).toLongLong()) / 1e6;
    return figures;
}

void printCameraLine(const CameraCase &run, const char *build, const CameraFigures &f)
{
    std::printf("%-16s %-10s %-9s %8lld  %5.1f  %8.2f  %15.3f  %8lld  %16.1f  %13.1f  %10lld  %15.1f  %14.1f  %16.2f\n",
                run.label, run.loaded ? "both cores" : "alone", build, static_cast<long long>(f.pictures),
                f.perSecond(), f.cameraFps, f.ofFrames(), static_cast<long long>(f.repeated), f.interfaceBusy,
                f.cameraBusy, static_cast<long long>(f.unreadable), f.ageMedianMs, f.ageWorstMs, f.sendMs);
    std::fflush(stdout);
}

// Each camera alone and beside the other load; with a `reference` driver
// (another build's tamsi_peer_driver), that build's copy too, in turns with
// this one's, so that a slow moment of the machine weighs on both alike.
int cameraRuns(int seconds, const QString &reference, const QString &only = {})
{
    const CameraCase runs[] = {
        {"YUYV 640x480", QStringLiteral("yuyv"), {640, 480}, false},
        {"YUYV 640x480", QStringLiteral("yuyv"), {640, 480}, true},
        {"MJPEG 1280x720", QStringLiteral("mjpeg"), {1280, 720}, false},
        {"MJPEG 1280x720", QStringLiteral("mjpeg"), {1280, 720}, true},
        {"MJPEG 1920x1080", QStringLiteral("mjpeg"), {1920, 1080}, false},
        {"MJPEG 1920x1080", QStringLiteral("mjpeg"), {1920, 1080}, true},
    };
    const QString ours = QStringLiteral(TAMSI_PEER_DRIVER);
    std::printf("\ncamera under fakecam at 30 frames/s, sent at 30 pictures/s, %d s each\n", seconds);
    if (!reference.isEmpty())
        std::printf("reference: %s\n", qPrintable(reference));
    std::printf("camera           other load build     pictures  per s  frames/s  pictures/frames  repeated"
                "  interface busy %%  camera busy %%  unreadable  age ms (median)  age ms (worst)  send ms (median)\n");
    struct Compared {
        const CameraCase *run;
        QList<double> ours, reference, oursFresh, referenceFresh;
    };
    QList<Compared> compared;
    // With a reference, three rounds of each, this build first in every
    // other one; the medians are compared.
    const int rounds = reference.isEmpty() ? 1 : 3;
    int turn = 0;
    for (const CameraCase &run : runs) {
        if (!only.isEmpty() && !QString::fromLatin1(run.label).contains(only))
            continue;
        Compared c{&run, {}, {}, {}, {}};
        for (int round = 0; round < rounds; ++round) {
            const bool oursFirst = turn++ % 2 == 0;
            for (const bool oursTurn : {oursFirst, !oursFirst}) {
                if (!oursTurn && reference.isEmpty())
                    continue;
                const std::optional<CameraFigures> figures = cameraRun(run, seconds, oursTurn ? ours : reference);
                if (!figures)
                    return 1;
                printCameraLine(run, oursTurn ? "this" : "reference", *figures);
                (oursTurn ? c.ours : c.reference).append(figures->perSecond());
                (oursTurn ? c.oursFresh : c.referenceFresh)
                    .append(double(figures->pictures - figures->repeated) / figures->seconds);
            }
        }
        compared.append(c);
    }
    if (!reference.isEmpty()) {
        std::printf("\nthis build over the reference, medians of %d rounds: pictures per second, and pictures of a\n"
                    "frame not sent before per second\n",
                    rounds);
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        for (const Compared &c : std::as_const(compared)) {
            const double a = median(c.ours), b = median(c.reference);
            const double fa = median(c.oursFresh), fb = median(c.referenceFresh);
            std::printf("%-16s %-10s pictures %5.1f / %5.1f = %.2f   new frames %5.1f / %5.1f = %.2f\n",
                        c.run->label, c.run->loaded ? "both cores" : "alone", a, b, ratio(a, b), fa, fb,
                        ratio(fa, fb));
        }
    }
    std::printf("other load: a second process, in a session of its own, spinning on both cores meanwhile\n"
                "frames/s: frames the camera gave meanwhile, by its sequence numbers and timestamps\n"
                "pictures/frames: pictures per second over the camera's frames per second; 1.00 is every frame\n"
                "     in a picture; above 1.00 only with frames sent twice (repeated: pictures holding a frame no\n"
                "     newer than the picture before)\n"
                "interface busy, camera busy: processor time of the copy's interface thread, and of its\n"
                "     camera and encoder threads together (each task's stat), over the time\n"
                "age: arrival at the peer less the time the frame in the picture was due from the camera\n"
                "     (STREAMON + (n+1)/fps, by the camera's timestamps); one frame interval is 33.3 ms\n"
                "send ms: processor time of one picture, grab -> Temp.bmp -> JPEG -> Temp.jpg on the camera's\n"
                "         threads, and its send on the interface thread\n"
                "goals: pictures/frames >= 0.97 alone at 640x480 and 1280x720, and >= 0.97 of the reference\n"
                "       build's everywhere, repeated 0; 1920x1080 interface busy < 10%%; 640x480 interface busy\n"
                "       < 5%%, median age within one frame interval plus the send time\n");
    return 0;
}
#endif

#if defined(TAMSI_FAKECAM) && defined(TAMSI_PIPEWIRE_CAMERA)
// A 1920x1080 camera through PipeWire: the test camera of a PipeWire daemon
// of the copy's own (run.sh), asked for 1080p at 30 frames/s; the copy sends
// 30 pictures/s to this program. One line of figures per case.
bool pipeWireRun(bool loaded, int seconds)
{
    PeerEnd end;
    if (!end.listen()) {
        std::fprintf(stderr, "pipewire: no place to listen\n");
        return false;
    }
    auto &[net, peer, control, sink, dir] = end;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
    env.insert(QStringLiteral("TAMSI_PIPEWIRE_SIZE"), QStringLiteral("1920x1080"));
    qsizetype from = 0, to = 0, unreadable = 0;
    double interfaceMs = 0, cameraMs = 0;
    {
        PeerProcess copy(dir.path(),
                         QStringList{QStringLiteral("--bind"), net.address(0), QStringLiteral("--camera"),
                                     QStringLiteral("pipewire")} + net.arguments(),
                         {QStringLiteral("bash"), QStringLiteral(TAMSI_PIPEWIRE_CAMERA), QStringLiteral("--")}, env);
        if (!copy.started()
            || copy.call("client " + peer.toString().toLatin1() + ' ' + QByteArray::number(net.controlPort)) != "ok"
            || !QTest::qWaitFor([&] { return control.hasPendingConnections(); }, 20000)) {
            std::fprintf(stderr, "pipewire: the copy beside its PipeWire daemon did not link\n");
            return false;
        }
        std::unique_ptr<QTcpSocket> link(control.nextPendingConnection());
        link->setParent(nullptr);
        if (!expect(copy.call("wait-link 0 10000"), "ok", "pipewire link") || !expect(copy.call("rate 30"), "ok", "rate"))
            return false;
        const QByteArray pid = copy.call("pid");
        std::optional<Load> load;
        if (loaded)
            load.emplace();
        link->write("CommandRequest04");
        // Finding the camera and agreeing on its format takes a few round
        // trips to the daemon: the warm-up counts from the first picture.
        if (!QTest::qWaitFor([&] { return !sink.messages.isEmpty(); }, 20000)) {
            std::fprintf(stderr, "pipewire: no picture (%s)\n", copy.call("boxes").constData());
            return false;
        }
        QTest::qWait(kWarmUpMs);
        from = sink.messages.size();
        const QList<QByteArray> cameraThreads{threadNamed(pid, "camera"), threadNamed(pid, "camera encoder"),
                                              threadNamed(pid, "camera pipewire")};
        const auto cameraCpuMs = [&] {
            double ms = 0;
            for (const QByteArray &thread : cameraThreads)
                ms += threadCpuMs(pid, thread);
            return ms;
        };
        const double interfaceBefore = threadCpuMs(pid, pid);
        const double cameraBefore = cameraCpuMs();
        QTest::qWait(seconds * 1000);
        to = sink.messages.size();
        interfaceMs = threadCpuMs(pid, pid) - interfaceBefore;
        cameraMs = cameraCpuMs() - cameraBefore;
        load.reset();
        link->write("CommandRequest05");
        copy.waitFor("visible CaptureForm", "0");
        copy.call("quit");
    }
    for (qsizetype i = from; i < to; ++i)
        unreadable += decodeJpeg(sink.messages[i]).size() == QSize(1920, 1080) ? 0 : 1;
    if (to - from < 2) {
        std::fprintf(stderr, "pipewire: no pictures\n");
        return false;
    }
    const auto busy = [seconds](double ms) { return ms < 0 ? -1.0 : 100.0 * ms / (seconds * 1000.0); };
    std::printf("%-18s %-13s %8lld  %5.1f  %16.1f  %13.1f  %10lld\n", "RGB 1920x1080", loaded ? "both cores" : "alone",
                static_cast<long long>(to - from), double(to - from) / seconds, busy(interfaceMs), busy(cameraMs),
                static_cast<long long>(unreadable));
    std::fflush(stdout);
    return true;
}

int pipeWireRuns(int seconds)
{
    std::printf("\ncamera through PipeWire (its test camera at 30 frames/s), sent at 30 pictures/s, %d s each\n",
                seconds);
    std::printf("camera             other load    pictures  per s  interface busy %%  camera busy %%  unreadable\n");
    for (const bool loaded : {false, true})
        if (!pipeWireRun(loaded, seconds))
            return 1;
    std::printf("camera busy: the camera's, encoder's and PipeWire loop's threads of the copy together\n"
                "goals: >= 29 pictures/s also with the other load, interface busy < 10%% (as through V4L2 above)\n");
    return 0;
}
#elif defined(TAMSI_FAKECAM)
int pipeWireRuns(int)
{
    std::printf("\ncamera through PipeWire: not measured, pipewire-camera or fakecam was not found\n");
    return 0;
}
#endif

} // namespace

int main(int argc, char *argv[])
{
    useDesignedLanguage();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString reference;
    if (const qsizetype at = args.indexOf(QStringLiteral("--reference")); at >= 0) {
        reference = args.value(at + 1);
        args.remove(at, std::min<qsizetype>(2, args.size() - at));
        if (reference.isEmpty() || !QFileInfo(reference).isExecutable()) {
            std::fprintf(stderr, "--reference: no driver '%s'\n", qPrintable(reference));
            return 2;
        }
    }
    const int seconds = args.isEmpty() ? 5 : std::max(1, args.first().toInt());
#ifdef TAMSI_FAKECAM
    if (args.value(1) == QLatin1String("camera"))
        return cameraRuns(seconds, reference, args.value(2)) | (args.value(2).isEmpty() ? pipeWireRuns(seconds) : 0);
#endif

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

    std::printf("\nsend ms: processor time of one picture, grab -> JPEG on the sending copy's camera threads,\n"
                "         and its send on the interface thread\n"
                "show ms: processor time of one arrival, store -> decode -> show, in the watching copy's\n"
                "         interface thread (arrival, show) and picture thread (store, decode)\n"
                "ms/picture: all processor time of that copy's process over the pictures it sent or showed\n"
                "targets: arrived >= 29/s at 30, >= 90/s at 100; send <= 5 ms per picture\n");

    stopWatching(watcher, sender);
#ifdef TAMSI_FAKECAM
    return cameraRuns(seconds, reference) | pipeWireRuns(seconds);
#else
    std::printf("\ncamera under fakecam: not measured, fakecam was not built\n");
    return 0;
#endif
}
