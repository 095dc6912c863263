// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/bitmapfile.h"
#include "picture/camerasource.h"
#include "picture/cameraview.h"
#include "picture/testpatterncamera.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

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
    QVERIFY(camera->connectDriver());
    QVERIFY(camera->grabToFile(path));
    const QImage grabbed = readBitmapFile(path);
    QCOMPARE(grabbed.size(), camera->frameSize());
    QCOMPARE(grabbed, camera->currentFrame().convertToFormat(QImage::Format_RGB888));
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
    QTest::newRow("no such path") << m_dir.filePath(QStringLiteral("no/video9"));
    QTest::newRow("regular file") << QString();
    QTest::newRow("not a camera") << QStringLiteral("/dev/null");
}

void TestCameraSource::deviceThatCannotConnect()
{
    QFETCH(QString, device);
    QTemporaryFile regularFile(m_dir.filePath(QStringLiteral("fake-video-XXXXXX")));
    if (device.isEmpty()) {
        QVERIFY(regularFile.open());
        regularFile.write(QByteArray(4096, 'x'));
        regularFile.flush();
        device = regularFile.fileName();
    }
    const auto camera = makeCameraSource(device);
    QSignalSpy frames(camera.get(), &CameraSource::frameReady);
    QVERIFY(!camera->connectDriver());
    QVERIFY(!camera->isConnected());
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
    auto camera = makeCameraSource(QStringLiteral("test:64x48"));
    auto *view = new CameraView(camera.get(), &window);
    view->setGeometry(0, 0, 100, 80); // larger than the frame: no stretching
    QVERIFY(view->frame().isNull());

    QVERIFY(camera->connectDriver());
    QTRY_VERIFY_WITH_TIMEOUT(!view->frame().isNull(), kWaitMs);
    const QImage shown = view->frame();
    QCOMPARE(shown.size(), QSize(64, 48));

    camera->release(); // hold the picture still while looking at it
    const QImage painted = view->grab().toImage();
    const QImage frame = view->frame().convertToFormat(QImage::Format_RGB32);
    for (const QPoint point : {QPoint(0, 0), QPoint(63, 0), QPoint(10, 30), QPoint(63, 47)})
        QCOMPARE(painted.pixel(point), frame.pixel(point));

    // The view outlives its camera without harm.
    camera.reset();
    QCOMPARE(view->frame(), frame.convertToFormat(shown.format()));
    view->grab();
}

QTEST_MAIN(TestCameraSource)
#include "test_camerasource.moc"
