// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QHash>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QAbstractButton;

#include <functional>
#include <optional>

// Base of the program's windows: a window built to a designed layout
// (outer size, position, controls at designed places with anchors) that is
// only ever shown and hidden.
class TForm : public QWidget {
    Q_OBJECT

public:
    enum Anchor { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
    enum class Sizing { Fixed, Minimum, Free };

    // The frame a designed outer size includes: borders and the title bar.
    static constexpr QSize kFrame{8, 27};

    // `position` empty: centred on the screen.
    TForm(const QString &caption, QSize outerSize, std::optional<QPoint> position, Sizing sizing);

    // Makes the window visible and brings it to the front. The show handler
    // runs only when the window was hidden.
    void Show();
    // Runs the close handler and hides the window, visible or not.
    void Close();

    // Puts a control at its designed place; `anchors` says which sides of
    // the window it keeps its distance to. A side pair with no anchor keeps
    // the control's centre at the same fraction of the client area.
    void place(QWidget *control, QRect designed, int anchors = akLeft | akTop);

    // Runs `handler` on every click of `button`; an error escaping it is shown.
    void bindClick(QAbstractButton *button, std::function<void()> handler);

    // Once the texts are in: a label, button, radio button, group box or
    // box whose text needs more width than it was given (in its own font)
    // grows, what stands to its right in its row moves along, and the window
    // widens to hold them. `shown` adds the texts a control shows later.
    // Nothing moves where every text fits, as the designed texts do.
    void fitTexts(const QHash<QWidget *, QStringList> &shown = {});
    // The width `control` needs to show `text` whole; 0 for a control
    // without a text of its own.
    static int neededWidth(const QWidget *control, const QString &text);
    // The texts `control` shows now.
    static QStringList textsOf(const QWidget *control);

    void setClientSize(QSize size);
    QSize clientSize() const { return size(); }

    // The largest client area whose window, borders included, fits the
    // available area of the screen the window is on.
    QSize roomOnScreen() const;
    // Moves the window as little as needed to lie within that area.
    void keepOnScreen();

    // A font by its designed name and character height in pixels, with
    // fallbacks for systems that lack it.
    static QFont designFont(const QString &family, int pixelHeight);

    std::function<void()> OnShow;
    std::function<void()> OnClose;
    // Closing this window ends the program.
    bool endsProgram = false;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QRect availableArea() const;
    QSize frameAllowance() const;
    static void endProgram();
    static bool s_ending;

    struct Placement {
        QRect designed; // as placed, before a label took the width of its text
        QRect rect;
        QSize parentSize;
        int anchors;
    };
    void applyAnchors();
    struct Item {
        QWidget *control;
        QRect before; // where it was designed to stand
        QRect start; // where it stood before fitting
        QRect now;
    };
    static int fitRow(QList<Item> &items, int containerWidth, const QHash<QWidget *, QStringList> &shown);

    QHash<QWidget *, Placement> m_placements;
};
