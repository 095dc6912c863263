// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLabel>

// A status bar along the bottom of a window with one text area.
class TStatusBar : public QLabel {
    Q_OBJECT

public:
    explicit TStatusBar(QWidget *parent) : QLabel(parent)
    {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setIndent(2);
        setTextFormat(Qt::PlainText); // texts come from the peer and files: never markup
        setAccessibleName(tr("狀態"));
    }
};
