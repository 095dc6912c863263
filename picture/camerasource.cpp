// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/camerasource.h"

#include "picture/bitmapfile.h"
#include "picture/pipewirecamera.h"
#include "picture/testpatterncamera.h"
#include "picture/v4l2camera.h"

namespace {

// "WxH" with positive numbers; an invalid size otherwise, which the test
// pattern reports as a camera that won't connect.
QSize parseSize(const QString &text)
{
    const QStringList parts = text.split(u'x', Qt::KeepEmptyParts, Qt::CaseInsensitive);
    if (parts.size() != 2)
        return {};
    bool widthOk = false;
    bool heightOk = false;
    const int width = parts[0].toInt(&widthOk);
    const int height = parts[1].toInt(&heightOk);
    return widthOk && heightOk ? QSize(width, height) : QSize();
}

// The camera of a desktop: the first PipeWire offers, where PipeWire runs
// and offers one, else the first V4L2 device. Chosen again at each connect,
// as cameras come and go. Where PipeWire offers a camera, no V4L2 device is
// opened past it: a camera PipeWire holds is used through PipeWire only.
class FirstCamera : public CameraSource {
public:
    using CameraSource::CameraSource;

    bool connectDriver() override
    {
        if (m_camera && m_camera->isConnected())
            return true;
        m_camera.reset();
        auto pipeWire = std::make_unique<PipeWireCamera>(QString());
        if (pipeWire->connectDriver() || pipeWire->offeredCamera())
            return use(std::move(pipeWire));
        return use(std::make_unique<V4l2Camera>(QString()));
    }
    QSize frameSize() const override { return m_camera ? m_camera->frameSize() : QSize(); }
    QImage grabFrame() override { return m_camera ? m_camera->grabFrame() : QImage(); }
    QImage currentFrame() const override { return m_camera ? m_camera->currentFrame() : QImage(); }
    void watchForFrame() override
    {
        if (m_camera)
            m_camera->watchForFrame();
    }
    void release() override
    {
        if (m_camera)
            m_camera->release();
    }
    bool isConnected() const override { return m_camera && m_camera->isConnected(); }
    QString device() const override { return m_camera ? m_camera->device() : QString(); }
    qint64 frameTimeNs() const override { return m_camera ? m_camera->frameTimeNs() : 0; }
    quint32 frameSequence() const override { return m_camera ? m_camera->frameSequence() : 0; }

private:
    bool use(std::unique_ptr<CameraSource> camera)
    {
        m_camera = std::move(camera);
        connect(m_camera.get(), &CameraSource::frameReady, this, &CameraSource::frameReady);
        connect(m_camera.get(), &CameraSource::lost, this, [this] {
            setTrouble(Trouble::Lost);
            emit lost();
        });
        const bool connected = m_camera->connectDriver();
        setTrouble(m_camera->trouble());
        return connected;
    }

    std::unique_ptr<CameraSource> m_camera;
};

} // namespace

bool CameraSource::grabToFile(const QString &path)
{
    const QImage frame = grabFrame();
    return !frame.isNull() && writeBitmapFile(frame, path);
}

void CameraSource::reportLost()
{
    m_trouble = Trouble::Lost;
    QMetaObject::invokeMethod(this, &CameraSource::lost, Qt::QueuedConnection);
}

std::unique_ptr<CameraSource> makeCameraSource(const QString &source, QObject *parent)
{
    const QLatin1String testPrefix("test:");
    if (source == QLatin1String("test"))
        return std::make_unique<TestPatternCamera>(QSize(640, 480), parent);
    if (source.startsWith(testPrefix))
        return std::make_unique<TestPatternCamera>(parseSize(source.mid(testPrefix.size())), parent);
    const QLatin1String pipeWire("pipewire");
    if (source == pipeWire)
        return std::make_unique<PipeWireCamera>(QString(), parent);
    if (source.startsWith(pipeWire + u':'))
        return std::make_unique<PipeWireCamera>(source.mid(pipeWire.size() + 1), parent);
    if (source.isEmpty())
        return std::make_unique<FirstCamera>(parent);
    return std::make_unique<V4l2Camera>(source, parent);
}
