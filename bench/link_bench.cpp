// SPDX-License-Identifier: GPL-3.0-or-later
// Two copies of the program over an emulated Ethernet link that the
// benchmark makes itself: two network namespaces joined by a veth pair, each
// end rate limited with tbf; packets arriving at either end are held for a
// one-way delay by a packet queue read in user space (this kernel has no
// netem) and, on the lossy link, a share of them dropped by an iptables
// rule. Each copy runs in its own namespace. On the link it measures
//   - a file along a user's path (offer, stream with progress, save),
//     paired with socat piping the same file on the same link, in turns:
//     each run, the medians, ours / socat and each / the link's limit;
//   - the sending copy's test pattern at 30 pictures a second: pictures per
//     second at the watcher, the stalls in between and the TCP retransmits.
// Links: 1 Gbit/s with 0.2 ms each way (file), 100 Mbit/s with 1 ms (file,
// pictures), the same with 0.5% loss each way (pictures, file). Needs root;
// skips otherwise. The namespaces go when it ends, also on Ctrl-C or a
// failure. Exits with 3 when a target is missed.
//
//   link_bench [--no-delay] [RUNS [SECONDS [FOLDER]]]
//       3 runs per link, 10 s of pictures (three times that on the lossy
//       link), files in a temporary folder under FOLDER (the system's
//       temporary folder); --no-delay leaves the packet queue out

#include "benchkit.h"
#include "delayqueue.h"

#include <QDir>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

using namespace benchkit;

namespace {

const QString kInterface = QStringLiteral("v");
const QStringList kAddresses{QStringLiteral("10.77.0.1"), QStringLiteral("10.77.0.2")};
constexpr int kSocatPort = 6713;
constexpr qint64 kGbit = 1000000000;
constexpr qint64 kMbit100 = 100000000;
constexpr double kLoss = 0.005;
constexpr int kWarmUpMs = 2000;
constexpr int kStallMs = 100; // at 30 a second a picture is due every 33 ms

// Runs one command to its end; false, with what it said, when it fails.
bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    const QByteArray said = process.readAll();
    if (output)
        *output = said;
    if (!ok)
        fail(qPrintable(program + u' ' + arguments.join(u' ')), said.trimmed());
    return ok;
}

// What the signal handler needs to take the namespaces down, ready before
// any signal can come: it may only fork, exec and wait.
struct Teardown {
    char ip[256] = {};
    char names[2][64] = {};
    bool armed = false;
    char folder[4096] = {}; // the files, which the end of main removes otherwise
} teardown;

void runQuietly(char *const argv[])
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO); // a name that is already gone is fine
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
}

void removeNamespaces()
{
    for (char *name : teardown.names) {
        char netns[] = "netns", del[] = "del";
        char *argv[] = {teardown.ip, netns, del, name, nullptr};
        runQuietly(argv);
    }
}

