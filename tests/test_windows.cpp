// SPDX-License-Identifier: GPL-3.0-or-later
// The seven windows as laid out, what showing and closing do, anchors, every
// text whole in both languages, and a screenshot of each for a reviewer
// (written to $TAMSI_SHOTS, the English ones as en-NAME.png).

#include "apptestkit.h"
#include "testnet.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "desktop/language.h"
#include "platform/statusbar.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"
#include "transfer/transferrate.h"

#include <QApplication>
#include <QGroupBox>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOption>

using namespace Qt::StringLiterals;

namespace {

// Checks the program's windows against fixed numbers: caption, size, position, anchors, and
// whether the texts fit their controls. windows() pairs the global form pointers with their
// designed sizes. cutTexts() walks the controls of one form, takes the room and width of a text
// from roomAndText(), and returns its complaints as strings, so an empty list means that
// everything fits. The test slots share the global forms and run in the order declared, so they
// leave the windows hidden for the next slot, apart from MainForm, which stays on screen.
struct Window {
    const char *name;
    // Copied from a global when the list is built; a list kept across DestroyForms() would point
    // at forms that are gone.
    TForm *form;
    QSize designed; // the client area as designed
};

// Builds the list anew on each call, because textsFit() destroys and recreates the forms and needs
// the pointers as they are after that.
QList<Window> windows()
{
    return {{"MainForm", MainForm, {110, 161}},       {"EstablishForm", EstablishForm, {193, 200}},
            {"MessageForm", MessageForm, {329, 351}}, {"SendForm", SendForm, {281, 146}},
            {"ReceiveForm", ReceiveForm, {281, 146}}, {"CaptureForm", CaptureForm, {549, 372}},
            {"GetCaptureForm", GetCaptureForm, {105, 105}}};
}

// The line of `text` that takes the most pixels, not the most characters; of two equally wide
// lines the first is kept. An empty text gives an empty string, whose width is 0.
QString widest(const QFontMetrics &metrics, const QString &text)
{
    QString longest;
    for (const QString &line : text.split(u'\n'))
        if (metrics.horizontalAdvance(line) > metrics.horizontalAdvance(longest))
            longest = line;
    return longest;
}

// The room the style leaves for the text of `control`, and the text's width
// in the control's font; {0, 0} for a control without a text.
std::pair<int, int> roomAndText(QWidget *control, const QString &text)
{
    const QFontMetrics metrics = control->fontMetrics();
    // A copy, because remove() below changes the string in place. The & marks a shortcut key and
    // isn't drawn as a character, so counting it would make a text seem wider than it is.
    QString bare = text;
    QStyle *style = control->style();
    if (auto *radio = qobject_cast<QRadioButton *>(control)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        option.text = bare.remove(u'&');
        return {style->subElementRect(QStyle::SE_RadioButtonContents, &option, radio).width(),
                metrics.horizontalAdvance(option.text)};
    }
    if (auto *button = qobject_cast<QPushButton *>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = bare.remove(u'&');
        return {style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width(),
                metrics.horizontalAdvance(option.text)};
    }
    if (auto *group = qobject_cast<QGroupBox *>(control)) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = QString();
        option.subControls = QStyle::SC_GroupBoxFrame;
        const QRect frame = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group);
        // A title has 16 pixels less than the frame: a frame 177 wide leaves 161 for it.
        return {frame.width() - 16, metrics.horizontalAdvance(bare.remove(u'&'))};
    }
    if (auto *label = qobject_cast<QLabel *>(control)) {
        // A label with scaled contents stands for a picture here, so its text isn't measured.
        if (label->hasScaledContents() || text.isEmpty())
            return {0, 0};
        int indent = label->indent();
        // A negative indent is QLabel's way of saying "choose one": half the width of an x when
        // the label has a frame, otherwise none. The same rule is repeated here to get the room
        // QLabel really leaves.
        if (indent < 0)
            indent = label->frameWidth() > 0 ? metrics.horizontalAdvance(u'x') / 2 : 0;
        // The margin is taken off both sides but the indent off one: contents 100 wide with margin
        // 2 and indent 3 leave 93. Only the widest line counts, since the lines stand below each
        // other.
        return {label->contentsRect().width() - 2 * label->margin() - indent,
                metrics.horizontalAdvance(widest(metrics, text))};
    }
    if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        // initFrom() fills in only what all widgets share; the frame's width has to be set by hand
        // before the style can work out the inside of the box.
        option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QRect inside = style->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        return {inside.width() - 4, metrics.horizontalAdvance(text)}; // the box keeps 2 pixels either side
    }
    // With both numbers 0 the width doesn't exceed the room, so cutTexts() makes no complaint
    // about the fit.
    return {0, 0};
}

