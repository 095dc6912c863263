// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own camera code through libv4l2, against V4L2 devices that
// fakecam emulates: a copy of the program runs under fakecam, and this test
// is its raw peer, asking for its camera on the control connection and
// taking its pictures on the picture port. What the peer and the user see:
// the pictures with fakecam's frame number in them, the boxes, the timer.

#include "fakecamkit.h"
#include "peerprocess.h"
#include "picture/bitmapfile.h"
#include "picture/cameracapture.h"
#include "picture/jpeg.h"
#include "picture/v4l2camera.h"
#include "picturesink.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

using namespace Qt::StringLiterals;

namespace {
const CopyNet kNet; // copy 0 is the program, address 1 this raw peer
const QHostAddress kPeer = kNet.addresses.value(1);
const QByteArray kWatch("CommandRequest04");
const QByteArray kStarted("CommandRequest03");
const QByteArray kStop("CommandRequest05");
constexpr int kWaitMs = 30000;
// When the ticks keep a steady camera's pace, over 8 s: how many of its
// frames may be missing alone, as a lost tick leaves them (a busy moment of
// the machine may cost one now and then). A machine so busy that the
// camera's threads wait for a processor more than kBusyWait of the time, or
// that more than one frame in kBusyShare goes missing in runs, measures
// nothing.
constexpr qint64 kMissingAlone = 4;
constexpr double kBusyWait = 0.15;
constexpr qint64 kBusyShare = 20;

QSize sizeOf(const QString &text)
{
    const QStringList parts = text.split(u'x');
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

QRect rectOf(const QString &text)
{
    const QStringList parts = text.split(u',');
    return parts.size() == 3 ? QRect(QPoint(parts[0].toInt(), parts[1].toInt()), sizeOf(parts[2])) : QRect();
}

QByteArray errorBoxes(const QStringList &texts)
{
    QByteArray out = "boxes";
    for (const QString &text : texts)
        out += ' ' + PeerProcess::enc(u"錯誤|"_s + text);
    return out;
}
} // namespace

class TestV4l2Camera : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QTcpServer m_control;
    PictureSink m_sink;
    std::unique_ptr<PeerProcess> m_copy;
    std::unique_ptr<QTcpSocket> m_link; // this raw peer's end of the control connection

    // The program under fakecam with `options`, linked to this raw peer as its client.
    bool start(const QStringList &options)
    {
        m_link.reset();
        m_copy = std::make_unique<PeerProcess>(
            m_dir.path(), QStringList{u"--bind"_s, kNet.address(0)} + kNet.arguments(), fakecam::launcher(options));
        if (!m_copy->started()
            || m_copy->call("client " + kPeer.toString().toLatin1() + ' ' + QByteArray::number(kNet.controlPort)) != "ok"
            || !QTest::qWaitFor([&] { return m_control.hasPendingConnections(); }, kWaitMs))
            return false;
        m_link.reset(m_control.nextPendingConnection());
        m_link->setParent(nullptr);
        return m_copy->call("wait-link 0 10000") == "ok";
    }

    void stopCopy()
    {
        if (m_copy)
            m_copy->call("quit");
        m_copy.reset();
        m_link.reset();
    }

    // What the program sent on the control connection, up to and including
    // the word it sends now, once it has handled all it was sent: whatever
    // it sent before comes first.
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

    QByteArray readControl(qsizetype bytes)
    {
        QByteArray got;
        (void)QTest::qWaitFor([&] { return (got += m_link->readAll()).size() >= bytes; }, kWaitMs);
        return got;
    }

    // The boxes the program shows from now until there is one, or the wait ends.
    QByteArray nextBoxes()
    {
        QByteArray boxes;
        (void)QTest::qWaitFor([&] { return (boxes = m_copy->call("boxes")) != "boxes"; }, kWaitMs);
        return boxes;
    }

