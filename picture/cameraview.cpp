// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/cameraview.h"

#include "picture/camerasource.h"

#include <QPainter>

CameraView::CameraView(CameraSource *source, QWidget *parent)
    : QWidget(parent)
{
    if (source)
        connect(source, &CameraSource::frameReady, this, &CameraView::showFrame);
}

void CameraView::paintEvent(QPaintEvent *)
{
    if (m_frame.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), m_frame);
}

void CameraView::showFrame(const QImage &frame)
{
    const QRect changed = QRect(QPoint(0, 0), m_frame.size()).united(QRect(QPoint(0, 0), frame.size()));
    m_frame = frame;
    update(changed);
}