// What of `form` shows a text that does not fit its control or lies outside
// the window; `extra` adds texts a control shows at other times.
QStringList cutTexts(TForm *form, const QHash<QWidget *, QStringList> &extra)
{
    QStringList cut;
    const QRect window = form->rect();
    for (QWidget *control : form->findChildren<QWidget *>()) {
        // isVisibleTo() asks whether the control would show if the form did, so the answer doesn't
        // depend on the form being on screen. A child that is a window of its own has its own
        // coordinates and is left out.
        if (!control->isVisibleTo(form) || control->isWindow())
            continue;
        // Empty for a control that `extra` doesn't mention; the text shown right now is added
        // behind the extra ones.
        QStringList texts = extra.value(control);
        if (auto *label = qobject_cast<QLabel *>(control))
            texts << label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(control))
            texts << button->text();
        else if (auto *group = qobject_cast<QGroupBox *>(control))
            texts << group->title();
        for (const QString &text : std::as_const(texts)) {
            if (text.isEmpty())
                continue;
            const auto [room, width] = roomAndText(control, text);
            // A text exactly as wide as its room still fits: 80 in 80 passes, 81 in 80 is
            // reported.
            if (width > room)
                cut << u"%1 \"%2\" needs %3, has %4"_s.arg(QString::fromLatin1(control->metaObject()->className()), text).arg(width).arg(room);
        }
        // A control may sit inside a group box, where its own position counts from that box;
        // mapTo() turns it into the form's coordinates, which `window` uses.
        const QRect where(control->mapTo(form, QPoint(0, 0)), control->size());
        if (!texts.isEmpty() && !window.contains(where))
            cut << u"%1 \"%2\" lies outside the window"_s.arg(QString::fromLatin1(control->metaObject()->className()), texts.value(0));
    }
    // Nor is a text covered by the control beside it (a row or two shared
    // by the designed rows is not covering).
    const QList<QWidget *> controls = form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    // geometry() counts from the parent, so only direct children of the form can be compared with
    // each other in this way.
    for (QWidget *control : controls) {
        auto *label = qobject_cast<QLabel *>(control);
        if (!label || !label->isVisibleTo(form) || label->text().isEmpty() || label->hasScaledContents())
            continue;
        QRect text = label->geometry();
        // The rectangle is cut or stretched to the text's width, so a neighbour that overlaps only
        // the empty end of a label isn't reported, while a text running beyond its label is.
        text.setWidth(label->fontMetrics().horizontalAdvance(widest(label->fontMetrics(), label->text())));
        for (QWidget *other : controls) {
            const QRect both = text.intersected(other->geometry());
            // The overlap must be more than 2 pixels in both directions: 40 by 2 passes as shared
            // rows, 40 by 3 is reported. The label itself is in the list too and has to be
            // skipped.
            if (other != control && other->isVisibleTo(form) && !other->isWindow() && both.width() > 2 && both.height() > 2)
                cut << u"\"%1\" is covered by a %2"_s.arg(label->text(), QString::fromLatin1(other->metaObject()->className()));
        }
    }
    return cut;
}

} // namespace

