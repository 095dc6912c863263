// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QMessageBox>

namespace {

// Its name is what it is ("狀態", "傳輸速度"); what it says changes, so it is
// the description.
class InfoLabelAccessible : public QAccessibleWidget {
public:
    InfoLabelAccessible(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Description || t == QAccessible::Value)
            return static_cast<const QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// Named by its text, as a screen reader announces an alert; the caption
// ("錯誤" or "Tamsi") is its description.
class AlertAccessible : public QAccessibleWidget {
public:
    explicit AlertAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::AlertMessage) {}
    QString text(QAccessible::Text t) const override
    {
        const auto *box = static_cast<const QMessageBox *>(widget());
        if (t == QAccessible::Name)
            return box->text();
        if (t == QAccessible::Description)
            return box->windowTitle();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (className == u"TForm")
        return new QAccessibleWidget(widget, QAccessible::Window); // named by its caption
    if (className == u"TStatusBar")
        return new InfoLabelAccessible(widget, QAccessible::StatusBar);
    if (className == u"TInfoLabel")
        return new InfoLabelAccessible(widget, QAccessible::StaticText);
    if (className == u"QMessageBox")
        return new AlertAccessible(widget);
    return nullptr;
}

} // namespace

void Accessibility::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}
