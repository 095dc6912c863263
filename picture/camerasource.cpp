// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/camerasource.h"

#include "picture/bitmapfile.h"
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
    return std::make_unique<V4l2Camera>(source, parent);
}