void onSignal(int signal)
{
    if (teardown.armed)
        removeNamespaces();
    if (teardown.folder[0]) {
        char rm[] = "/bin/rm", force[] = "-rf";
        char *argv[] = {rm, force, teardown.folder, nullptr};
        runQuietly(argv);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The two namespaces and the veth pair between them, named after this
// process so that runs side by side keep apart.
class EmulatedLink {
public:
    explicit EmulatedLink(const QString &ip) : m_ip(ip)
    {
        const QByteArray prefix = "tamsi-bench-" + QByteArray::number(::getpid()) + '-';
        for (int side = 0; side < 2; ++side) {
            m_names << QString::fromLatin1(prefix + char('a' + side));
            std::snprintf(teardown.names[side], sizeof teardown.names[side], "%s", qPrintable(m_names[side]));
        }
        std::snprintf(teardown.ip, sizeof teardown.ip, "%s", qPrintable(ip));
    }
    ~EmulatedLink()
    {
        for (auto &delay : m_delays)
            delay.reset(); // lets through what it holds
        if (teardown.armed)
            removeNamespaces();
        teardown.armed = false;
    }

    // Namespaces left by a run that was killed outright.
    void removeStale() const
    {
        QByteArray list;
        if (!run(m_ip, {QStringLiteral("netns"), QStringLiteral("list")}, &list))
            return;
        for (const QByteArray &line : list.split('\n')) {
            const QByteArray name = line.split(' ').value(0);
            const QList<QByteArray> parts = name.split('-');
            const bool ownerGone = parts.size() == 4
                && !QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(parts[2]));
            if (name.startsWith("tamsi-bench-") && ownerGone)
                run(m_ip, {QStringLiteral("netns"), QStringLiteral("del"), QString::fromLatin1(name)});
        }
    }

    bool up()
    {
        teardown.armed = true;
        for (const QString &name : m_names) {
            if (!run(m_ip, {QStringLiteral("netns"), QStringLiteral("add"), name}))
                return false;
        }
        // Made inside the namespaces, so the names never meet others'.
        if (!ip(0, {QStringLiteral("link"), QStringLiteral("add"), kInterface, QStringLiteral("type"), QStringLiteral("veth"),
                    QStringLiteral("peer"), QStringLiteral("name"), kInterface, QStringLiteral("netns"), m_names[1]}))
            return false;
        for (int side = 0; side < 2; ++side) {
            if (!ip(side, {QStringLiteral("addr"), QStringLiteral("add"), kAddresses[side] + QStringLiteral("/24"),
                           QStringLiteral("dev"), kInterface})
                || !ip(side, {QStringLiteral("link"), QStringLiteral("set"), kInterface, QStringLiteral("up")})
                || !ip(side, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}))
                return false;
            at(side, [&] { m_delays[side] = std::make_unique<DelayQueue>(); });
            if (!m_delays[side] || !m_delays[side]->ready()) {
                fail("no delay: can't bind the packet queue in", m_names[side].toUtf8());
                m_delays[side].reset();
            }
        }
        return true;
    }

    bool delays() const { return m_delays[0] && m_delays[1]; }

    // Both ends send at most `bitsPerSecond`, with a queue of 5 ms; `loss`
    // of the packets arriving at either end are dropped, the others held
    // for `delay` before they arrive.
    bool shape(qint64 bitsPerSecond, double loss, std::chrono::microseconds delay)
    {
        const QString burst = QString::number(std::max<qint64>(bitsPerSecond / 8 / 1000, 3000)); // 1 ms of data
        for (int side = 0; side < 2; ++side) {
            if (!run(QStringLiteral("tc"), {QStringLiteral("-n"), m_names[side], QStringLiteral("qdisc"), QStringLiteral("replace"),
                                            QStringLiteral("dev"), kInterface, QStringLiteral("root"), QStringLiteral("tbf"),
                                            QStringLiteral("rate"), QString::number(bitsPerSecond) + QStringLiteral("bit"),
                                            QStringLiteral("burst"), burst, QStringLiteral("latency"), QStringLiteral("5ms")}))
                return false;
            if (!iptables(side, {QStringLiteral("-F"), QStringLiteral("INPUT")}))
                return false;
            if (loss > 0
                && !iptables(side, {QStringLiteral("-A"), QStringLiteral("INPUT"), QStringLiteral("-i"), kInterface,
                                    QStringLiteral("-m"), QStringLiteral("statistic"), QStringLiteral("--mode"),
                                    QStringLiteral("random"), QStringLiteral("--probability"), QString::number(loss),
                                    QStringLiteral("-j"), QStringLiteral("DROP")}))
                return false;
            if (!m_delays[side] || delay.count() == 0)
                continue;
            m_delays[side]->setDelay(delay);
            // Bypassed, not dropped, should the queue's reader be gone.
            if (!iptables(side, {QStringLiteral("-A"), QStringLiteral("INPUT"), QStringLiteral("-i"), kInterface,
                                 QStringLiteral("-j"), QStringLiteral("NFQUEUE"), QStringLiteral("--queue-num"),
                                 QStringLiteral("0"), QStringLiteral("--queue-bypass")}))
                return false;
        }
        return true;
    }

    // Runs `start` with this thread in the network of `side`, so that the
    // processes and sockets it makes live there.
    void at(int side, const std::function<void()> &start) const
    {
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(qPrintable(QStringLiteral("/run/netns/") + m_names[side]), O_RDONLY | O_CLOEXEC);
        const bool moved = home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
        if (moved)
            start();
        else
            fail("can't enter the namespace", m_names[side].toUtf8());
        if (moved && ::setns(home, CLONE_NEWNET) != 0)
            qFatal("can't leave the namespace"); // all that follows would run in the wrong network
        for (const int fd : {home, there})
            if (fd >= 0)
                ::close(fd);
    }

private:
    bool ip(int side, const QStringList &arguments) const
    {
        return run(m_ip, QStringList{QStringLiteral("-n"), m_names[side]} + arguments);
    }
    bool iptables(int side, const QStringList &arguments) const
    {
        return run(m_ip, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_names[side], QStringLiteral("iptables"),
                                     QStringLiteral("-w")} + arguments);
    }

    QString m_ip;
    QStringList m_names;
    std::unique_ptr<DelayQueue> m_delays[2];
};