    // The frame numbers of the pictures received from `first` on; each
    // picture checked to be a whole camera frame of `size`.
    QList<qint64> frameNumbers(QSize size, qsizetype first = 0)
    {
        QList<qint64> numbers;
        for (qsizetype i = first; i < m_sink.messages.size(); ++i) {
            const QImage picture = decodeJpeg(m_sink.messages[i]);
            if (picture.size() != size)
                return {-2};
            numbers.append(fakecam::frameNumber(picture));
        }
        return numbers;
    }

    // Whole frames, each newer than the one before: no picture repeats a
    // frame already sent.
    static bool rising(const QList<qint64> &numbers)
    {
        for (qsizetype i = 0; i < numbers.size(); ++i)
            if (numbers[i] < 0 || (i > 0 && numbers[i] <= numbers[i - 1]))
                return false;
        return !numbers.isEmpty();
    }

    // The pictures received once those already on their way have landed
    // (the sink reads only while this thread waits in its event loop): none
    // more for 300 ms.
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

    // How long the copy's camera threads ("camera", "camera encoder") have
    // waited for a processor while they could run, in ns, from their
    // schedstat; -1 where the kernel doesn't keep it.
    qint64 cameraRunDelayNs()
    {
        const QDir tasks(u"/proc/%1/task"_s.arg(QString::fromLatin1(m_copy->call("pid"))));
        qint64 delay = 0;
        int found = 0;
        for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(tid + u"/comm"_s));
            if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().trimmed().startsWith("camera"))
                continue;
            QFile stat(tasks.filePath(tid + u"/schedstat"_s));
            const QList<QByteArray> fields = stat.open(QIODevice::ReadOnly) ? stat.readAll().split(' ') : QList<QByteArray>();
            if (fields.size() < 2)
                return -1;
            delay += fields[1].toLongLong();
            ++found;
        }
        return found > 0 ? delay : -1;
    }

    // Asks for the camera and waits for `pictures` pictures to have come.
    void watch(int pictures)
    {
        QCOMPARE(m_copy->call("rate 10"), QByteArray("ok"));
        const qsizetype before = m_sink.messages.size();
        m_link->write(kWatch);
        QCOMPARE(readControl(kStarted.size()), kStarted);
        QCOMPARE(m_copy->call("timer"), QByteArray("1 100"));
        QTRY_VERIFY_WITH_TIMEOUT(m_sink.messages.size() >= before + pictures, kWaitMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_control.listen(kPeer, kNet.controlPort));
        QVERIFY(m_sink.listen(kPeer, kNet.picturePort));
    }

    void init() { m_sink.messages.clear(); }

    void cleanup() { stopCopy(); }

    // The camera is found without being named, streams to the peer at its
    // own size with fresh frames, and lets go of the device when the peer
    // has seen enough. The preview never outgrows the screen.
    void streams_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QString>("device");
        QTest::newRow("YUYV 640x480") << QStringList{u"--format"_s, u"yuyv"_s} << QSize(640, 480) << u"/dev/video0"_s;
        QTest::newRow("MJPEG 640x480") << QStringList{u"--format"_s, u"mjpeg"_s} << QSize(640, 480)
                                       << u"/dev/video0"_s;
        QTest::newRow("only 1280x720") << QStringList{u"--size"_s, u"1280x720"_s} << QSize(1280, 720)
                                       << u"/dev/video0"_s;
        QTest::newRow("metadata node first")
            << QStringList{u"--meta"_s, u"/dev/video0"_s, u"--path"_s, u"/dev/video1"_s} << QSize(640, 480)
            << u"/dev/video1"_s;
    }
    void streams()
    {
        QFETCH(QStringList, options);
        QFETCH(QSize, frame);
        QFETCH(QString, device);
        QVERIFY(start(options));
        watch(6);

        const QList<qint64> numbers = frameNumbers(frame);
        QVERIFY2(rising(numbers), qPrintable(QDebug::toString(numbers))); // never a frame twice
        QVERIFY(numbers.last() - numbers.first() >= 6); // a picture every 100 ms, a frame every 33
        QCOMPARE(m_copy->call("camera").split(' ').mid(0, 3),
                 (QList<QByteArray>{"connected", "0", device.toLatin1()}));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));

        // client WxH preview WxH frame X,Y,WxH screen X,Y,WxH
        const QStringList layout = QString::fromLatin1(m_copy->call("capture-layout")).split(u' ');
        QCOMPARE(layout.size(), 8);
        const QSize client = sizeOf(layout[1]), preview = sizeOf(layout[3]);
        const QRect window = rectOf(layout[5]), screen = rectOf(layout[7]);
        QVERIFY2(screen.contains(window), qPrintable(layout.join(u' ')));
        QCOMPARE(client, preview + QSize(0, 30));
        if (frame.width() < screen.width() && frame.height() + 30 < screen.height())
            QCOMPARE(preview, frame);
        else
            QVERIFY2(qAbs(preview.width() * frame.height() - preview.height() * frame.width()) <= frame.width(),
                     qPrintable(layout.join(u' ')));

        m_link->write(kStop);
        QCOMPARE(m_copy->waitFor("visible CaptureForm", "0"), QByteArray("0"));
        // The camera's thread lets the device go on its own time.
        const QByteArray released = "released 0 " + device.toLatin1() + " 0 0";
        QCOMPARE(m_copy->waitFor("camera", released), released);
    }

    // A camera whose first frame takes a second: the ticks before it send
    // nothing, not the frame an earlier run left in "Temp.bmp", and show
    // nothing either.
    void slowFirstFrame()
    {
        QImage stale(320, 240, QImage::Format_RGB888);
        stale.fill(Qt::gray);
        QVERIFY(writeBitmapFile(stale, m_dir.filePath(u"Temp.bmp"_s)));
        QVERIFY(start({u"--fps"_s, u"1"_s}));
        watch(2);
        const QList<qint64> numbers = frameNumbers({640, 480});
        QVERIFY2(!numbers.contains(-2) && !numbers.contains(-1), qPrintable(QDebug::toString(numbers)));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
    }

    // Ticks faster than the camera's frames: each picture still carries a
    // frame of its own, the next one the camera gives, never one already
    // sent; pictures follow the camera's pace.
    void camerasPaceBelowTicks()
    {
        QVERIFY(start({u"--fps"_s, u"4"_s}));
        watch(6);
        const QList<qint64> numbers = frameNumbers({640, 480});
        QVERIFY2(rising(numbers), qPrintable(QDebug::toString(numbers)));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
    }

    // A camera at a steady 30 frames/s and the rate at 30: each frame goes
    // into one picture at most, and nearly every frame into one. A tick that
    // finds no new frame leaves its picture to the next frame, as soon as it
    // comes, and doesn't cost the tick after it its own, also while the
    // picture before is still being made (a 720p frame takes a good part of
    // a frame interval to convert and encode): a tick lost so shows as one
    // frame missing between two pictures. A busy machine keeps the camera's
    // threads from their frames for a moment now and then, which skips a few
    // in a row.
    void keepsCamerasPace_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("format");
        QTest::newRow("320x240 YUYV") << QSize(320, 240) << u"yuyv"_s;
