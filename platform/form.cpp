// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/form.h"

#include "platform/accessibility.h"
#include "platform/errors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

TForm::TForm(const QString &caption, QSize outerSize, std::optional<QPoint> position, Sizing sizing)
{
    Accessibility::install();
    setWindowTitle(caption);
    setFont(designFont(QStringLiteral("MS Sans Serif"), 11));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button); // the system's button face
    const QSize client = outerSize - kFrame;
    resize(client);
    if (sizing == Sizing::Fixed)
        setFixedSize(client);
    else if (sizing == Sizing::Minimum)
        setMinimumSize(client);
    if (position) {
        move(*position);
    } else if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(outerSize.width() / 2, outerSize.height() / 2));
    }
}

void TForm::Show()
{
    if (!isVisible())
        show();
    raise();
    activateWindow();
}

void TForm::Close()
{
    // Not QWidget::close(): that skips the close handling of a hidden window.
    if (OnClose)
        ErrorDisplay::guard(OnClose);
    hide();
    if (endsProgram)
        endProgram();
}

bool TForm::s_ending = false;

// The toolkit's quit closes every window; the program's end is not a close
// by the user, so no other window's close handling runs (nothing reaches the peer).
void TForm::endProgram()
{
    s_ending = true;
    QApplication::quit();
}

void TForm::place(QWidget *control, QRect designed, int anchors)
{
    // Labels size themselves to their caption, so a wider font never clips it.
    if (const auto *label = qobject_cast<QLabel *>(control); label && !label->hasScaledContents())
        designed.setWidth(std::max(designed.width(), label->sizeHint().width()));
    control->setGeometry(designed);
    m_placements.insert(control, {designed, size(), anchors});
}

void TForm::bindClick(QAbstractButton *button, std::function<void()> handler)
{
    connect(button, &QAbstractButton::clicked, this, [handler = std::move(handler)] { ErrorDisplay::guard(handler); });
}

void TForm::setClientSize(QSize client)
{
    if (minimumSize() == maximumSize())
        setFixedSize(client);
    else
        resize(client);
}

QRect TForm::availableArea() const
{
    const QScreen *shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    return shownOn ? shownOn->availableGeometry() : QRect();
}

// The borders are known only once the window manager has framed the window;
// until then the designed allowance stands in.
QSize TForm::frameAllowance() const
{
    return (frameGeometry().size() - geometry().size()).expandedTo(kFrame);
}

QSize TForm::roomOnScreen() const
{
    const QRect area = availableArea();
    if (area.isEmpty())
        return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    return (area.size() - frameAllowance()).expandedTo(QSize(1, 1));
}

void TForm::keepOnScreen()
{
    const QRect area = availableArea();
    if (area.isEmpty())
        return;
    const QSize outer = size() + frameAllowance();
    const QPoint at = frameGeometry().topLeft();
    const int x = std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
    const int y = std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
    if (QPoint(x, y) != at)
        move(x, y);
}

QFont TForm::designFont(const QString &family, int pixelHeight)
{
    QFont font;
    QStringList families{family};
    if (family == QStringLiteral("新細明體") || family == QStringLiteral("細明體")) {
        families << QStringLiteral("PMingLiU") << QStringLiteral("MingLiU") << QStringLiteral("AR PL UMing TW")
                 << QStringLiteral("AR PL UMing TW MBE") << QStringLiteral("Noto Serif CJK TC")
                 << QStringLiteral("serif");
    } else {
        families << QStringLiteral("DejaVu Sans") << QStringLiteral("Liberation Sans")
                 << QStringLiteral("AR PL UMing TW") << QStringLiteral("sans-serif");
    }
    font.setFamilies(families);
    font.setPixelSize(pixelHeight);
    return font;
}

void TForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyAnchors(); // a resize while hidden is not delivered until now
    if (!event->spontaneous() && OnShow)
        ErrorDisplay::guard(OnShow);
}

void TForm::closeEvent(QCloseEvent *event)
{
    event->accept();
    if (s_ending)
        return;
    if (OnClose)
        ErrorDisplay::guard(OnClose);
    if (endsProgram)
        endProgram();
}

void TForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyAnchors();
}

void TForm::applyAnchors()
{
    const QSize now = size();
    for (auto it = m_placements.cbegin(); it != m_placements.cend(); ++it) {
        const Placement &p = it.value();
        if (p.parentSize.isEmpty())
            continue;
        auto axis = [](int pos, int len, int parent0, int parent, bool nearSide, bool farSide) {
            const int grow = parent - parent0;
            if (nearSide && farSide)
                return std::pair{pos, len + grow};
            if (farSide)
                return std::pair{pos + grow, len};
            if (nearSide)
                return std::pair{pos, len};
            const double centre = (pos + len / 2.0) * parent / parent0;
            return std::pair{int(centre - len / 2.0), len};
        };
        const auto [x, w] = axis(p.rect.x(), p.rect.width(), p.parentSize.width(), now.width(),
                                 p.anchors & akLeft, p.anchors & akRight);
        const auto [y, h] = axis(p.rect.y(), p.rect.height(), p.parentSize.height(), now.height(),
                                 p.anchors & akTop, p.anchors & akBottom);
        it.key()->setGeometry(x, y, w, h);
    }
}