class TestWindows : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. The address comes first because the stream ports are found
    // by listening at it, and both are settled before the windows are made.
    void initTestCase()
    {
        const QHostAddress local = testnet::freeLoopback();
        testnet::useFreeStreamPorts({local});
        kit::createWindows(local);
    }

    void cleanupTestCase()
    {
        DestroyForms();
    }

    void layout_data()
    {
        QTest::addColumn<TForm *>("form");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QPoint>("position"); // (-1,-1): centred
        QTest::addColumn<bool>("fixed");

        const QPoint centred(-1, -1);
        // The column holds TForm pointers and Qt Test compares types exactly, so each derived
        // pointer is cast before it goes into the row.
        QTest::newRow("MainForm") << static_cast<TForm *>(MainForm) << u"Tamsi"_s << QSize(110, 161) << QPoint(668, 187) << true;
        QTest::newRow("EstablishForm") << static_cast<TForm *>(EstablishForm) << u"建立連線"_s << QSize(193, 200) << centred << true;
        QTest::newRow("MessageForm") << static_cast<TForm *>(MessageForm) << u"傳送訊息"_s << QSize(329, 351) << QPoint(279, 120) << false;
        QTest::newRow("SendForm") << static_cast<TForm *>(SendForm) << u"傳送檔案"_s << QSize(281, 146) << QPoint(498, 380) << true;
        QTest::newRow("ReceiveForm") << static_cast<TForm *>(ReceiveForm) << u"接收檔案"_s << QSize(281, 146) << QPoint(200, 387) << true;
        QTest::newRow("CaptureForm") << static_cast<TForm *>(CaptureForm) << u"傳送畫面"_s << QSize(549, 372) << centred << false;
        QTest::newRow("GetCaptureForm") << static_cast<TForm *>(GetCaptureForm) << u"接收畫面"_s << QSize(105, 105) << centred << true;
    }

    void layout()
    {
        QFETCH(TForm *, form);
        QFETCH(QString, caption);
        QFETCH(QSize, client);
        QFETCH(QPoint, position);
        QFETCH(bool, fixed);

        // MainForm may be on screen already; another window that is visible here was left open by
        // something before this row.
        QVERIFY(!form->isVisible() || form == MainForm);
        QCOMPARE(form->windowTitle(), caption);
        QCOMPARE(form->size(), client);
        // A window of fixed size is one whose least and greatest sizes are equal; the two
        // resizable ones must differ there.
        QCOMPARE(form->minimumSize() == form->maximumSize(), fixed);
        if (position != QPoint(-1, -1)) {
            QCOMPARE(form->pos(), position);
        } else {
            const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
            // pos() is the corner of the frame, so half the frame's full width is added to reach
            // its middle. One pixel of difference is allowed for the halving: on a screen 800 wide
            // starting at 0, center() is 399, while a frame 200 wide placed at 300 has its middle
            // at 400.
            QVERIFY(qAbs(form->pos().x() + (client.width() + TForm::kFrame.width()) / 2 - centre.x()) <= 1);
        }

        form->Show();
        QVERIFY(form->isVisible());
        const QString dir = qEnvironmentVariable("TAMSI_SHOTS");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            QVERIFY(form->grab().save(dir + u'/' + QString::fromLatin1(QTest::currentDataTag()) + u".png"_s));
        }
        // hide() rather than Close(), since Close() would run the window's OnClose handler, which
        // is no part of a test of the layout.
        if (form != MainForm)
            form->hide();
    }

    void showRunsHandlerOnlyWhenHidden()
    {
        int shows = 0, closes = 0;
        TForm *form = SendForm;
        // The form is shared with the later tests, so its own handlers are kept aside while the
        // counting ones stand in for them.
        const auto keepShow = form->OnShow, keepClose = form->OnClose;
        form->OnShow = [&] { ++shows; };
        form->OnClose = [&] { ++closes; };
        form->Show();
        form->Show(); // already visible: only to the front
        QCOMPARE(shows, 1);
        form->Close();
        QVERIFY(!form->isVisible());
        form->Close(); // closing a hidden window still runs its close handling
        QCOMPARE(closes, 2);
        // Hidden by Close(), the window counts as newly shown, so the handler runs a second time;
        // the repeated Show() above added nothing.
        form->Show();
        QCOMPARE(shows, 2);
        form->hide();
        // The counting handlers refer to local variables of this function and must not stay in the
        // form after it returns.
        form->OnShow = keepShow;
        form->OnClose = keepClose;
    }

    // Memo1 takes every change of size; Memo2 follows the bottom and
    // stretches in width; the button follows the bottom and keeps its centre
    // at the same fraction of the width.
    void messageWindowAnchors()
    {
        MessageForm->Show();
        // 100 wider and 50 taller than designed; the sums below keep these two numbers apart from
        // the designed ones, so it can be seen which edge follows what.
        MessageForm->resize(329 + 100, 351 + 50);
        QCOMPARE(MessageForm->Memo1->geometry(), QRect(8, 32, 313 + 100, 129 + 50));
        QCOMPARE(MessageForm->Memo2->geometry(), QRect(8, 192 + 50, 313 + 100, 121));
        QCOMPARE(MessageForm->Label2->geometry(), QRect(8, 168 + 50, 32, 16));
        // The designed centre, 280 + 20.5 = 300.5, is scaled by 429/329 to about 391.84. Taking
        // off half the width gives 371.34, cut to 371 for the button's left edge.
        const double centre = (280 + 41 / 2.0) * 429 / 329;
        QCOMPARE(MessageForm->Button1->geometry(), QRect(int(centre - 41 / 2.0), 320 + 50, 41, 25));
        // Going back must give exactly 280 again: a position worked out from the last one instead
        // of from the design could drift by the rounding.
        MessageForm->resize(329, 351);
        QCOMPARE(MessageForm->Button1->geometry(), QRect(280, 320, 41, 25));
        MessageForm->resize(200, 200); // the designed size is the least
        QCOMPARE(MessageForm->size(), QSize(329, 351));
        MessageForm->hide();
    }

    // Every label, button, radio button, group box and status text of every
    // window shows whole: in Chinese in the designed sizes, in English in
    // controls and windows grown where a text needs it.
    void textsFit_data()
    {
        QTest::addColumn<Language::Choice>("language");
        QTest::newRow("Chinese") << Language::Choice::Chinese;
        QTest::newRow("English") << Language::Choice::English;
    }

    void textsFit()
    {
        QFETCH(Language::Choice, language);
        // The language is switched before the forms are rebuilt, so that the new ones are laid out
        // with its texts. Pointers to the old forms and their controls are invalid from
        // DestroyForms() on.
        QVERIFY(Language::use(language));
        DestroyForms();
        CreateForms();
        // These look texts up under the context names of the classes that show them. A count
        // replaces %n in the text; -1 means that there is none.
        auto send = [](const char *source, int count) { return QCoreApplication::translate("TSendForm", source, nullptr, count); };
        auto batch = [](const char *source, int count) { return QCoreApplication::translate("FileBatch", source, nullptr, count); };
        auto receive = [](const char *source, int count = -1) { return QCoreApplication::translate("TReceiveForm", source, nullptr, count); };
        const QString twelveReceived = receive("已收到 %n 個檔案", 12);
        // The speed line of a big batch: under way, stalled, and done.
        constexpr qint64 GiB = qint64(1) << 30;
        TransferRate stalled;
        stalled.start(0);
        stalled.sample(1500, GiB, 999 * GiB);
        // The same sample is read at 2000 and again at 9000, long after it was taken. The finished
        // batches are 999.5 GiB in 48 hours 59 minutes and 1023 MiB in just over 59 minutes 58
        // seconds, chosen for long numbers.
        const QStringList speeds{stalled.text(2000), stalled.text(9000),
                                 TransferRate::completionText(999 * GiB + GiB / 2, (48 * 60 + 59) * 60000),
                                 TransferRate::completionText(1023 * 1024 * 1024, (59 * 60 + 58) * 1000 + 1)};
        // The status texts a window shows other than its own captions,
        // with the names and counts of a busy batch.
        const QHash<QWidget *, QStringList> shown{
            {EstablishForm->Edit3,
             {ConnectionText::waiting(), ConnectionText::connecting(), ConnectionText::connected(), ConnectionText::disconnected()}},
            {SendForm->StatusBar1,
             {send("已傳送 %1/%n 個檔案", 12).arg(11), send("檔案傳輸失敗：", -1) + QCoreApplication::translate("StreamOutcome", "對方沒有回應"),
              batch("第 %1/%2 個：%3  %4 / %5 Bytes", -1).arg(12).arg(12).arg(u"photo.jpg"_s, u"99,999"_s, u"99,999"_s)}},
            {ReceiveForm->StatusBar1,
             {receive("%1，最後一個：%2").arg(twelveReceived, u"photo.jpg"_s), receive("已存為 %1").arg(u"photo (12).jpg"_s)}},
            {SendForm->Label2, speeds},
            {ReceiveForm->Label2, speeds}};
        const QString shots = qEnvironmentVariable("TAMSI_SHOTS");
        // windows() is called only now, after the rebuild, so it lists the new forms.
        for (const Window &w : windows()) {
            w.form->Show();
            QVERIFY(QTest::qWaitForWindowExposed(w.form));
            const QStringList cut = cutTexts(w.form, shown);
            QVERIFY2(cut.isEmpty(), qPrintable(QString::fromLatin1(w.name) + u": "_s + cut.join(u"; "_s)));
            // In Chinese the designed size must hold exactly; in English a window may be wider,
            // but not narrower and not of another height.
            if (language == Language::Choice::Chinese) {
                QCOMPARE(w.form->size(), w.designed);
            } else {
                QVERIFY2(w.form->width() >= w.designed.width() && w.form->height() == w.designed.height(),
                         qPrintable(QString::fromLatin1(w.name)));
                // Only the English pictures are taken here; layout() saves the Chinese ones under
                // the plain names.
                if (!shots.isEmpty()) {
                    QDir().mkpath(shots);
                    QVERIFY(w.form->grab().save(shots + u"/en-"_s + QString::fromLatin1(w.name) + u".png"_s));
                }
            }
            if (w.form != MainForm)
                w.form->hide();
        }
        // The rest of the tests are in the designed texts.
        QVERIFY(Language::use(Language::Choice::Chinese));
        // Rebuilt after the switch back, for the same reason as above; MainForm is then shown
        // again, as the slots before this one left it.
        DestroyForms();
        CreateForms();
        MainForm->Show();
    }

    void mainWindowButtons()
    {
        const QList<std::pair<QPushButton *, QString>> buttons{
            {MainForm->Establish, u"建 立 連 線"_s}, {MainForm->Message, u"傳 送 訊 息"_s},
            {MainForm->File, u"傳 送 檔 案"_s}, {MainForm->Capture, u"傳 送 畫 面"_s},
            {MainForm->GetCapture, u"取得遠端畫面"_s}};
        for (int i = 0; i < buttons.size(); ++i) {
            QCOMPARE(buttons[i].first->text(), buttons[i].second);
            // Each button is 33 high but starts 32 below the last, so neighbours share one row of
            // pixels. The fifth starts at 128 and ends at 161, the designed height of the window.
            QCOMPARE(buttons[i].first->geometry(), QRect(0, 32 * i, 110, 33));
            QCOMPARE(buttons[i].first->font().pixelSize(), 16);
        }
    }
};

// Makes the application object before the test object, then runs the slots.
QTEST_MAIN(TestWindows)
#include "test_windows.moc"