#ifndef __SANITIZE_ADDRESS__ // the sanitizers make a 720p frame's work outlast its interval
        QTest::newRow("1280x720 MJPEG") << QSize(1280, 720) << u"mjpeg"_s;
#endif
    }
    void keepsCamerasPace()
    {
        QFETCH(QSize, size);
        QFETCH(QString, format);
        QVERIFY(start({u"--fps"_s, u"30"_s, u"--size"_s, u"%1x%2"_s.arg(size.width()).arg(size.height()),
                       u"--format"_s, format}));
        QCOMPARE(m_copy->call("rate 30"), QByteArray("ok"));
        m_link->write(kWatch);
        QCOMPARE(readControl(kStarted.size()), kStarted);
        QTRY_VERIFY_WITH_TIMEOUT(!m_sink.messages.isEmpty(), kWaitMs);
        QTest::qWait(1000); // past the start
        const qsizetype from = m_sink.messages.size();
        const qint64 delayBefore = cameraRunDelayNs();
        QElapsedTimer window;
        window.start();
        QTest::qWait(8000);
        const QList<qint64> numbers = frameNumbers(size, from);
        const qint64 delayNs = cameraRunDelayNs() - delayBefore;
        const double waited = delayBefore < 0 ? 0.0 : double(delayNs) / double(window.nsecsElapsed());
        // Stopped, and what is on its way landed, before the next test's copy.
        m_link->write(kStop);
        QCOMPARE(m_copy->waitFor("visible CaptureForm", "0"), QByteArray("0"));
        settledPictures();
        QVERIFY2(rising(numbers), qPrintable(QDebug::toString(numbers))); // never a frame twice
        // The camera's frames from the first picture's to the last's, by
        // the numbers it drew into them; those missing one at a time, and
        // in runs.
        const qint64 frames = numbers.last() - numbers.first() + 1;
        qint64 alone = 0, inRuns = 0;
        for (qsizetype i = 1; i < numbers.size(); ++i) {
            const qint64 missing = numbers[i] - numbers[i - 1] - 1;
            if (missing == 1)
                ++alone;
            else if (missing > 1)
                inRuns += missing;
        }
        const QString told = u"%1 pictures of %2 frames, %3 missing alone, %4 in runs: %5"_s.arg(numbers.size())
                                 .arg(frames)
                                 .arg(alone)
                                 .arg(inRuns)
                                 .arg(QDebug::toString(numbers));
        qInfo("%lld pictures of %lld frames, %lld missing alone, %lld in runs; camera threads waited for a "
              "processor %.1f%% of the time",
              qint64(numbers.size()), frames, alone, inRuns, 100 * waited);
        QVERIFY2(frames >= 200, qPrintable(told));
        if (waited > kBusyWait || inRuns * kBusyShare > frames)
            QSKIP(qPrintable(u"the machine kept the camera's threads from the processor (%1% of the time): "_s.arg(
                                 100 * waited, 0, 'f', 1)
                             + told));
        QVERIFY2(alone <= kMissingAlone, qPrintable(told));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
    }

    // A driver stuck in its open: the window tells, as for a camera that
    // stopped sending, that the camera does not answer, and asked again it
    // tells again; the peer is not answered. Told to quit, the program ends
    // at once with status 0 although the camera's thread never comes back.
    void hungOpen()
    {
        QVERIFY(start({u"--hang-open"_s}));
        for (int show = 0; show < 2; ++show) {
            QElapsedTimer clock;
            clock.start();
            m_link->write(kWatch);
            QCOMPARE(m_copy->waitFor("visible CaptureForm", "1"), QByteArray("1"));
            QCOMPARE(nextBoxes(), errorBoxes({u"攝影機已中斷連線！"_s}));
            const qint64 toldAfterMs = clock.elapsed();
            QVERIFY2(toldAfterMs <= CameraCapture::kOpenLimitMs + 5000, qPrintable(QString::number(toldAfterMs)));
            QCOMPARE(controlThenMarker(), kWatch); // no CommandRequest03 before it
            QCOMPARE(m_copy->call("timer"), QByteArray("0 1000"));
            QVERIFY(m_copy->call("camera").startsWith("released "));
            QCOMPARE(m_copy->call("close CaptureForm"), QByteArray("ok"));
        }
        QVERIFY(m_sink.messages.isEmpty());

        QElapsedTimer ending;
        ending.start();
        QCOMPARE(m_copy->call("quit"), QByteArray("ok"));
        QVERIFY(m_copy->endedCleanly());
        QVERIFY2(ending.elapsed() <= 10000, qPrintable(QString::number(ending.elapsed())));
    }

    // A camera that can't be had is told on this side only, each its own
    // way; the peer is not answered and gets no pictures.
    void cameraNotHad_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("box");
        QTest::newRow("busy") << QStringList{u"--busy"_s} << u"攝影機正被其他程式使用！"_s;
        QTest::newRow("none, a metadata node only") << QStringList{u"--meta"_s, u"/dev/video0"_s}
                                                    << u"此電腦並未安裝CCD！"_s;
    }
    void cameraNotHad()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, box);
        QVERIFY(start(options));
        m_link->write(kWatch);
        QCOMPARE(m_copy->waitFor("visible CaptureForm", "1"), QByteArray("1"));
        QCOMPARE(nextBoxes(), errorBoxes({box}));
        QCOMPARE(controlThenMarker(), kWatch); // no CommandRequest03 before it
        QCOMPARE(m_copy->call("timer"), QByteArray("0 1000"));
        QVERIFY(m_copy->call("camera").startsWith("released "));
        QTest::qWait(300);
        QVERIFY(m_sink.messages.isEmpty());
    }

    // Pulled out while streaming: one box, the timer off, no frame sent again
    // as if live, the device let go; the window stays. Shown again while the
    // camera is still away, it finds none; once it is back (a new fakecam),
    // pictures flow again.
    void pulledOut()
    {
        QVERIFY(start({u"--unplug-after"_s, u"2"_s}));
        watch(3);
        QCOMPARE(nextBoxes(), errorBoxes({u"攝影機已中斷連線！"_s}));
        QCOMPARE(m_copy->call("timer"), QByteArray("0 100"));
        QCOMPARE(m_copy->call("visible CaptureForm"), QByteArray("1"));
        QCOMPARE(m_copy->call("camera"), QByteArray("released 3 /dev/video0 0 0"));
        const qsizetype received = settledPictures();
        QTest::qWait(1000);
        QCOMPARE(m_sink.messages.size(), received);
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes")); // told once
        const QList<qint64> numbers = frameNumbers({640, 480});
        QVERIFY2(rising(numbers), qPrintable(QDebug::toString(numbers))); // no frame twice

        QCOMPARE(m_copy->call("close CaptureForm"), QByteArray("ok"));
        QCOMPARE(m_copy->waitFor("visible CaptureForm", "0"), QByteArray("0"));
        m_link->write(kWatch);
        QCOMPARE(nextBoxes(), errorBoxes({u"此電腦並未安裝CCD！"_s}));
        QCOMPARE(controlThenMarker(), kWatch);

        stopCopy();
        QVERIFY(start({}));
        const qsizetype before = m_sink.messages.size();
        watch(3);
        QVERIFY(rising(frameNumbers({640, 480}, before)));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
    }

    // A 1080p camera: converting, scaling the preview and encoding stay on
    // the camera's threads, so the interface thread takes a small share of
    // what the program spends while pictures stream at 30 a second. (How
    // late its timers ran depends on the machine's load: only printed here;
    // picture_bench measures it.)
    void fullHdLeavesInterfaceFree()
    {
        QVERIFY(start({u"--format"_s, u"mjpeg"_s, u"--size"_s, u"1920x1080"_s}));
        QCOMPARE(m_copy->call("rate 30"), QByteArray("ok"));
        m_link->write(kWatch);
        QCOMPARE(readControl(kStarted.size()), kStarted);
        QTRY_VERIFY_WITH_TIMEOUT(m_sink.messages.size() >= 3, kWaitMs);
        QCOMPARE(m_copy->call("stall-meter start"), QByteArray("ok"));
        const qsizetype before = m_sink.messages.size();
        QTest::qWait(3000);
        const QList<QByteArray> meter = m_copy->call("stall-meter").split(' ');
        QCOMPARE(meter.size(), 2);
        const qint64 longest = meter[0].toLongLong();
        const double share = meter[1].toDouble();
        qInfo("interface thread: longest pause %lld ms, %.1f%% of the program's processor time", longest, share);
        QVERIFY(m_sink.messages.size() > before);
        const QList<qint64> numbers = frameNumbers({1920, 1080}, before);
        QVERIFY2(!numbers.contains(-2), qPrintable(QDebug::toString(numbers)));
        QVERIFY2(share < 25, qPrintable(u"the interface thread took %1% of the processor time"_s.arg(share)));
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));

        // Ended while streaming: the camera's threads let go of the device
        // as the program ends, without a crash.
        QCOMPARE(m_copy->call("quit"), QByteArray("ok"));
        QVERIFY(m_copy->endedCleanly());
    }

    // A camera that hangs (every call answers, no frame comes) is told as a
    // lost camera within the silence limit, and nothing is sent after.
    void hungCamera()
    {
        QVERIFY(start({u"--stall-after"_s, u"1"_s}));
        QElapsedTimer clock;
        clock.start();
        watch(3);
        const QByteArray boxes = nextBoxes();
        const qint64 toldAfterMs = clock.elapsed();
        QCOMPARE(boxes, errorBoxes({u"攝影機已中斷連線！"_s}));
        // Streaming began before `watch` returned; the hang 1 s later.
        QVERIFY2(toldAfterMs <= 1000 + V4l2Camera::kSilenceLimitMs + 2000, qPrintable(QString::number(toldAfterMs)));
        QCOMPARE(m_copy->call("timer"), QByteArray("0 100"));
        const qsizetype received = settledPictures();
        QTest::qWait(1000);
        QCOMPARE(m_sink.messages.size(), received);
        QCOMPARE(m_copy->call("camera"), QByteArray("released 3 /dev/video0 0 0"));
        QCOMPARE(m_copy->call("visible CaptureForm"), QByteArray("1"));
    }

    // The peer asks to open and close the camera 200 times at full speed:
    // the device is opened a few times at most, and what is left is the last
    // wish: the camera open once, or released, with no descriptor or
    // mapping behind.
    void openCloseStorm_data()
    {
        QTest::addColumn<bool>("endsOpen");
        QTest::newRow("ends with CommandRequest05") << false;
        QTest::newRow("ends with CommandRequest04") << true;
    }
    void openCloseStorm()
    {
        QFETCH(bool, endsOpen);
        const QString log = m_dir.filePath(u"fakecam.log"_s);
        QFile::remove(log);
        QVERIFY(start({u"--log"_s, log}));
        QCOMPARE(m_copy->call("rate 10"), QByteArray("ok"));
        for (int i = 0; i < 200; ++i)
            m_link->write(kWatch + kStop);
        if (endsOpen)
            m_link->write(kWatch);
        QVERIFY(m_link->waitForBytesWritten(kWaitMs) || m_link->bytesToWrite() == 0);
        QCOMPARE(controlThenMarker().endsWith(kWatch), true); // all handled before the marker's answer
        const QByteArray visible = endsOpen ? "1" : "0";
        QCOMPARE(m_copy->waitFor("visible CaptureForm", visible), visible);
        if (endsOpen) {
            QTRY_VERIFY_WITH_TIMEOUT(m_copy->call("camera").startsWith("connected 0 /dev/video0 1 "), kWaitMs);
            QCOMPARE(m_copy->call("timer").left(2), QByteArray("1 "));
            const qsizetype before = m_sink.messages.size();
            QTRY_VERIFY_WITH_TIMEOUT(m_sink.messages.size() >= before + 2, kWaitMs);
        } else {
            // The device named, or none when no open was left to make.
            const QRegularExpression released(u"^released 0 (/dev/video0|-) 0 0$"_s);
            QTRY_VERIFY_WITH_TIMEOUT(released.match(QString::fromLatin1(m_copy->call("camera"))).hasMatch(), kWaitMs);
            QTest::qWait(CameraCapture::kReopenPauseMs + 300); // nothing opens late
            const QByteArray camera = m_copy->call("camera");
            QVERIFY2(released.match(QString::fromLatin1(camera)).hasMatch(), camera.constData());
        }
        QCOMPARE(m_copy->call("boxes"), QByteArray("boxes"));
        stopCopy();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A storm that ends closed may merge every wish away before the
        // device is opened at all.
        const qsizetype opens = file.readAll().count(" open /dev/video0 ");
        QVERIFY2(opens >= (endsOpen ? 1 : 0) && opens <= 20, qPrintable(u"%1 opens"_s.arg(opens)));
    }
};

QTEST_GUILESS_MAIN(TestV4l2Camera)
#include "test_v4l2camera.moc"
