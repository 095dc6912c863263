// SPDX-License-Identifier: GPL-3.0-or-later
// The capture window and the remote picture window of one copy, against a
// raw peer on loopback: the camera exchange on the control connection,
// pictures on the peer's picture port and on ours, the layout taken from the
// frame size, and the rate box.

#include "apptestkit.h"
#include "tests/testnet.h"
#include "link/appoptions.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "picture/jpeg.h"
#include "picture/testpatterncamera.h"
#include "picturesink.h"
#include "desktop/scratchfolder.h"
#include "stallmeter.h"
#include "progressivejpeg.h"
#include "transfer/streammessage.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <memory>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
// Picked when the program starts: this copy's address, the raw peer's, a
// stranger's; the port of this copy as server and of the raw peer as server.
QHostAddress g_local, g_peer, g_stranger;
quint16 g_serverPort = 0, g_peerPort = 0;
const QByteArray kWatch("CommandRequest04");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where the program keeps its working files: never the working folder.
QString scratch(const QString &name)
{
    return ScratchFolder::filePath(name);
}

QByteArray jpegOfSize(QSize size, quint64 frame = 0)
{
    return encodeJpeg(TestPatternCamera::renderFrame(size, frame));
}

// The raw peer's sender to this copy's picture port: one picture after the
// other, each as soon as the one before is answered, until stopped (stopped
// at once, it sends one). Nothing it does blocks.
class PictureStream : public QObject {
public:
    explicit PictureStream(QByteArray picture) : m_message(StreamMessage::header({}, picture.size()) + picture) {}

    int answered = 0;

    void start() { next(); }
    void stop() { m_stopping = true; }
    bool idle() const { return !m_socket; }

private:
    void next()
    {
        m_socket = new QTcpSocket(this);
        m_socket->bind(g_peer, 0);
        connect(m_socket, &QTcpSocket::connected, m_socket, [this] { m_socket->write(m_message); });
        connect(m_socket, &QTcpSocket::readyRead, m_socket, [this] {
            m_reply += m_socket->readAll();
            if (m_reply.size() >= StreamMessage::kReplySize)
                finish(true);
        });
        connect(m_socket, &QTcpSocket::errorOccurred, m_socket, [this] { finish(false); });
        m_socket->connectToHost(g_local, NetConfig::pictureStreamPort());
    }

    void finish(bool answeredNow)
    {
        if (!m_socket)
            return;
        answered += answeredNow ? 1 : 0;
        m_reply.clear();
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
        if (!m_stopping)
            next();
    }

    QByteArray m_message;
    QByteArray m_reply;
    QPointer<QTcpSocket> m_socket;
    bool m_stopping = false;
};


} // namespace

