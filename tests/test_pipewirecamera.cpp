// SPDX-License-Identifier: GPL-3.0-or-later
// The program's PipeWire camera against a real PipeWire daemon: each copy of
// the program runs beside a daemon of its own with one test camera
// (../shared/tools/pipewire-camera/run.sh), and this test is its raw peer,
// asking for its camera on the control connection and taking its pictures
// on the picture port. What the peer and the user see: the pictures, the
// boxes, the timer; and that the program ends whatever the daemon does.

#include "peerprocess.h"
#include "picture/jpeg.h"
#include "picture/pipewirecamera.h"
#include "picturesink.h"
#ifdef TAMSI_FAKECAM
#include "fakecamkit.h"
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;

namespace {
const CopyNet kNet; // copy 0 is the program, address 1 this raw peer
const QHostAddress kPeer = kNet.addresses.value(1);
const QByteArray kWatch("CommandRequest04");
const QByteArray kStarted("CommandRequest03");
const QByteArray kStop("CommandRequest05");
const QByteArray kCamera("pipewire:test-camera");
constexpr int kWaitMs = 30000;

QByteArray errorBoxes(const QString &text)
{
    return "boxes " + PeerProcess::enc(u"錯誤|"_s + text);
}

// The process's state letter from its stat ('Z' for a zombie), 0 when it is gone.
char processState(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const qsizetype at = text.lastIndexOf(')') + 2;
    return at > 1 && at < text.size() ? text.at(at) : char(0);
}

bool running(qint64 pid)
{
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// The PipeWire daemon that run.sh (process `parent`) started; 0 when none.
qint64 daemonOf(qint64 parent)
{
    const QDir proc(u"/proc"_s);
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile stat(proc.filePath(entry + u"/stat"_s));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QByteArray name = text.mid(text.indexOf('(') + 1, text.lastIndexOf(')') - text.indexOf('(') - 1);
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (name == "pipewire" && fields.value(1).toLongLong() == parent)
            return pid;
    }
    return 0;
}

// The environment variable `name` of process `pid`.
QString environmentOf(qint64 pid, const QByteArray &name)
{
    QFile file(u"/proc/%1/environ"_s.arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &entry : file.readAll().split('\0'))
        if (entry.startsWith(name + '='))
            return QFile::decodeName(entry.mid(name.size() + 1));
    return {};
}

// What a daemon of its own says on standard error when its test camera's
// node is destroyed with no client at all: PipeWire 1.4 aborts there
// ("source->loop == &impl->loop"), and the camera's script tells it died.
QByteArray nodeDestroyedBare()
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"PIPEWIRE_RUNTIME_DIR"_s);
    probe.setProcessEnvironment(env);
    probe.start(u"bash"_s, {QStringLiteral(TAMSI_PIPEWIRE_CAMERA), u"--no-session-manager"_s, u"--"_s, u"sh"_s,
                             u"-c"_s, u"pw-cli destroy test-camera >/dev/null && sleep 1"_s});
    if (!probe.waitForFinished(kWaitMs) || probe.exitCode() != 0)
        return "the probe failed: " + probe.readAllStandardError();
    return probe.readAllStandardError();
}
} // namespace

