// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/bitmapfile.h"
#include "picture/cameracapture.h"
#include "picture/camerasource.h"
#include "picture/cameraview.h"
#include "picture/jpeg.h"
#include "picture/testpatterncamera.h"
#include "platform/scratchfolder.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;

} // namespace

class TestCameraSource : public QObject {
    Q_OBJECT

private slots:
    void testPatternSize_data();
    void testPatternSize();
    void testPatternFramesMove();
    void testPatternGrabWritesFrame();
    void releaseStopsFramesAndReconnectResumes();
    void deviceThatCannotConnect_data();
    void deviceThatCannotConnect();
    void viewShowsFramesAtNaturalSize();
    void captureThreadMakesPictures();
    void captureThreadNeverRepeatsAFrame();
    void captureThreadTakesLastWish_data();
    void captureThreadTakesLastWish();

private:
    QTemporaryDir m_dir;
};

void TestCameraSource::testPatternSize_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QSize>("size");
    QTest::newRow("default") << QStringLiteral("test") << true << QSize(640, 480);
    QTest::newRow("320x240") << QStringLiteral("test:320x240") << true << QSize(320, 240);
    QTest::newRow("odd width") << QStringLiteral("test:161x7") << true << QSize(161, 7);
    QTest::newRow("zero width") << QStringLiteral("test:0x240") << false << QSize();
    QTest::newRow("not a size") << QStringLiteral("test:big") << false << QSize();
    QTest::newRow("too large") << QStringLiteral("test:100000x100000") << false << QSize();
}

void TestCameraSource::testPatternSize()
{
    QFETCH(QString, source);
    QFETCH(bool, connects);
    QFETCH(QSize, size);
    const auto camera = makeCameraSource(source);
    QCOMPARE(camera->connectDriver(), connects);
    QCOMPARE(camera->isConnected(), connects);
    if (!connects)
        return;
    QCOMPARE(camera->frameSize(), size);
    QCOMPARE(camera->currentFrame().size(), size);
    QVERIFY(camera->connectDriver()); // a second connect is harmless
}

void TestCameraSource::testPatternFramesMove()
{
    const auto camera = makeCameraSource(QStringLiteral("test"));
    QSignalSpy frames(camera.get(), &CameraSource::frameReady);
    QVERIFY(camera->connectDriver());
    QVERIFY(frames.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 2, kWaitMs);
    const auto first = frames.at(0).at(0).value<QImage>();
    const auto second = frames.at(1).at(0).value<QImage>();
    QCOMPARE(first.size(), QSize(640, 480));
    QVERIFY(first != second);
    QCOMPARE(camera->currentFrame(), frames.last().at(0).value<QImage>());
    // Movement is not confined to the counter in a corner.
    QVERIFY(first.copy(320, 240, 320, 240) != second.copy(320, 240, 320, 240));
}

void TestCameraSource::testPatternGrabWritesFrame()
{
    const auto camera = makeCameraSource(QStringLiteral("test:321x240"));
    const QString path = m_dir.filePath(QStringLiteral("Temp.bmp"));
    QVERIFY(!camera->grabToFile(path)); // not connected yet
    QVERIFY(!QFile::exists(path));
    QSignalSpy frames(camera.get(), &CameraSource::frameReady);
    QVERIFY(camera->connectDriver());
    QVERIFY(camera->grabToFile(path));
    const QImage grabbed = readBitmapFile(path);
    QCOMPARE(grabbed.size(), camera->frameSize());
    QCOMPARE(grabbed, camera->currentFrame().convertToFormat(QImage::Format_RGB888));

    // A frame is taken once: until the next one comes there is none.
    QVERIFY(camera->grabFrame().isNull());
    QVERIFY(frames.wait(kWaitMs));
    const QImage next = camera->grabFrame();
    QCOMPARE(next, frames.last().at(0).value<QImage>());
    QVERIFY(next.convertToFormat(QImage::Format_RGB888) != grabbed);
}