class TestCapture : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir; // the working directory, with files of the user's named as the working files
    QByteArray m_usersFrame, m_usersPicture;
    QTcpServer m_rawServer;
    std::unique_ptr<QTcpSocket> m_peer; // the raw peer's control connection
    std::unique_ptr<PictureSink> m_sink;

    void link(const QString &role)
    {
        kit::linkWithRawPeer(role, g_local, g_peer, g_serverPort, m_rawServer, m_peer);
    }

    static TCustomWinSocket *ourEnd()
    {
        if (LinkMode == lmClient)
            return MainForm->ClientSocket1->Socket();
        return MainForm->ServerSocket1->Connections().value(0);
    }

    // One control message from the peer, handled by this copy before it returns.
    void peerSends(const QByteArray &bytes)
    {
        QSignalSpy handled(ourEnd(), &TCustomWinSocket::readNotified);
        m_peer->write(bytes);
        QVERIFY(handled.wait(10000));
    }

    // All the peer received on the control connection, up to and including a
    // word this copy sends now: whatever was sent before it comes first.
    QByteArray controlBytesThenMarker()
    {
        MainForm->GetCapture->click();
        QByteArray got;
        const bool marked = QTest::qWaitFor([&] {
            got += m_peer->readAll();
            return got.endsWith(kWatch);
        }, 10000);
        if (!marked)
            got += "(no marker)";
        return got;
    }

    // One stream message to this copy's picture port; the answer, or nothing
    // when the connection was refused.
    static QByteArray sendPicture(const QHostAddress &from, const QByteArray &data)
    {
        const auto socket = kit::connectPeer(from, g_local, NetConfig::pictureStreamPort());
        if (!socket)
            return "not connected";
        socket->write(StreamMessage::header({}, data.size()) + data);
        QByteArray answer;
        const bool ended = QTest::qWaitFor([&] {
            if (socket->isOpen())
                answer += socket->readAll();
            return answer.size() >= StreamMessage::kReplySize || socket->state() == QAbstractSocket::UnconnectedState;
        }, 10000);
        return ended ? answer : QByteArray("no answer, connection open");
    }

    static void typeRate(const QString &text)
    {
        CaptureForm->Edit1->clear();
        QTest::keyClicks(CaptureForm->Edit1, text);
        QTest::keyClick(CaptureForm->Edit1, Qt::Key_Return);
    }

    static void addRoles()
    {
        QTest::addColumn<QString>("role");
        QTest::newRow("server") << u"server"_s;
        QTest::newRow("client") << u"client"_s;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir::setCurrent(m_dir.path()));
        m_usersFrame = "the user's own Temp.bmp";
        m_usersPicture = jpegOfSize({64, 48}, 99);
        for (const auto &[name, bytes] : {std::pair{u"Temp.bmp"_s, m_usersFrame}, {u"Temp.jpg"_s, m_usersPicture}}) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
        AppOptions::current().camera = u"test:320x240"_s;
        const kit::Addresses picked = kit::pickAddresses();
        g_local = picked.local;
        g_peer = picked.peer;
        g_stranger = picked.stranger;
        g_serverPort = testnet::freePort(picked.all());
        g_peerPort = testnet::freePort(picked.all(), {g_serverPort});
        kit::createWindows(g_local);
        QVERIFY(m_rawServer.listen(g_peer, g_peerPort));
        QVERIFY(GetCaptureForm->NMStrmServ1->isListening());
    }

    void init()
    {
        m_sink = std::make_unique<PictureSink>();
        QVERIFY(m_sink->listen(g_peer, NetConfig::pictureStreamPort()));
        AppOptions::current().camera = u"test:320x240"_s;
        m_peer.reset();
        kit::resetConnection();
    }

    void cleanup()
    {
        CaptureForm->Close();
        GetCaptureForm->hide();
        m_sink.reset();
        kit::resetConnection();
    }

    // Every picture sent and received, the failed ticks too, left the
    // user's files of the working files' names as they were.
    void cleanupTestCase()
    {
        DestroyForms();
        QCOMPARE(readFile(u"Temp.bmp"_s), m_usersFrame);
        QCOMPARE(readFile(u"Temp.jpg"_s), m_usersPicture);
    }

    // First, while the window still has the size it was laid out with. A
    // camera that can't be had is told on this side only, once its thread
    // has tried: no CommandRequest03, no timer, the layout as it was.
    void noCamera_data()
    {
        QTest::addColumn<QString>("camera");
        QTest::addColumn<QString>("box");
        QTest::newRow("none") << u"/nonexistent"_s << u"此電腦並未安裝CCD！"_s;
        // For root, a read-only sysfs file refuses even root.
        QTest::newRow("no permission") << (::geteuid() == 0 ? u"/sys/kernel/uevent_seqnum"_s : u"denied"_s)
                                       << u"沒有存取攝影機的權限"_s;
    }
    void noCamera()
    {
        QFETCH(QString, camera);
        QFETCH(QString, box);
        QFile denied(m_dir.filePath(u"denied-video"_s));
        if (camera == u"denied") {
            QVERIFY(denied.open(QIODevice::WriteOnly));
            denied.close();
            QVERIFY(denied.setPermissions(QFileDevice::ReadOwner));
            camera = denied.fileName();
        }
        AppOptions::current().camera = camera;
        link(u"client"_s);
        peerSends(kWatch);

        QVERIFY(CaptureForm->isVisible());
        QList<MessageBox::Record> boxes;
        QTRY_VERIFY_WITH_TIMEOUT((boxes += MessageBox::takeRecorded(), !boxes.isEmpty()), 10000);
        QCOMPARE(kit::boxesText(boxes), kit::boxesText({kit::errorBox(box)}));
        QCOMPARE(CaptureForm->size(), QSize(549, 372));
        QCOMPARE(CaptureForm->Label1->pos(), QPoint(424, 336));
        QCOMPARE(CaptureForm->Edit1->pos(), QPoint(504, 336));
        QVERIFY(!CaptureForm->Timer1->Enabled());
        QCOMPARE(controlBytesThenMarker(), kWatch); // no CommandRequest03 before it

        CaptureForm->Close();
        QVERIFY(!CaptureForm->isVisible());
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // Preview only, not linked: the window fits the frame and the 30-pixel
    // strip, and the two controls stand at the strip's right end. A frame
    // too large for the screen is shown scaled down, its shape kept, in a
    // window that stays on the screen.
    void layoutFollowsFrame_data()
    {
        QTest::addColumn<QString>("camera");
        QTest::addColumn<QSize>("frame");
        QTest::newRow("320x240") << u"test:320x240"_s << QSize(320, 240);
        QTest::newRow("640x480") << u"test"_s << QSize(640, 480);
        QTest::newRow("160x120") << u"test:160x120"_s << QSize(160, 120);
        QTest::newRow("larger than the screen") << u"test:2560x1440"_s << QSize(2560, 1440);
    }
    void layoutFollowsFrame()
    {
        QFETCH(QString, camera);
        QFETCH(QSize, frame);
        AppOptions::current().camera = camera;
        const QPointer<CameraView> before = CaptureWindow;
        const QRect screen = CaptureForm->screen()->availableGeometry();
        const bool fits = frame.width() + TForm::kFrame.width() <= screen.width()
            && frame.height() + 30 + TForm::kFrame.height() <= screen.height();

        CaptureForm->Show(); // laid out once the camera streams
        // The one video child, empty until then.
        QVERIFY(CaptureWindow && (!before || CaptureWindow == before));
        QVERIFY(CaptureWindow->size().isEmpty());
        QVERIFY(CaptureWindow->frame().isNull());
        QTRY_VERIFY_WITH_TIMEOUT(!CaptureWindow->size().isEmpty(), 10000);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
        const QSize shown = CaptureWindow->size();
        if (fits)
            QCOMPARE(shown, frame);
        else
            QVERIFY(qAbs(shown.width() * frame.height() - shown.height() * frame.width()) <= frame.width());
        QVERIFY(screen.contains(CaptureForm->frameGeometry()));
        const int w = shown.width(), h = shown.height() + 30;
        QCOMPARE(CaptureForm->size(), QSize(w, h));
        QCOMPARE(CaptureForm->Label1->pos(), QPoint(w - 100, h - 20));
        QCOMPARE(CaptureForm->Edit1->pos(), QPoint(w - 30, h - 20));
        QCOMPARE(CaptureWindow->pos(), QPoint(0, 0));
        QVERIFY(CaptureWindow->isVisible());
        QTRY_COMPARE(CaptureWindow->frame().size(), shown); // the preview runs, at the size shown
        QVERIFY(!CaptureForm->Timer1->Enabled());           // nobody to send to
        if (!fits) { // the whole frame in view, scaled
            const QImage painted = CaptureWindow->grab().toImage();
            const QImage expected = CaptureWindow->frame().scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            for (const QPoint point : {QPoint(w - 6, shown.height() - 6), QPoint(w / 2, shown.height() / 2),
                                       QPoint(6, shown.height() - 6), QPoint(w - 6, shown.height() / 3)})
                QVERIFY(qAbs(qGray(painted.pixel(point)) - qGray(expected.pixel(point))) < 40);
        }
    }

    // Asked by the peer: the window opens, answers, and sends pictures to the
    // peer's picture port until the peer says stop.
    void watchedByPeer_data() { addRoles(); }
    void watchedByPeer()
    {
        QFETCH(QString, role);
        link(role);
        typeRate(u"20"_s);

        peerSends(kWatch);
        QVERIFY(CaptureForm->isVisible());
        QCOMPARE(kit::readFrom(*m_peer, 16), QByteArray("CommandRequest03"));
        QVERIFY(CaptureForm->Timer1->Enabled());
        QVERIFY(CaptureForm->camera()->isConnected());
        QCOMPARE(CaptureForm->size(), QSize(320, 270));
        QCOMPARE(CaptureForm->Label1->pos(), QPoint(220, 250));
        QCOMPARE(CaptureForm->Edit1->pos(), QPoint(290, 250));

        QTRY_VERIFY_WITH_TIMEOUT(m_sink->messages.size() >= 3, 20000);
        for (const QByteArray &picture : std::as_const(m_sink->messages))
            QCOMPARE(decodeJpeg(picture).size(), QSize(320, 240));
        QVERIFY(MessageBox::takeRecorded().isEmpty());

        // Asked again while open: to the front only.
        const QPointer<CameraView> child = CaptureWindow;
        peerSends(kWatch);
        QCOMPARE(controlBytesThenMarker(), kWatch);
        QVERIFY(CaptureWindow == child);

        peerSends("CommandRequest05");
        QVERIFY(!CaptureForm->isVisible());
        QVERIFY(!CaptureForm->Timer1->Enabled());
        QTRY_VERIFY_WITH_TIMEOUT(!CaptureForm->camera()->isConnected(), 10000);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // Closed before its camera streams: nothing of that show follows (no
    // layout, no CommandRequest03, no timer), the camera is let go of, and
    // the next show goes as usual.
    void closedWhileOpening()
    {
        link(u"client"_s);
        CaptureForm->Show();
        // Streaming on the camera's thread, its news not yet handled here.
        QDeadlineTimer deadline(10000);
        while (!CaptureForm->camera()->isConnected() && !deadline.hasExpired())
            QThread::msleep(1);
        CaptureForm->Close();
        QTest::qWait(CameraCapture::kReopenPauseMs + 200);
        QCOMPARE(controlBytesThenMarker(), kWatch);
        QVERIFY(!CaptureForm->Timer1->Enabled());
        QTRY_VERIFY_WITH_TIMEOUT(!CaptureForm->camera()->isConnected(), 10000);
        QVERIFY(MessageBox::takeRecorded().isEmpty());

        CaptureForm->Show();
        QCOMPARE(kit::readFrom(*m_peer, 16), QByteArray("CommandRequest03"));
        QVERIFY(CaptureForm->Timer1->Enabled());
        QVERIFY(CaptureForm->camera()->isConnected());
    }

    // Without a receiver at the peer's picture port the ticks go on, quietly.
    void noReceiverAtPeer()
    {
        m_sink.reset();
        link(u"client"_s);
        typeRate(u"50"_s);
        int ticks = 0;
        const auto tick = CaptureForm->Timer1->OnTimer;
        CaptureForm->Timer1->OnTimer = [&] { ++ticks; tick(); };
        const qint64 sent = CaptureForm->figures.done;
        CaptureForm->Show();
        QCOMPARE(kit::readFrom(*m_peer, 16), QByteArray("CommandRequest03"));
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 20000);
        CaptureForm->Timer1->OnTimer = tick;
        QVERIFY(CaptureForm->Timer1->Enabled());
        QCOMPARE(CaptureForm->figures.done, sent);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // A picture that waits for its answer doesn't hold the next tick: a
    // second goes on a connection of its own. While both wait, each tick's
    // picture is dropped (no third connection, the working files left
    // alone); once they are answered, pictures go on.
    void twoInFlightThenDropped()
    {
        link(u"client"_s);
        typeRate(u"50"_s);
        QList<QPointer<QTcpSocket>> held;
        m_sink->holdReply = [this, &held](QTcpSocket *socket) {
            held.append(socket);
            m_sink->holdReply = [&held](QTcpSocket *second) { held.append(second); };
        };
        const int connectionsBefore = m_sink->connections;
        CaptureForm->Show();
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 2, 20000);
        QVERIFY(CaptureForm->NMStrm1->busy() && CaptureForm->NMStrm2->busy());

        // Pictures asked before both were busy still land (and are dropped):
        // the working files are left alone only from then on.
        QTRY_COMPARE_WITH_TIMEOUT(CaptureForm->picturesComing(), 0, 20000);
        const qint64 missedBefore = CaptureForm->figures.missed;
        QFile::remove(scratch(u"Temp.jpg"_s));
        QFile::remove(scratch(u"Temp.bmp"_s));
        QTRY_VERIFY_WITH_TIMEOUT(CaptureForm->figures.missed >= missedBefore + 3, 20000);
        QCOMPARE(m_sink->connections, connectionsBefore + 2);
        QVERIFY(!QFile::exists(scratch(u"Temp.jpg"_s)) && !QFile::exists(scratch(u"Temp.bmp"_s)));

        const qsizetype arrived = m_sink->messages.size();
        for (const QPointer<QTcpSocket> &socket : std::as_const(held)) {
            QVERIFY(socket);
            socket->write(StreamMessage::reply());
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_sink->messages.size() >= arrived + 3, 20000);
        for (const QByteArray &picture : std::as_const(m_sink->messages))
            QCOMPARE(decodeJpeg(picture).size(), QSize(320, 240));
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // A picture whose answer doesn't come doesn't hold the ticks after it; it
    // waits until the peer answers, resets, or is given up after the stall
    // limit (shortened here), or until the window is closed, which gives it
    // up at once; then pictures go out again.
    void stalledPeer_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("peer answers late") << u"answers"_s;
        QTest::newRow("peer resets") << u"resets"_s;
        QTest::newRow("peer never answers") << u"silent"_s;
        QTest::newRow("window closed") << u"closed"_s;
    }
    void stalledPeer()
    {
        QFETCH(QString, end);
        link(u"client"_s);
        typeRate(u"20"_s);
        if (end == u"silent")
            CaptureForm->NMStrm1->StallLimitMs = CaptureForm->NMStrm2->StallLimitMs = 500;
        const auto restore = qScopeGuard([] { CaptureForm->NMStrm1->StallLimitMs = CaptureForm->NMStrm2->StallLimitMs = 30000; });

        QPointer<QTcpSocket> held;
        bool wasHeld = false;
        bool freedAtOnce = false;
        int connectionsMeanwhile = -1;
        m_sink->holdReply = [&](QTcpSocket *socket) {
            held = socket;
            wasHeld = true;
            const int connections = m_sink->connections;
            // Ended from the event loop, as the send waits inside it.
            QTimer::singleShot(400, this, [&, socket, connections] {
                connectionsMeanwhile = m_sink->connections - connections;
                if (end == u"answers")
                    socket->write(StreamMessage::reply());
                else if (end == u"resets")
                    socket->abort();
                else if (end == u"closed") {
                    CaptureForm->Close();
                    // Still inside the send's wait, if the close left it waiting.
                    QTimer::singleShot(100, this, [&] { freedAtOnce = !CaptureForm->sending(); });
                }
            });
        };
        CaptureForm->Show();
        QTRY_VERIFY_WITH_TIMEOUT(wasHeld, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(connectionsMeanwhile >= 0, 10000); // pictures go on meanwhile
        if (end == u"closed") {
            QTRY_VERIFY_WITH_TIMEOUT(!held || held->state() == QAbstractSocket::UnconnectedState, 10000);
            QTRY_VERIFY(freedAtOnce);
            QVERIFY(!CaptureForm->sending());
            QVERIFY(!CaptureForm->NMStrm1->Transferring() && !CaptureForm->NMStrm2->Transferring());
            CaptureForm->Show();
        }
        const int sentBefore = int(m_sink->messages.size());
        QTRY_VERIFY_WITH_TIMEOUT(m_sink->messages.size() >= sentBefore + 2, 20000);
        if (end != u"closed")
            QVERIFY(connectionsMeanwhile > 0); // the held picture did not stop the ones after it
        QVERIFY(CaptureForm->Timer1->Enabled());
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // A frame that can't be stored or read back is the error display's; the
    // timer goes on and the next tick tries again.
    void tickErrorLeavesTimerRunning()
    {
        link(u"client"_s);
        typeRate(u"20"_s);
        QFile::remove(scratch(u"Temp.bmp"_s));
        QVERIFY(QDir().mkdir(scratch(u"Temp.bmp"_s))); // neither written nor read as a file
        CaptureForm->Show();
        QList<MessageBox::Record> boxes;
        QTRY_VERIFY_WITH_TIMEOUT((boxes += MessageBox::takeRecorded(), !boxes.isEmpty()), 20000);
        QCOMPARE(kit::boxesText(boxes.first(1)), kit::boxesText({kit::displayedError(u"Cannot open file Temp.bmp"_s)}));
        QVERIFY(CaptureForm->Timer1->Enabled());
        QVERIFY(m_sink->messages.isEmpty());

        QVERIFY(QDir().rmdir(scratch(u"Temp.bmp"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(!m_sink->messages.isEmpty(), 20000);
        QCOMPARE(decodeJpeg(m_sink->messages.first()).size(), QSize(320, 240));
        QVERIFY(CaptureForm->Timer1->Enabled());
        MessageBox::takeRecorded();
    }

    // The rate box acts on Enter only; what it can't read is shown and leaves
    // the interval as it was.
    void rateEntry_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("interval"); // -1: an error box instead
        QTest::addColumn<QString>("error");
        QTest::newRow("1") << u"1"_s << 1000 << QString();
        QTest::newRow("2") << u"2"_s << 500 << QString();
        QTest::newRow("3") << u"3"_s << 333 << QString();
        QTest::newRow("7") << u"7"_s << 142 << QString();
        QTest::newRow("0.5") << u"0.5"_s << 2000 << QString();
        QTest::newRow("1500") << u"1500"_s << 0 << QString();
        QTest::newRow("0") << u"0"_s << -1 << u"Floating point division by zero"_s;
        QTest::newRow("empty") << QString() << -1 << u"'' is not a valid floating point value"_s;
        QTest::newRow("abc") << u"abc"_s << -1 << u"'abc' is not a valid floating point value"_s;
    }
    void rateEntry()
    {
        QFETCH(QString, text);
        QFETCH(int, interval);
        QFETCH(QString, error);
        CaptureForm->Show();
        typeRate(u"4"_s);
        QCOMPARE(CaptureForm->Timer1->Interval(), 250u);

        CaptureForm->Edit1->clear();
        QTest::keyClicks(CaptureForm->Edit1, text);
        QTest::keyClick(CaptureForm->Edit1, Qt::Key_Tab);
        QCOMPARE(CaptureForm->Timer1->Interval(), 250u); // typed, no Enter yet
        QTest::keyClick(CaptureForm->Edit1, Qt::Key_Return);

        const QList<MessageBox::Record> boxes = MessageBox::takeRecorded();
        if (interval < 0) {
            QCOMPARE(kit::boxesText(boxes), kit::boxesText({kit::displayedError(error)}));
            QCOMPARE(CaptureForm->Timer1->Interval(), 250u);
        } else {
            QVERIFY(boxes.isEmpty());
            QCOMPARE(CaptureForm->Timer1->Interval(), quint32(interval));
        }
        QCOMPARE(CaptureForm->Edit1->text(), text);
    }

    void rateOutlivesClose()
    {
        CaptureForm->Show();
        typeRate(u"8"_s);
        CaptureForm->Close();
        CaptureForm->Show();
        QCOMPARE(CaptureForm->Timer1->Interval(), 125u);
        QCOMPARE(CaptureForm->Edit1->text(), u"8"_s);
    }

    // Pictures from the linked peer on this copy's picture port, visible
    // window or not: each is stored and shown at its own size.
    void picturesArrive_data() { addRoles(); }
    void picturesArrive()
    {
        QFETCH(QString, role);
        link(role);
        const PictureFigures &seen = GetCaptureForm->figures;
        const QByteArray ok = StreamMessage::reply();

        const QByteArray first = jpegOfSize({320, 240}, 1);
        qint64 arrived = seen.arrived;
        QCOMPARE(sendPicture(g_peer, first), ok);
        ++arrived;
        QTRY_VERIFY(seen.arrived == arrived && GetCaptureForm->picturesSettled());
        QVERIFY(!GetCaptureForm->isVisible()); // loaded while hidden, not shown
        QCOMPARE(GetCaptureForm->size(), QSize(320, 240));
        QCOMPARE(GetCaptureForm->Image1->geometry(), QRect(0, 0, 320, 240));
        QCOMPARE(GetCaptureForm->Image1->pixmap().size(), QSize(320, 240));
        QCOMPARE(readFile(scratch(u"Temp.jpg"_s)), first);

        peerSends("CommandRequest03");
        QVERIFY(GetCaptureForm->isVisible());
        const QByteArray second = jpegOfSize({200, 100}, 2);
        QCOMPARE(sendPicture(g_peer, second), ok);
        ++arrived;
        QTRY_VERIFY(seen.arrived == arrived && GetCaptureForm->picturesSettled());
        QCOMPARE(GetCaptureForm->size(), QSize(200, 100));
        QCOMPARE(GetCaptureForm->Image1->pixmap().size(), QSize(200, 100));
        QCOMPARE(readFile(scratch(u"Temp.jpg"_s)), second);

        // Empty: no picture, sizes kept.
        QCOMPARE(sendPicture(g_peer, QByteArray()), ok);
        ++arrived;
        QTRY_VERIFY(seen.arrived == arrived && GetCaptureForm->picturesSettled());
        QVERIFY(GetCaptureForm->Image1->pixmap().isNull());
        QCOMPARE(GetCaptureForm->size(), QSize(200, 100));
        QVERIFY(QFile::exists(scratch(u"Temp.jpg"_s)));
        QCOMPARE(QFileInfo(scratch(u"Temp.jpg"_s)).size(), qint64(0));

        // Not a JPEG: the picture before stays.
        QCOMPARE(sendPicture(g_peer, second), ok);
        ++arrived;
        QTRY_VERIFY(seen.arrived == arrived && GetCaptureForm->picturesSettled());
        const qint64 key = GetCaptureForm->Image1->pixmap().cacheKey();
        const qint64 undecodable = seen.missed;
        QCOMPARE(sendPicture(g_peer, "not a picture"), ok);
        ++arrived;
        QTRY_VERIFY(seen.arrived == arrived && GetCaptureForm->picturesSettled());
        QCOMPARE(seen.missed, undecodable + 1);
        QCOMPARE(GetCaptureForm->Image1->pixmap().cacheKey(), key);
        QCOMPARE(GetCaptureForm->size(), QSize(200, 100));

        // Anyone else is turned away unanswered.
        QCOMPARE(sendPicture(g_stranger, first), QByteArray());
        QCOMPARE(sendPicture(g_peer, jpegOfSize({120, 90}, 3)), ok);
        ++arrived;
        QTRY_VERIFY(seen.arrived == arrived && GetCaptureForm->picturesSettled());
        QCOMPARE(GetCaptureForm->size(), QSize(120, 90));
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // Pictures that are legal but slow to decode, sent one after the other as
    // fast as the peer can: control messages are still handled at once, the
    // pictures that wait are dropped for newer ones, and the one sent last is
    // what stays in view and in "Temp.jpg".
    void slowPicturesDoNotHoldControlMessages()
    {
        link(u"client"_s);
        peerSends("CommandRequest03");
        // Some 300 ms each to decode at full size here.
        const QByteArray slow = progressiveJpeg(TestPatternCamera::renderFrame({3840, 2160}, 7), 100);
        const qint64 shownBefore = GetCaptureForm->figures.done;
        const qint64 droppedBefore = GetCaptureForm->picturesDropped();
        PictureStream stream(slow);
        stream.start();
        QTRY_VERIFY_WITH_TIMEOUT(stream.answered >= 3, 20000);

        qint64 slowest = 0;
        for (int i = 0; i < 10; ++i) {
            QElapsedTimer clock;
            clock.start();
            peerSends("CommandRequest03");
            slowest = std::max(slowest, clock.elapsed());
            QTest::qWait(50);
        }
        stream.stop();
        QTRY_VERIFY_WITH_TIMEOUT(stream.idle(), 20000);
        const QByteArray last = jpegOfSize({320, 240}, 9);
        QCOMPARE(sendPicture(g_peer, last), StreamMessage::reply());
        QTRY_VERIFY_WITH_TIMEOUT(GetCaptureForm->picturesSettled(), 20000);

        QVERIFY2(slowest <= 100, qPrintable(u"a control message waited %1 ms"_s.arg(slowest)));
        QVERIFY(stream.answered >= 10);
        QVERIFY(GetCaptureForm->picturesDropped() > droppedBefore);
        QVERIFY(GetCaptureForm->figures.done >= shownBefore + 2); // some slow ones, and the last
        QCOMPARE(GetCaptureForm->size(), QSize(320, 240));
        QCOMPARE(readFile(scratch(u"Temp.jpg"_s)), last);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }

    // The largest picture taken is decoded off the interface thread; larger
    // than the screen, it is scaled down to fit it whole.
    void hugePictureShownWithoutStall()
    {
        link(u"client"_s);
        peerSends("CommandRequest03");
        const QSize size(7680, 4320);
        const QByteArray huge = encodeJpeg(TestPatternCamera::renderFrame(size, 3));
        QVERIFY(!huge.isEmpty());
        const qint64 shownBefore = GetCaptureForm->figures.done;

        PictureStream once(huge); // sent without blocking this thread, which is the one measured
        StallMeter meter;
        once.start();
        once.stop();
        QTRY_VERIFY_WITH_TIMEOUT(once.idle(), 20000);
        QCOMPARE(once.answered, 1);
        QTRY_VERIFY_WITH_TIMEOUT(GetCaptureForm->picturesSettled(), 20000);
        QTest::qWait(300); // painted meanwhile
        const qint64 stall = meter.longestMs();
        const double share = meter.interfaceShare();
        qInfo("interface thread: longest pause %lld ms, %.1f%% of the processor time", stall, share * 100);

        QCOMPARE(GetCaptureForm->figures.done, shownBefore + 1);
        const QRect screen = GetCaptureForm->screen()->availableGeometry();
        const QSize shown = GetCaptureForm->Image1->pixmap().size();
        QVERIFY2(shown.width() < screen.width() && shown.height() < screen.height(), qPrintable(u"%1x%2"_s.arg(shown.width()).arg(shown.height())));
        QVERIFY(qAbs(shown.width() * 4320 - shown.height() * 7680) <= 7680); // the shape kept
        QCOMPARE(GetCaptureForm->size(), shown);
        QVERIFY(screen.contains(GetCaptureForm->frameGeometry()));
        QCOMPARE(readFile(scratch(u"Temp.jpg"_s)), huge); // stored whole
        // Decoding a picture this size costs far more than showing it: were
        // it done on the interface thread, its share would be most of it.
        QVERIFY2(share < 0.65, qPrintable(u"the interface thread took %1% of the processor time"_s.arg(share * 100)));
    }

    // Closing the picture window asks the peer to stop, once, when linked.
    void closingAsksPeerToStop_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("linked");
        QTest::newRow("server") << u"server"_s << true;
        QTest::newRow("client") << u"client"_s << true;
        QTest::newRow("lmNone") << u"server"_s << false;
    }
    void closingAsksPeerToStop()
    {
        QFETCH(QString, role);
        QFETCH(bool, linked);
        link(role);
        peerSends("CommandRequest03");
        QVERIFY(GetCaptureForm->isVisible());

        const TLinkMode mode = LinkMode;
        if (!linked)
            LinkMode = lmNone; // the connection stays, but the window must not use it
        GetCaptureForm->Close();
        LinkMode = mode;
        QVERIFY(!GetCaptureForm->isVisible());
        QCOMPARE(controlBytesThenMarker(), (linked ? QByteArray("CommandRequest05") : QByteArray()) + kWatch);
        QVERIFY(MessageBox::takeRecorded().isEmpty());
    }
};

QTEST_MAIN(TestCapture)
#include "test_capture.moc"
