// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/form.h"

#include "desktop/accessibility.h"
#include "platform/errors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>

#include <algorithm>

// Lays out a window from designed rectangles and keeps that layout valid as texts and window sizes
// change. place() records each control's rectangle, the window size it belongs to and its anchors;
// applyAnchors() recomputes the geometry from those records on every show and resize. fitTexts()
// widens what its text overflows, then rewrites the records, so it has to run after the controls
// are placed. Click, show and close handlers all run through ErrorDisplay::guard, so their errors
// end in a box and not in the event loop.
TForm::TForm(const QString &caption, QSize outerSize, std::optional<QPoint> position, Sizing sizing)
{
    Accessibility::install();
    setWindowTitle(caption);
    setFont(designFont(QStringLiteral("MS Sans Serif"), 11));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button); // the system's button face
    // The designed size includes the frame: 400x300 outside leaves a client area of 392x273.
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
        // move() positions the frame, not the client area, so the outer size is what gets centred.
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
    // Set before quit(), whose closing of the windows reaches closeEvent(), which then returns
    // without running OnClose.
    s_ending = true;
    QApplication::quit();
}

void TForm::place(QWidget *control, QRect designed, int anchors)
{
    // Labels size themselves to their caption, so a wider font never clips it.
    QRect rect = designed;
    if (const auto *label = qobject_cast<QLabel *>(control); label && !label->hasScaledContents())
        rect.setWidth(std::max(designed.width(), label->sizeHint().width()));
    control->setGeometry(rect);
    // Anchors later measure growth from the window's size at this moment. Entries are never
    // removed, so a placed control must stay alive as long as the form lays itself out.
    m_placements.insert(control, {designed, rect, size(), anchors});
}

void TForm::bindClick(QAbstractButton *button, std::function<void()> handler)
{
    connect(button, &QAbstractButton::clicked, this, [handler = std::move(handler)] { ErrorDisplay::guard(handler); });
}

QStringList TForm::textsOf(const QWidget *control)
{
    if (const auto *label = qobject_cast<const QLabel *>(control))
        return {label->text()};
    if (const auto *button = qobject_cast<const QAbstractButton *>(control))
        return {button->text()};
    if (const auto *group = qobject_cast<const QGroupBox *>(control))
        return {group->title()};
    if (const auto *edit = qobject_cast<const QLineEdit *>(control))
        return {edit->text()};
    return {};
}

// Adds up the text's widest line and what the control's kind draws around it: frame, margins or
// indicator. A label showing a picture or scaled contents returns 0, so fitting never widens it.
int TForm::neededWidth(const QWidget *control, const QString &text)
{
    if (text.isEmpty())
        return 0;
    QString shown = text;
    const QFontMetrics metrics = control->fontMetrics();
    const QStyle *style = control->style();
    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, control);
    auto widest = [&](const QString &t) {
        int width = 0;
        for (const QString &line : t.split(u'\n'))
            width = std::max(width, metrics.horizontalAdvance(line));
        return width;
    };
    if (const auto *label = qobject_cast<const QLabel *>(control)) {
        if (label->hasScaledContents() || !label->pixmap().isNull())
            return 0;
        int indent = label->indent();
        // A negative indent means automatic: half the width of an "x" if the label has a frame,
        // otherwise none.
        if (indent < 0)
            indent = label->frameWidth() > 0 ? metrics.horizontalAdvance(u'x') / 2 : 0;
        if (label->textFormat() != Qt::PlainText)
            shown.remove(u'&');
        return widest(shown) + 2 * label->frameWidth() + 2 * label->margin() + indent;
    }
    if (const auto *radio = qobject_cast<const QRadioButton *>(control)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        option.text = shown.remove(u'&');
        const int indicator = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, &option, radio);
        const int spacing = style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, &option, radio);
        return indicator + spacing + widest(option.text);
    }
    if (qobject_cast<const QPushButton *>(control)) {
        // The label is drawn inside the frame; a little air either side.
        return widest(shown.remove(u'&')) + 2 * (frame + 2);
    }
    if (qobject_cast<const QGroupBox *>(control))
        return widest(shown.remove(u'&')) + 2 * (frame + 8);
    if (qobject_cast<const QLineEdit *>(control))
        return widest(shown) + 2 * (frame + 2) + 1; // the box's inner margins and the cursor
    return 0;
}

