// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/bitmapfile.h"
#include "picture/cameracapture.h"
#include "picture/camerasource.h"
#include "picture/cameraview.h"
#include "picture/jpeg.h"
#include "picture/pipewirecamera.h"
#include "picture/testpatterncamera.h"
#include "desktop/scratchfolder.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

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
    void pipeWireFrames_data();
    void pipeWireFrames();
    void pipeWireJpegFrames();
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
    // The tests run where no PipeWire daemon is to be found.
    QTest::newRow("pipewire, no daemon") << QStringLiteral("pipewire") << T::NotFound;
    QTest::newRow("pipewire:NAME, no daemon") << QStringLiteral("pipewire:Integrated Camera") << T::NotFound;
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

namespace {

// Colour bars 4 pixels wide, other colours in the lower half: every 2x2
// block of pixels is one colour, so chroma taken at half size is exact.
QImage barsPicture()
{
    const QRgb top[] = {qRgb(255, 255, 255), qRgb(255, 255, 0), qRgb(0, 255, 255), qRgb(0, 255, 0),
                        qRgb(255, 0, 255), qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 0, 0)};
    const QRgb bottom[] = {qRgb(200, 40, 40), qRgb(40, 200, 40), qRgb(40, 40, 200), qRgb(128, 128, 128),
                           qRgb(16, 16, 16), qRgb(240, 240, 240), qRgb(90, 160, 30), qRgb(30, 90, 160)};
    QImage picture(32, 16, QImage::Format_RGB888);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, (y < 8 ? top : bottom)[x / 4]);
    return picture;
}

// `picture` in PipeWire's `format`, BT.601, lines padded by `padding`
// bytes; the chroma planes in blocks of their own or after the luma.
QList<std::pair<QByteArray, int>> framed(const QImage &picture, const QString &format, bool fullRange, int padding,
                                         bool ownBlocks)
{
    const int width = picture.width(), height = picture.height();
    const auto yuv = [&](int x, int y) {
        const QRgb pixel = picture.pixel(x, y);
        const double r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
        const auto byte = [](double value) { return std::clamp(qRound(value), 0, 255); };
        if (fullRange)
            return std::array<int, 3>{byte(0.299 * r + 0.587 * g + 0.114 * b),
                                      byte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
                                      byte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
        return std::array<int, 3>{byte(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256),
                                  byte(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256),
                                  byte(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256)};
    };
    const QHash<QString, QByteArray> pixelOrders{{u"RGB"_s, "rgb"}, {u"BGR"_s, "bgr"}, {u"RGBx"_s, "rgbx"},
                                                {u"BGRx"_s, "bgrx"}, {u"xRGB"_s, "xrgb"}, {u"ABGR"_s, "xbgr"},
                                                {u"YUY2"_s, "YUYV"}, {u"UYVY"_s, "UYVY"}, {u"YVYU"_s, "YVYU"}};
    if (pixelOrders.contains(format)) {
        const QByteArray order = pixelOrders[format];
        const bool packedYuv = order.front() >= 'A' && order.front() <= 'Z';
        const int rowBytes = packedYuv ? width * 2 : width * int(order.size());
        const int stride = rowBytes + padding;
        QByteArray block(qsizetype(stride) * height, char(0x55));
        for (int y = 0; y < height; ++y) {
            char *row = block.data() + qsizetype(y) * stride;
            for (int x = 0; x < width; x += packedYuv ? 2 : 1) {
                const QRgb pixel = picture.pixel(x, y);
                const auto [y0, u, v] = yuv(x, y);
                const int y1 = packedYuv ? yuv(x + 1, y)[0] : 0;
                int luma = 0;
                for (const char part : order) {
                    const int value = part == 'r' ? qRed(pixel) : part == 'g' ? qGreen(pixel) : part == 'b' ? qBlue(pixel)
                        : part == 'x' ? 0xee : part == 'Y' ? (luma++ == 0 ? y0 : y1) : part == 'U' ? u : v;
                    *row++ = char(value);
                }
            }
        }
        return {{block, padding > 0 ? stride : 0}};
    }
    // 4:2:0: the luma, then chroma at half size, interleaved (NV12, NV21)
    // or in two planes (I420, YV12).
    const bool interleaved = format.startsWith(u"NV");
    const int lumaStride = width + padding;
    const int chromaStride = interleaved ? lumaStride : lumaStride / 2;
    QByteArray luma(qsizetype(lumaStride) * height, char(0x55));
    QByteArray first(qsizetype(chromaStride) * height / 2, char(0x55)), second = first;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto [value, u, v] = yuv(x, y);
            luma[qsizetype(y) * lumaStride + x] = char(value);
            if (x % 2 || y % 2)
                continue;
            const qsizetype at = qsizetype(y / 2) * chromaStride;
            const bool vFirst = format == u"NV21" || format == u"YV12";
            if (interleaved) {
                first[at + x] = char(vFirst ? v : u);
                first[at + x + 1] = char(vFirst ? u : v);
            } else {
                first[at + x / 2] = char(vFirst ? v : u);
                second[at + x / 2] = char(vFirst ? u : v);
            }
        }
    if (ownBlocks) {
        QList<std::pair<QByteArray, int>> planes{{luma, lumaStride}, {first, chromaStride}};
        if (!interleaved)
            planes.append({second, chromaStride});
        return planes;
    }
    return {{luma + first + (interleaved ? QByteArray() : second), padding > 0 ? lumaStride : 0}};
}

} // namespace

