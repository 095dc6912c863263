// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSize>

// The size a picture of `size` is shown at within `room`: its own when it
// fits, otherwise the largest that fits with the same aspect ratio (at least
// 1x1).
inline QSize fittedSize(QSize size, QSize room)
{
    if (size.width() <= room.width() && size.height() <= room.height())
        return size;
    return size.scaled(room, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}