// The TCP counters of the network that process `pid` lives in.
QMap<QByteArray, qint64> tcpCounters(qint64 pid)
{
    QMap<QByteArray, qint64> counters;
    for (const char *table : {"snmp", "netstat"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
            const QList<QByteArray> names = lines[i].simplified().split(' ');
            const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
            if (!names[0].endsWith(':'))
                continue;
            const QByteArray group = names[0].chopped(1); // "TcpExt:"
            for (qsizetype k = 1; k < names.size() && k < values.size(); ++k)
                counters[group + names[k]] = values[k].toLongLong();
        }
    }
    return counters;
}

struct LinkFigures {
    QString name;
    qint64 bitsPerSecond;
    double loss;
    std::chrono::microseconds delay;
    double oursMs = -1, socatMs = -1, limitMs = -1;
    double pictures = -1;

    QString title() const
    {
        return delay.count() ? name + QStringLiteral(", %1 ms each way").arg(double(delay.count()) / 1000.0) : name;
    }
};

struct Copies {
    PeerProcess &receiver; // the watcher too
    PeerProcess &sender;
    QString receiveDir;
};

// The file of `mib` MiB from the sender to the receiver, `runs` times, in
// turns with socat on the same link.
bool measureFile(Copies &copies, const EmulatedLink &link, const QString &socat, const QString &source, qint64 mib,
                 int runs, bool warmUp, LinkFigures &figures)
{
    const QString name = QFileInfo(source).fileName();
    const QString received = QDir(copies.receiveDir).filePath(name);
    const QString piped = QDir(copies.receiveDir).filePath(QStringLiteral("socat-") + name);
    const qint64 size = mib << 20;
    if (copies.sender.call("pick " + PeerProcess::enc(source)) != "ok " + PeerProcess::enc(source))
        return fail("the file was not picked");

    SocatLink ends;
    ends.listenAddress = kAddresses[0];
    ends.port = kSocatPort;
    ends.clientAddress = kAddresses[1];
    ends.listenAt = [&](const std::function<void()> &start) { link.at(0, start); };
    ends.connectAt = [&](const std::function<void()> &start) { link.at(1, start); };
    const auto ours = [&] { return timeOurs(copies.sender, copies.receiver, received, size); };
    const auto socatRun = [&] { return timeSocat(socat, ends, source, piped, size); };

    const QStringList outputs{received, piped};
    if (warmUp) { // not counted: the first writes of a fresh run are slower
        clearOutputs(outputs);
        if (ours().ms < 0)
            return false;
        if (!sameContent(source, received))
            return fail("the received file differs");
        clearOutputs(outputs);
        if (socatRun().ms < 0)
            return false;
    }
    std::printf("%s, %lld MiB:\n", qPrintable(figures.title()), static_cast<long long>(mib));
    const Paired paired = runPairs(runs, mib, outputs, ours, socatRun);
    clearOutputs(outputs);
    if (paired.ours.isEmpty())
        return false;
    printMedians(paired);
    figures.oursMs = median(paired.ours);
    figures.socatMs = median(paired.socat);
    figures.limitMs = double(size) * 8.0 * 1000.0 / double(figures.bitsPerSecond);
    std::printf("the link's limit: %.1f ms; ours / limit %.2f, socat / limit %.2f\n\n", figures.limitMs,
                figures.oursMs / figures.limitMs, figures.socatMs / figures.limitMs);
    std::fflush(stdout);
    return true;
}