class TestPipeWireCamera : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_noDaemon; // a runtime folder with no daemon in it
    QTcpServer m_control;
    PictureSink m_sink;
    std::unique_ptr<PeerProcess> m_copy;
    std::unique_ptr<QTcpSocket> m_link;
    qint64 m_daemon = 0;
    QString m_daemonLog;

    enum class Daemon { Camera, NoCamera, None };

    static QStringList pipeWireLauncher(Daemon daemon)
    {
        QStringList launcher{u"bash"_s, QStringLiteral(TAMSI_PIPEWIRE_CAMERA)};
        if (daemon == Daemon::NoCamera)
            launcher.append(u"--no-camera"_s);
        return launcher + QStringList{u"--"_s};
    }

    // The program with `options`, beside a daemon as `daemon` says, under
    // fakecam when `underFakecam`; linked to this raw peer as its client.
    bool start(Daemon daemon, const QStringList &options, bool underFakecam = false)
    {
        m_link.reset();
        m_daemon = 0;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The tests' own setting keeps every other test away from any daemon.
        env.remove(u"PIPEWIRE_RUNTIME_DIR"_s);
        env.remove(u"PIPEWIRE_REMOTE"_s);
        QStringList launcher;
        if (daemon == Daemon::None)
            env.insert(u"XDG_RUNTIME_DIR"_s, m_noDaemon.path());
        else
            launcher = pipeWireLauncher(daemon);
#ifdef TAMSI_FAKECAM
        if (underFakecam)
            launcher += fakecam::launcher({});
#else
        Q_ASSERT(!underFakecam);
#endif
        m_copy = std::make_unique<PeerProcess>(m_dir.path(),
                                               QStringList{u"--bind"_s, kNet.address(0)} + kNet.arguments() + options,
                                               launcher, env);
        if (!m_copy->started()
            || m_copy->call("client " + kPeer.toString().toLatin1() + ' ' + QByteArray::number(kNet.controlPort)) != "ok"
            || !QTest::qWaitFor([&] { return m_control.hasPendingConnections(); }, kWaitMs))
            return false;
        m_link.reset(m_control.nextPendingConnection());
        m_link->setParent(nullptr);
        if (daemon != Daemon::None) {
            m_daemon = daemonOf(m_copy->process().processId());
            m_daemonLog = environmentOf(m_daemon, "XDG_RUNTIME_DIR") + u"/pipewire.log"_s;
            if (!running(m_daemon))
                return false;
        }
        return m_copy->call("wait-link 0 10000") == "ok";
    }

    void stopCopy()
    {
        if (m_daemon > 0)
            ::kill(pid_t(m_daemon), SIGCONT);
        if (m_copy)
            m_copy->call("quit");
        m_copy.reset();
        m_link.reset();
    }

    QByteArray readControl(qsizetype bytes)
    {
        QByteArray got;
        (void)QTest::qWaitFor([&] { return (got += m_link->readAll()).size() >= bytes; }, kWaitMs);
        return got;
    }

    // What the program sent on the control connection, once it has handled
    // all it was sent: a marker it sends now ends it.
    QByteArray controlThenMarker()
    {
        (void)QTest::qWaitFor([&] { return m_link->bytesToWrite() == 0 && m_copy->call("control-settled") == "1"; },
                              kWaitMs);
        m_copy->call("click-main GetCapture");
        QByteArray got;
        if (!QTest::qWaitFor([&] { return (got += m_link->readAll()).endsWith(kWatch); }, kWaitMs))
            got += "(no marker)";
        return got;
    }

    QByteArray nextBoxes()
    {
        QByteArray boxes;
        (void)QTest::qWaitFor([&] { return (boxes = m_copy->call("boxes")) != "boxes"; }, kWaitMs);
        return boxes;
    }

    // Asks for the camera at `rate` pictures a second and waits for `pictures`.
    bool watch(int rate, int pictures)
    {
        if (m_copy->call("rate " + QByteArray::number(rate)) != "ok")
            return false;
        const qsizetype before = m_sink.messages.size();
        m_link->write(kWatch);
        return readControl(kStarted.size()) == kStarted
            && QTest::qWaitFor([&] { return m_sink.messages.size() >= before + pictures; }, kWaitMs);
    }

    // PipeWire 0.3.65's test source loses a buffer each time its consumer
    // misses one of its frames, and stops for good once it has none left:
    // a program held up for a second on a loaded machine is enough. It says
    // so in its daemon's log.
    bool testCameraStopped() const
    {
        QFile log(m_daemonLog);
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("out of buffers");
    }

    // What went wrong was the test camera's daemon, not the program: told,
    // and the case is to be tried once more with a fresh one.
    bool daemonFailed()
    {
        const char *why = !running(m_daemon) ? "died" : testCameraStopped() ? "ran out of buffers" : nullptr;
        if (!why || m_daemon <= 0)
            return false;
        qWarning("The PipeWire test camera %s: once more with a fresh daemon", why);
        stopCopy();
        m_sink.messages.clear();
        return true;
    }

    // The program started as `start` does, watched until 3 pictures have
    // come; a second time where the test camera's daemon failed the first.
    bool startWatching(Daemon daemon, const QStringList &options, int rate, bool underFakecam = false)
    {
        for (int tries = 0; tries < 2; ++tries) {
            if (start(daemon, options, underFakecam) && watch(rate, 3))
                return true;
            if (daemon == Daemon::None || tries > 0 || !daemonFailed())
                break;
        }
        qWarning("pictures %lld, daemon %s, camera %s, boxes %s", static_cast<long long>(m_sink.messages.size()),
                 m_daemon > 0 && running(m_daemon) ? "running" : "gone",
                 m_copy ? m_copy->call("camera").constData() : "-", m_copy ? m_copy->call("boxes").constData() : "-");
        return false;
    }

    // The pictures from `first` on: each a JPEG of `size`, none the same
    // as the one before it.
    QString picturesFault(QSize size, qsizetype first) const
    {
        for (qsizetype i = first; i < m_sink.messages.size(); ++i) {
            const QImage picture = decodeJpeg(m_sink.messages[i]);
            if (picture.size() != size)
                return u"picture %1 is %2x%3"_s.arg(i).arg(picture.width()).arg(picture.height());
            if (i > first && m_sink.messages[i] == m_sink.messages[i - 1])
                return u"picture %1 repeats the one before"_s.arg(i);
        }
        return {};
    }

    qsizetype settledPictures()
    {
        qsizetype count = -1;
        QElapsedTimer clock;
        clock.start();
        while (count != m_sink.messages.size() && clock.elapsed() < kWaitMs) {
            count = m_sink.messages.size();
            QTest::qWait(300);
        }
        return count;
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"pipewire", "pw-cli", "pw-dump", "wireplumber", "dbus-daemon"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(u"%1 missing (packages pipewire pipewire-bin wireplumber dbus-daemon, "
                                 "tools/install-deps.sh)"_s.arg(QString::fromLatin1(tool))));
        QVERIFY(m_dir.isValid());
        QVERIFY(m_noDaemon.isValid());
        QVERIFY(m_control.listen(kPeer, kNet.controlPort));
        QVERIFY(m_sink.listen(kPeer, kNet.picturePort));
    }

    void init() { m_sink.messages.clear(); }

    // The daemon is checked to be alive while the program holds the camera,
    // not after: PipeWire 0.3.65's test source often brings its daemon down
    // (a crash in the source's own thread) just after a consumer has left
    // it, whoever the consumer.
    void cleanup() { stopCopy(); }

    // The camera is found by name, description, as PipeWire's first, and
    // without being named; its pictures come at the rate asked, each a
    // fresh frame at the picture's usual size, up to the camera's own rate.
    // Closed, it is let go, and the daemon lives on.
    void streams_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("lowest");
        QTest::addColumn<int>("highest");
        // Pictures in 3 s: never more than the rate asked allows, and a
        // steady flow, which on a machine short of processor time may fall
        // well below it.
        const QStringList named{u"--camera"_s, u"pipewire"_s};
        QTest::newRow("--camera pipewire, 10/s") << named << 10 << 8 << 33;
        QTest::newRow("by node name") << QStringList{u"--camera"_s, u"pipewire:test-camera"_s} << 10 << 8 << 33;
        QTest::newRow("by description") << QStringList{u"--camera"_s, u"pipewire:Test camera"_s} << 10 << 8 << 33;
        QTest::newRow("default camera") << QStringList{} << 10 << 8 << 33;
        // The camera's rate (30 frames a second, as asked of it) bounds the
        // pictures; no frame is sent twice.
        QTest::newRow("asked beyond the camera") << named << 50 << 15 << 95;
    }
    void streams()
    {
        QFETCH(QStringList, options);
        QFETCH(int, rate);
        QFETCH(int, lowest);
        QFETCH(int, highest);
        qsizetype got = 0;
        for (int tries = 0; tries < 2; ++tries) {
            QVERIFY(startWatching(Daemon::Camera, options, rate));
            QCOMPARE(m_copy->call("camera"), "connected 0 " + kCamera + " 0 0");
            const qsizetype before = m_sink.messages.size();
            QTest::qWait(3000);
            got = m_sink.messages.size() - before;
            if (got >= lowest || tries > 0 || !daemonFailed())
                break;
        }
        QVERIFY2(got >= lowest && got <= highest, qPrintable(u"%1 pictures in 3 s"_s.arg(got)));
        const QString fault = picturesFault({640, 480}, 0);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
        QVERIFY2(running(m_daemon), "the PipeWire daemon died while the camera streamed");

        m_link->write(kStop);
        QCOMPARE(m_copy->waitFor("visible CaptureForm", "0"), QByteArray("0"));
        const QByteArray released = "released 0 " + kCamera + " 0 0";
        QCOMPARE(m_copy->waitFor("camera", released), released);
    }

    // No camera to be had: the box of a missing camera on this side only,
    // no CommandRequest03 and no pictures for the peer.
    void noCamera_data()
    {
        QTest::addColumn<int>("daemon");
        QTest::addColumn<QStringList>("options");
        const QStringList named{u"--camera"_s, u"pipewire"_s};
        QTest::newRow("no daemon, --camera pipewire") << int(Daemon::None) << named;
        QTest::newRow("no daemon, no V4L2 camera") << int(Daemon::None) << QStringList{};
        QTest::newRow("daemon without camera, --camera pipewire") << int(Daemon::NoCamera) << named;
        QTest::newRow("another name") << int(Daemon::Camera)
                                      << QStringList{u"--camera"_s, u"pipewire:no-such-camera"_s};
    }
    void noCamera()
    {
        QFETCH(int, daemon);
        QFETCH(QStringList, options);
        QVERIFY(start(Daemon(daemon), options));
        m_link->write(kWatch);
        QCOMPARE(m_copy->waitFor("visible CaptureForm", "1"), QByteArray("1"));
        QCOMPARE(nextBoxes(), errorBoxes(u"此電腦並未安裝CCD！"_s));
        QCOMPARE(controlThenMarker(), kWatch); // no CommandRequest03 before it
        QCOMPARE(m_copy->call("timer"), QByteArray("0 1000"));
        QVERIFY(m_copy->call("camera").startsWith("released "));
        QTest::qWait(300);
        QVERIFY(m_sink.messages.isEmpty());
    }

    // Where PipeWire offers no camera, the default is the first V4L2 one.
    void v4l2WithoutPipeWireCamera_data()
    {
        QTest::addColumn<int>("daemon");
        QTest::newRow("no daemon") << int(Daemon::None);
        QTest::newRow("daemon without camera") << int(Daemon::NoCamera);
    }
    void v4l2WithoutPipeWireCamera()
    {
#ifndef TAMSI_FAKECAM
        QSKIP("fakecam was not built");
#else
        QFETCH(int, daemon);
        QVERIFY(startWatching(Daemon(daemon), {}, 10, true));
        QVERIFY(m_copy->call("camera").startsWith("connected 0 /dev/video0 "));
        for (qsizetype i = 0; i < m_sink.messages.size(); ++i)
            QVERIFY(fakecam::frameNumber(decodeJpeg(m_sink.messages[i])) >= 0);
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
#endif
    }

    // The camera's node destroyed while it streams: one box, as for a camera
    // pulled out; the timer off, nothing sent after, the window stays.
    // Shown again, it finds no camera.
    void nodeRemoved()
    {
        const QByteArray bare = nodeDestroyedBare();
        QVERIFY2(!bare.startsWith("the probe failed"), bare.constData());
        if (bare.contains("daemon died"))
            QSKIP("this PipeWire aborts whenever its test camera's node is destroyed");
        QVERIFY(startWatching(Daemon::Camera, {u"--camera"_s, u"pipewire"_s}, 10));
        QProcess destroy;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"PIPEWIRE_RUNTIME_DIR"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, environmentOf(m_daemon, "XDG_RUNTIME_DIR"));
        destroy.setProcessEnvironment(env);
        destroy.start(u"pw-cli"_s, {u"destroy"_s, u"test-camera"_s});
        QVERIFY(destroy.waitForFinished(kWaitMs));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(nextBoxes(), errorBoxes(u"攝影機已中斷連線！"_s));
        // Told by PipeWire, not found out by the silence after.
        QVERIFY2(clock.elapsed() < PipeWireCamera::kSilenceLimitMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_copy->call("timer"), QByteArray("0 100"));
        QCOMPARE(m_copy->call("visible CaptureForm"), QByteArray("1"));
        QCOMPARE(m_copy->call("camera"), "released 3 " + kCamera + " 0 0");
        const qsizetype received = settledPictures();
        QTest::qWait(1000);
        QCOMPARE(m_sink.messages.size(), received);
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes")); // told once
        QVERIFY(picturesFault({640, 480}, 0).isEmpty());

        QCOMPARE(m_copy->call("close CaptureForm"), QByteArray("ok"));
        m_link->write(kWatch);
        QCOMPARE(nextBoxes(), errorBoxes(u"此電腦並未安裝CCD！"_s));
        QCOMPARE(controlThenMarker(), kWatch);
        QVERIFY2(running(m_daemon), "the PipeWire daemon died");
    }

    // The daemon stopped (SIGSTOP) while the camera streams: the camera is
    // told as lost once no frame comes for the silence limit, and the
    // program, told to quit, ends within 2 s whether it has noticed or not.
    void stoppedDaemon_data()
    {
        QTest::addColumn<bool>("waitForLoss");
        QTest::newRow("quit at once") << false;
        QTest::newRow("told as lost, then quit") << true;
    }
    void stoppedDaemon()
    {
        QFETCH(bool, waitForLoss);
        QVERIFY(startWatching(Daemon::Camera, {u"--camera"_s, u"pipewire"_s}, 10));
        const qint64 program = m_copy->call("pid").toLongLong();
        QVERIFY(running(program));
        QCOMPARE(::kill(pid_t(m_daemon), SIGSTOP), 0);
        QTRY_COMPARE(processState(m_daemon), 'T');
        if (waitForLoss) {
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(nextBoxes(), errorBoxes(u"攝影機已中斷連線！"_s));
            QVERIFY2(clock.elapsed() < PipeWireCamera::kSilenceLimitMs + 3000,
                     qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(m_copy->call("timer"), QByteArray("0 100"));
        } else {
            QTest::qWait(300);
        }
        QElapsedTimer ending;
        ending.start();
        QCOMPARE(m_copy->call("quit"), QByteArray("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(!running(program), 10000);
        QVERIFY2(ending.elapsed() <= 2000, qPrintable(u"ended after %1 ms"_s.arg(ending.elapsed())));
        QCOMPARE(::kill(pid_t(m_daemon), SIGCONT), 0);
        QVERIFY(m_copy->endedCleanly());
    }
};

QTEST_GUILESS_MAIN(TestPipeWireCamera)
#include "test_pipewirecamera.moc"