void TestCameraSource::releaseStopsFramesAndReconnectResumes()
{
    const auto camera = makeCameraSource(QStringLiteral("test:64x48"));
    QSignalSpy frames(camera.get(), &CameraSource::frameReady);
    QVERIFY(camera->connectDriver());
    QVERIFY(frames.wait(kWaitMs));

    camera->release();
    QVERIFY(!camera->isConnected());
    const QString path = m_dir.filePath(QStringLiteral("released.bmp"));
    QVERIFY(!camera->grabToFile(path));
    QVERIFY(!QFile::exists(path));
    frames.clear();
    QVERIFY(!frames.wait(500));
    camera->release(); // twice is harmless

    // The capture window connects again each time it is shown.
    QVERIFY(camera->connectDriver());
    QVERIFY(frames.wait(kWaitMs));
    QVERIFY(camera->grabToFile(path));
}

void TestCameraSource::deviceThatCannotConnect_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<CameraSource::Trouble>("trouble");
    using T = CameraSource::Trouble;
    QTest::newRow("no such path") << m_dir.filePath(QStringLiteral("no/video9")) << T::NotFound;
    QTest::newRow("regular file") << QString() << T::NotFound;
    QTest::newRow("not a camera") << QStringLiteral("/dev/null") << T::NotFound;
    // A file this user may not open for writing; for root, a read-only
    // sysfs file, which refuses even root.
    QTest::newRow("no permission") << (::geteuid() == 0 ? QStringLiteral("/sys/kernel/uevent_seqnum")
                                                        : QStringLiteral("denied"))
                                   << T::Denied;
}

void TestCameraSource::deviceThatCannotConnect()
{
    QFETCH(QString, device);
    QFETCH(CameraSource::Trouble, trouble);
    QTemporaryFile regularFile(m_dir.filePath(QStringLiteral("fake-video-XXXXXX")));
    if (device == u"denied") {
        QVERIFY(regularFile.open());
        QVERIFY(regularFile.setPermissions(QFileDevice::ReadOwner));
        device = regularFile.fileName();
    } else if (device.isEmpty()) {
        QVERIFY(regularFile.open());
        regularFile.write(QByteArray(4096, 'x'));
        regularFile.flush();
        device = regularFile.fileName();
    }
    const auto camera = makeCameraSource(device);
    QSignalSpy frames(camera.get(), &CameraSource::frameReady);
    QVERIFY(!camera->connectDriver());
    QVERIFY(!camera->isConnected());
    QCOMPARE(camera->trouble(), trouble);
    QVERIFY(camera->currentFrame().isNull());
    const QString path = m_dir.filePath(QStringLiteral("none.bmp"));
    QVERIFY(!camera->grabToFile(path));
    QVERIFY(!QFile::exists(path));
    camera->release();
    QVERIFY(!camera->connectDriver()); // trying again fails the same way
    QCOMPARE(frames.size(), 0);
}

void TestCameraSource::viewShowsFramesAtNaturalSize()
{
    QWidget window;
    window.resize(200, 150);
    auto *view = new CameraView(&window);
    view->setGeometry(0, 0, 100, 80); // larger than the frame: no stretching
    QVERIFY(view->frame().isNull());

    const QImage frame = TestPatternCamera::renderFrame({64, 48}, 5);
    view->showFrame(frame);
    const QImage painted = view->grab().toImage();
    for (const QPoint point : {QPoint(0, 0), QPoint(63, 0), QPoint(10, 30), QPoint(63, 47)})
        QCOMPARE(painted.pixel(point), frame.pixel(point));

    view->showFrame(QImage()); // a lost camera leaves nothing in view
    QVERIFY(view->frame().isNull());
    QCOMPARE(view->grab().toImage().pixel(10, 30), view->palette().window().color().rgb());
}

