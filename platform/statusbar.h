// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAccessible>
#include <QLabel>

// A label whose text is the information (a status, a speed): a screen reader
// knows it by its name and reads the text as its description, and hears of
// every change of it.
class TInfoLabel : public QLabel {
    Q_OBJECT

public:
    TInfoLabel(const QString &name, QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText); // texts come from the peer and files: never markup
        setAccessibleName(name);
    }

    void setText(const QString &text)
    {
        if (text == QLabel::text())
            return;
        QLabel::setText(text);
        QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&changed);
    }
    void clear() { setText(QString()); }
};

// A status bar along the bottom of a window with one text area.
class TStatusBar : public TInfoLabel {
    Q_OBJECT

public:
    explicit TStatusBar(QWidget *parent) : TInfoLabel(tr("狀態"), parent)
    {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
        setIndent(2);
    }
};