// Pictures at the watcher for `seconds`, while the sender sends at 30 a second.
bool measurePictures(Copies &copies, int seconds, LinkFigures &figures)
{
    PeerProcess &watcher = copies.receiver, &sender = copies.sender;
    QTest::qWait(kWarmUpMs);
    const QList<QByteArray> counters{"TcpActiveOpens", "TcpRetransSegs", "TcpExtTCPSynRetrans", "TcpExtTCPTimeouts",
                                     "TcpExtTCPLossProbes"};
    const auto watcherTcp = tcpCounters(watcher.process().processId());
    const auto senderTcp = tcpCounters(sender.process().processId());
    QElapsedTimer clock;
    clock.start();
    const PictureSample from = samplePictures(watcher, sender, clock);

    // Stalls: spans without a new picture at the watcher.
    QList<qint64> stalls;
    qint64 arrived = from.arrived, lastAt = clock.elapsed();
    while (clock.elapsed() < qint64(seconds) * 1000) {
        QThread::msleep(5);
        const qint64 now = watcher.call("picture-counts").split(' ').value(0).toLongLong();
        if (now == arrived)
            continue;
        const qint64 at = clock.elapsed();
        if (at - lastAt > kStallMs)
            stalls << at - lastAt;
        arrived = now;
        lastAt = at;
    }
    if (clock.elapsed() - lastAt > kStallMs)
        stalls << clock.elapsed() - lastAt;
    const PictureSample to = samplePictures(watcher, sender, clock);

    const qint64 ms = to.atMs - from.atMs;
    figures.pictures = perSecond(to.arrived - from.arrived, ms);
    std::printf("%s, pictures at rate 30 for %.1f s: arrived %.1f/s, shown %.1f/s, undecodable %lld; sent %.1f/s, "
                "ticks skipped %lld\n",
                qPrintable(figures.title()), double(ms) / 1000.0, figures.pictures, perSecond(to.shown - from.shown, ms),
                static_cast<long long>(to.undecodable - from.undecodable), perSecond(to.sent - from.sent, ms),
                static_cast<long long>(to.skipped - from.skipped));
    std::sort(stalls.begin(), stalls.end(), std::greater<>());
    qint64 stalled = 0;
    QByteArray longest;
    for (qsizetype i = 0; i < stalls.size(); ++i) {
        stalled += stalls[i];
        if (i < 12)
            longest += ' ' + QByteArray::number(stalls[i]);
    }
    std::printf("stalls of over %d ms without a picture: %lld, %.2f s in all; longest (ms):%s\n", kStallMs,
                static_cast<long long>(stalls.size()), double(stalled) / 1000.0, longest.constData());
    const auto watcherAfter = tcpCounters(watcher.process().processId());
    const auto senderAfter = tcpCounters(sender.process().processId());
    std::printf("TCP meanwhile, sender / watcher:");
    for (const QByteArray &name : counters)
        std::printf(" %s %lld/%lld", name.constData(), static_cast<long long>(senderAfter.value(name) - senderTcp.value(name)),
                    static_cast<long long>(watcherAfter.value(name) - watcherTcp.value(name)));
    std::printf("\n\n");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    useDesignedLanguage();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const bool withDelay = args.removeAll(QStringLiteral("--no-delay")) == 0;
    const int runs = args.size() > 1 ? args[1].toInt() : 3;
    const int seconds = args.size() > 2 ? args[2].toInt() : 10;
    const QString parent = args.size() > 3 ? args[3] : QDir::tempPath();
    if (runs < 1 || seconds < 1)
        return fail("usage: link_bench [--no-delay] [RUNS [SECONDS [FOLDER]]]"), 2;
    if (::geteuid() != 0) {
        std::printf("link_bench: skipped: making network namespaces needs root (run it with sudo)\n");
        return 0;
    }
    // The network tools live in sbin, which a user's path may lack.
    qputenv("PATH", qgetenv("PATH") + ":/usr/sbin:/sbin");
    for (const char *tool : {"ip", "tc", "iptables", "socat"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return fail("not installed (tools/install-deps.sh installs it):", tool), 1;
    }
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));

    QTemporaryDir root(QDir(parent).filePath(QStringLiteral("link_bench-XXXXXX")));
    if (!root.isValid())
        return fail("can't make a folder in", parent.toUtf8()), 1;
    std::snprintf(teardown.folder, sizeof teardown.folder, "%s", qPrintable(root.path()));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV})
        std::signal(signal, onSignal);
    const QDir dir(root.path());
    for (const char *sub : {"send", "receive"})
        dir.mkdir(QString::fromLatin1(sub));
    constexpr qint64 kBigMiB = 200, kSmallMiB = 50;
    const QString big = dir.filePath(QStringLiteral("send/大檔案.bin"));
    const QString small = dir.filePath(QStringLiteral("send/小檔案.bin"));
    if (!makeFile(big, kBigMiB) || !makeFile(small, kSmallMiB))
        return 1;

    EmulatedLink link(ip);
    link.removeStale();
    if (!link.up()) {
        std::printf("link_bench: skipped: the network namespaces could not be made (see above)\n");
        return 0;
    }
    const bool delayed = withDelay && link.delays();
    const auto us = [delayed](int value) { return std::chrono::microseconds(delayed ? value : 0); };
    LinkFigures fast{QStringLiteral("1 Gbit/s"), kGbit, 0, us(200)};
    LinkFigures clean{QStringLiteral("100 Mbit/s"), kMbit100, 0, us(1000)};
    LinkFigures lossy{QStringLiteral("100 Mbit/s, 0.5% loss"), kMbit100, kLoss, us(1000)};
    if (!link.shape(fast.bitsPerSecond, fast.loss, fast.delay))
        return 1;

    CopyNet net(2);
    net.addresses = {QHostAddress(kAddresses[0]), QHostAddress(kAddresses[1])};
    net.filePort = 6711;
    net.picturePort = 6712;
    net.controlPort = 5000;
    const QStringList camera{QStringLiteral("--camera"), QStringLiteral("test")};
    std::optional<PeerProcess> receiver, sender;
    link.at(0, [&] { receiver.emplace(net, 0, dir.filePath(QStringLiteral("receive")), camera); });
    link.at(1, [&] { sender.emplace(net, 1, dir.filePath(QStringLiteral("send")), camera); });
    if (!receiver || !sender || !receiver->started() || !sender->started())
        return fail("a copy did not start"), 1;
    if (!linkCopies(*receiver, *sender, kAddresses[0], net.controlPort))
        return fail("the copies did not link"), 1;
    Copies copies{*receiver, *sender, dir.filePath(QStringLiteral("receive"))};
    std::printf("link_bench: %s -> %s over veth, %d runs per link, files in %s; %s\n\n", qPrintable(kAddresses[1]),
                qPrintable(kAddresses[0]), runs, qPrintable(root.path()),
                delayed ? "one-way delay held in user space" : "no delay added");

    if (!measureFile(copies, link, socat, big, kBigMiB, runs, true, fast))
        return 1;
    if (!link.shape(clean.bitsPerSecond, clean.loss, clean.delay) || !measureFile(copies, link, socat, small, kSmallMiB, runs, false, clean))
        return 1;
    if (!startWatching(*receiver, *sender, 30) || !measurePictures(copies, seconds, clean))
        return 1;
    if (!link.shape(lossy.bitsPerSecond, lossy.loss, lossy.delay) || !measurePictures(copies, 3 * seconds, lossy))
        return 1;
    stopWatching(*receiver, *sender);
    if (!measureFile(copies, link, socat, small, kSmallMiB, runs, false, lossy))
        return 1;

    std::printf("%-38s  ours / socat   ours / limit   socat / limit   pictures/s at rate 30\n", "link");
    for (const LinkFigures &f : {fast, clean, lossy}) {
        std::printf("%-38s  %12.2f   %12.2f   %13.2f   ", qPrintable(f.title()), f.oursMs / f.socatMs,
                    f.oursMs / f.limitMs, f.socatMs / f.limitMs);
        if (f.pictures < 0)
            std::printf("%21s\n", "-");
        else
            std::printf("%21.1f\n", f.pictures);
    }
    std::printf("limit: the file's bytes at the link's bit rate; TCP, IP and Ethernet headers make 1.05 the best a\n"
                "stream can reach\n"
                "targets: 1 Gbit/s ours / socat <= 1.03; with 0.5%% loss >= 28 pictures/s\n");
    const bool met = fast.oursMs / fast.socatMs <= 1.03 && lossy.pictures >= 28.0;
    receiver.reset();
    sender.reset();
    return met ? 0 : 3;
}