// The thread's picture is the frame it wrote to "Temp.bmp", encoded as
// "Temp.jpg" holds it, both in the program's own folder, not the working
// one; the preview comes scaled down to the size asked for.
void TestCameraSource::captureThreadMakesPictures()
{
    const QString before = QDir::currentPath();
    QTemporaryDir working;
    QVERIFY(QDir::setCurrent(working.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
    CameraCapture capture(QStringLiteral("test:320x240"));
    QSignalSpy opened(&capture, &CameraCapture::opened);
    QSignalSpy previews(&capture, &CameraCapture::previewReady);
    QSignalSpy pictures(&capture, &CameraCapture::pictureDone);
    capture.setPreviewSize({160, 120});
    capture.open();
    QVERIFY(opened.wait(kWaitMs));
    QCOMPARE(opened.takeFirst().at(0).toSize(), QSize(320, 240));
    QTRY_VERIFY_WITH_TIMEOUT(capture.isConnected(), kWaitMs);
    QVERIFY(previews.wait(kWaitMs));
    QCOMPARE(capture.takePreview().size(), QSize(160, 120));
    QVERIFY(capture.takePreview().isNull()); // taken once

    capture.requestPicture();
    QVERIFY(pictures.wait(kWaitMs));
    const auto picture = pictures.takeFirst().at(0).value<CameraCapture::Picture>();
    QVERIFY(picture.error.isEmpty());
    QFile written(ScratchFolder::filePath(QStringLiteral("Temp.jpg")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(picture.jpeg, written.readAll());
    QCOMPARE(picture.jpeg, encodeJpeg(readBitmapFile(ScratchFolder::filePath(QStringLiteral("Temp.bmp")))));
    QVERIFY(QDir(working.path()).isEmpty());

    capture.close();
    QTRY_VERIFY_WITH_TIMEOUT(!capture.isConnected(), kWaitMs);
    capture.requestPicture(); // after a close: nothing is told
    QVERIFY(!pictures.wait(300));
    QCOMPARE(opened.size(), 0);
}

// Pictures asked for faster than frames come (here all at once, and again
// as each is told) each get a frame of their own: one that finds none newer
// than the last taken waits for the next, in order. A few wait at a time;
// those asked beyond are refused, and nothing is told for them.
void TestCameraSource::captureThreadNeverRepeatsAFrame()
{
    CameraCapture capture(QStringLiteral("test:320x240"));
    QSignalSpy opened(&capture, &CameraCapture::opened);
    QSignalSpy pictures(&capture, &CameraCapture::pictureDone);
    capture.open();
    QVERIFY(opened.wait(kWaitMs));
    constexpr int kPictures = 5;
    int asked = 0;
    while (asked < kPictures && capture.requestPicture())
        ++asked;
    // The one frame there may have gone into a picture meanwhile; the
    // others wait for frames to come.
    QVERIFY2(asked >= CameraCapture::kPicturesWaiting && asked <= CameraCapture::kPicturesWaiting + 1,
             qPrintable(QString::number(asked)));
    while (asked < kPictures) {
        const qsizetype told = pictures.size();
        QTRY_VERIFY_WITH_TIMEOUT(pictures.size() > told, kWaitMs);
        while (asked < kPictures && capture.requestPicture())
            ++asked;
    }
    QTRY_COMPARE_WITH_TIMEOUT(pictures.size(), kPictures, kWaitMs);
    QList<QByteArray> seen;
    for (const QList<QVariant> &told : std::as_const(pictures)) {
        const auto picture = told.at(0).value<CameraCapture::Picture>();
        QVERIFY(picture.error.isEmpty());
        QVERIFY(!picture.jpeg.isEmpty());
        QVERIFY2(!seen.contains(picture.jpeg), qPrintable(QStringLiteral("picture %1 repeats a frame").arg(seen.size())));
        seen.append(picture.jpeg);
    }
    QVERIFY(!pictures.wait(300)); // once for each request
}

// Opens and closes asked for at full speed are coalesced: only the last
// wish is acted on and told, once.
void TestCameraSource::captureThreadTakesLastWish_data()
{
    QTest::addColumn<bool>("endsOpen");
    QTest::newRow("ends closed") << false;
    QTest::newRow("ends open") << true;
}

void TestCameraSource::captureThreadTakesLastWish()
{
    QFETCH(bool, endsOpen);
    CameraCapture capture(QStringLiteral("test:64x48"));
    QSignalSpy opened(&capture, &CameraCapture::opened);
    for (int i = 0; i < 200; ++i) {
        capture.open();
        capture.close();
    }
    if (endsOpen)
        capture.open();
    if (endsOpen) {
        QVERIFY(opened.wait(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(capture.isConnected(), kWaitMs);
    }
    QTest::qWait(CameraCapture::kReopenPauseMs + 200);
    QCOMPARE(opened.size(), endsOpen ? 1 : 0);
    QCOMPARE(capture.isConnected(), endsOpen);
}

QTEST_MAIN(TestCameraSource)
#include "test_camerasource.moc"