// Grows the items whose texts need it and moves those to their right in
// the same row; returns the width the container needs.
int TForm::fitRow(QList<Item> &items, int containerWidth, const QHash<QWidget *, QStringList> &shown)
{
    // Left to right by design, because an item pushes only what comes after it in this order.
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.before.x() < b.before.x(); });
    int needed = containerWidth;
    for (qsizetype i = 0; i < items.size(); ++i) {
        Item &item = items[i];
        int width = item.now.width();
        for (const QString &text : textsOf(item.control) + shown.value(item.control))
            width = std::max(width, neededWidth(item.control, text));
        if (auto *group = qobject_cast<QGroupBox *>(item.control)) {
            QList<Item> inside;
            for (QWidget *child : group->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
                inside.append({child, child->geometry(), child->geometry(), child->geometry()});
            // A group box is fitted from the inside first. If its children need 230 in a box 200
            // wide, the box itself grows by 30 and then pushes its own neighbours.
            const int room = fitRow(inside, group->width(), shown);
            for (const Item &child : inside)
                child.control->setGeometry(child.now);
            width = std::max(width, item.now.width() + room - group->width());
        }
        item.now.setWidth(width);
        // What stood to its right in the design keeps its distance, or what
        // was left of it.
        for (qsizetype j = i + 1; j < items.size(); ++j) {
            Item &other = items[j];
            const bool sameRow = other.now.top() <= item.now.bottom() && item.now.top() <= other.now.bottom();
            // Only items sharing some height with this one, and designed wholly to its right, are
            // pushed; overlapping designs stay as they are.
            if (!sameRow || other.before.left() < item.before.right())
                continue;
            // right() is the last pixel inside, hence the -1. An item at x 10, 50 wide, ends at
            // 59; a neighbour at 70 has a gap of 10. Grown to 65 wide, the item ends at 74 and the
            // neighbour moves by 74 + 1 + 10 - 70 = 15.
            const int designedGap = other.before.left() - item.before.right() - 1;
            const int startGap = other.start.left() - item.start.right() - 1;
            // A label may already have been widened into the gap by place(); the smaller gap is
            // then kept, so that a layout that fits does not move. If they already overlap, the
            // designed gap is restored.
            const int gap = startGap >= 0 ? std::min(designedGap, startGap) : designedGap;
            const int push = item.now.right() + 1 + gap - other.now.left();
            if (push <= 0)
                continue;
            other.now.translate(push, 0);
            // Its column goes along, so that the boxes under each other stay so.
            for (qsizetype k = i + 1; k < items.size(); ++k)
                if (items[k].before.left() == other.before.left() && items[k].now.left() < other.now.left())
                    items[k].now.moveLeft(other.now.left());
        }
        if (item.now.right() > item.start.right())
            needed = std::max(needed, item.now.right() + 1 + std::max(0, containerWidth - item.start.right() - 1));
    }
    return needed;
}

void TForm::fitTexts(const QHash<QWidget *, QStringList> &shown)
{
    QList<Item> items;
    for (auto it = m_placements.cbegin(); it != m_placements.cend(); ++it)
        items.append({it.key(), it.value().designed, it.key()->geometry(), it.key()->geometry()});
    const QSize client = size();
    const int width = fitRow(items, client.width(), shown);
    const int extra = width - client.width();
    bool moved = extra > 0;
    for (Item &item : items) {
        const int anchors = m_placements.value(item.control).anchors;
        if (extra > 0 && (anchors & akRight)) {
            // Stretched or carried along by the wider window, as when resized.
            const int right = std::max(item.now.right(), item.start.right() + extra);
            if (anchors & akLeft)
                item.now.setRight(right);
            else
                item.now.moveRight(right);
        }
        if (item.now == item.control->geometry())
            continue;
        moved = true;
        item.control->setGeometry(item.now);
    }
    if (!moved)
        return;
    const QSize wider(width, client.height());
    // The fitted layout becomes the new basis for the anchors. This has to happen before the
    // window is resized: the resize then finds no growth against parentSize and leaves the
    // geometry as fitted, where the old records would undo it.
    for (const Item &item : std::as_const(items)) {
        Placement &p = m_placements[item.control];
        p.rect = item.now;
        p.parentSize = wider;
    }
    // A window whose minimum was its present width gets the new width as minimum, so the user
    // can't shrink it back over the texts. Fixed windows are left to setClientSize().
    if (minimumWidth() == client.width() && minimumSize() != maximumSize())
        setMinimumWidth(width);
    setClientSize(wider);
}

void TForm::setClientSize(QSize client)
{
    // Equal minimum and maximum mark a fixed window; a plain resize() would be held to the old
    // size.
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
    // Without a frame both geometries are equal and the difference is zero, so kFrame wins; a
    // thicker real frame replaces it.
    return (frameGeometry().size() - geometry().size()).expandedTo(kFrame);
}

QSize TForm::roomOnScreen() const
{
    const QRect area = availableArea();
    // With no screen to measure, no limit applies.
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
    // With an area 1920 wide from 0, a window 500 wide at 1600 moves to 1420. The inner max keeps
    // the upper bound from falling below the lower one, as std::clamp requires; a window larger
    // than the area lines up with its left edge.
    const int x = std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
    const int y = std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
    if (QPoint(x, y) != at)
        move(x, y);
}

QFont TForm::designFont(const QString &family, int pixelHeight)
{
    QFont font;
    // The designed family comes first; the others serve only where it is missing.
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
    // Spontaneous events come from the window system, such as restoring a minimized window, and
    // don't count as a show.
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

// Works from the recorded rectangles, never from the current geometry, so rounding does not add up
// over many resizes.
void TForm::applyAnchors()
{
    const QSize now = size();
    for (auto it = m_placements.cbegin(); it != m_placements.cend(); ++it) {
        const Placement &p = it.value();
        // An empty size would make the centring below divide by zero.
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
            // With neither side anchored the centre scales along: position 100, length 50, parent
            // grown from 300 to 600 gives centre 250 and position 225.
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
