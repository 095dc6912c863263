// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>

// Replaces the file at `path` by `data` in one step: the data goes to a
// temporary file in the same folder, which is then renamed over `path`.
// Readers see either the old or the new file, never a half-written one; on
// failure the old file is left as it was. No flush to disk, so it stays
// cheap enough for every picture.
bool replaceFile(const QString &path, QByteArrayView data);