// What a PipeWire camera delivers, in each layout it may come in, turns
// into the picture it holds; data short of a whole frame is no frame.
void TestCameraSource::pipeWireFrames_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("fullRange");
    QTest::addColumn<int>("padding");
    QTest::addColumn<bool>("ownBlocks");
    for (const char *format : {"RGB", "BGR", "RGBx", "BGRx", "xRGB", "ABGR", "YUY2", "UYVY", "YVYU"}) {
        QTest::addRow("%s", format) << QString::fromLatin1(format) << false << 0 << false;
        QTest::addRow("%s, padded lines", format) << QString::fromLatin1(format) << false << 12 << false;
    }
    QTest::newRow("YUY2, full range") << u"YUY2"_s << true << 0 << false;
    for (const char *format : {"NV12", "NV21", "I420", "YV12"}) {
        QTest::addRow("%s, one block", format) << QString::fromLatin1(format) << false << 0 << false;
        QTest::addRow("%s, one block, padded lines", format) << QString::fromLatin1(format) << false << 8 << false;
        QTest::addRow("%s, a block per plane", format) << QString::fromLatin1(format) << false << 8 << true;
    }
}

void TestCameraSource::pipeWireFrames()
{
    QFETCH(QString, format);
    QFETCH(bool, fullRange);
    QFETCH(int, padding);
    QFETCH(bool, ownBlocks);
    const QImage bars = barsPicture();
    const QList<std::pair<QByteArray, int>> planes = framed(bars, format, fullRange, padding, ownBlocks);
    const QImage frame = PipeWireCamera::toRgb(format, bars.size(), fullRange, planes);
    QCOMPARE(frame.size(), bars.size());
    for (int y = 0; y < bars.height(); ++y)
        for (int x = 0; x < bars.width(); ++x) {
            const QRgb want = bars.pixel(x, y), got = frame.pixel(x, y);
            const int off = std::max({qAbs(qRed(want) - qRed(got)), qAbs(qGreen(want) - qGreen(got)),
                                      qAbs(qBlue(want) - qBlue(got))});
            QVERIFY2(off <= 4, qPrintable(u"(%1,%2): %3 for %4"_s.arg(x).arg(y).arg(got, 0, 16).arg(want, 0, 16)));
        }

    // One byte short of the last line: no frame, and nothing read past the data.
    QList<std::pair<QByteArray, int>> cut = planes;
    cut.last().first.chop(padding + 1);
    QVERIFY(PipeWireCamera::toRgb(format, bars.size(), fullRange, cut).isNull());
    QVERIFY(PipeWireCamera::toRgb(format, bars.size() + QSize(2, 2), fullRange, planes).isNull());
}

// MJPEG frames are decoded; one of another size than agreed, or one that is
// no JPEG, is no frame.
void TestCameraSource::pipeWireJpegFrames()
{
    const QImage bars = barsPicture();
    const QByteArray jpeg = encodeJpeg(bars);
    QCOMPARE(PipeWireCamera::toRgb(u"MJPG"_s, bars.size(), false, {{jpeg, 0}}).size(), bars.size());
    QVERIFY(PipeWireCamera::toRgb(u"MJPG"_s, QSize(64, 48), false, {{jpeg, 0}}).isNull());
    QVERIFY(PipeWireCamera::toRgb(u"MJPG"_s, bars.size(), false, {{jpeg.left(jpeg.size() / 2), 0}}).isNull());
    QVERIFY(PipeWireCamera::toRgb(u"H264"_s, bars.size(), false, {{jpeg, 0}}).isNull());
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
