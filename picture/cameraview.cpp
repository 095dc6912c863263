// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/cameraview.h"

#include "picture/fitsize.h"

#include <QPainter>

CameraView::CameraView(QWidget *parent)
    : QWidget(parent)
{
}

void CameraView::paintEvent(QPaintEvent *)
{
    if (m_frame.isNull())
        return;
    QPainter painter(this);
    const QSize shown = fittedSize(m_frame.size(), size());
    if (shown == m_frame.size()) {
        painter.drawImage(QPoint(0, 0), m_frame);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), shown), m_frame);
}

void CameraView::showFrame(const QImage &frame)
{
    const QRect changed = QRect(QPoint(0, 0), m_frame.size()).united(QRect(QPoint(0, 0), frame.size()));
    m_frame = frame;
    update(changed.intersected(rect()));
}
