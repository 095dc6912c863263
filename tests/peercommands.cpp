// SPDX-License-Identifier: GPL-3.0-or-later
#include "peercommands.h"
#include "stallmeter.h"

#include "app/establishform.h"
#include "link/linkmode.h"
#include "app/mainform.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "desktop/launcherentry.h"
#include "transfer/filesave.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <memory>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace PeerCommands {
namespace {

// Carries out one test command: run splits the line at spaces, compares the first word with each
// command in turn, works the program's windows through their global pointers and returns the
// answer. Texts are percent-encoded both ways, so a space inside one cannot be taken for the gap
// between words. Clicks that may run long are posted to the event loop, and waits keep that loop
// turning, so other events are handled meanwhile. A few commands keep static state from one call
// to the next, such as the pause point and the stall meter.
QByteArray enc(const QString &text)
{
    return text.toUtf8().toPercentEncoding();
}

// Undoes enc. A word missing from the command arrives here as an empty array and gives an empty
// text.
QString dec(const QByteArray &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

// The list is built anew on each call, so it holds the form pointers as they are now and not as
// they were before the forms were created. An unknown name gives null, which callers must check
// before using the form.
TForm *formNamed(const QByteArray &name)
{
    const QList<std::pair<const char *, TForm *>> forms{
        {"MainForm", MainForm},       {"EstablishForm", EstablishForm}, {"MessageForm", MessageForm},
        {"SendForm", SendForm},       {"ReceiveForm", ReceiveForm},     {"CaptureForm", CaptureForm},
        {"GetCaptureForm", GetCaptureForm}};
    for (const auto &[n, f] : forms)
        if (name == n)
            return f;
    return nullptr;
}

// Clicks from the event loop, so that a click whose handler runs long (a
// send keeps the loop running inside it) does not hold up the answer.
void clickLater(QAbstractButton *button)
{
    // The button is also the timer's context object, so a click still waiting is dropped if the
    // button is destroyed first.
    QTimer::singleShot(0, button, [button] { button->click(); });
}

// A bar at 30 of 100 with the status "a b" gives "30/100 a%20b".
QByteArray progressOf(const QProgressBar *bar, const QString &status)
{
    return QByteArray::number(bar->value()) + '/' + QByteArray::number(bar->maximum()) + ' ' + enc(status);
}

// Nothing the peer sent on the control connection waits to be handled: not
// in the system, not read and queued, not held as chat.
bool controlSettled()
{
    // Takes in both roles: the connections the server side holds and, if there is one, the
    // client's own socket.
    QList<TCustomWinSocket *> connections = MainForm->ServerSocket1->Connections();
    if (TCustomWinSocket *client = MainForm->ClientSocket1->Socket())
        connections << client;
    for (TCustomWinSocket *connection : connections) {
        int unread = 0;
        const qintptr fd = connection->socket()->socketDescriptor();
        // Bytes can wait in three places before a reader has them: reads already queued, Qt's
        // buffer and the kernel's, which FIONREAD counts. A closed socket has descriptor -1 and is
        // not asked; an ioctl that fails counts as nothing waiting.
        if (connection->queuedReads() > 0 || connection->socket()->bytesAvailable() > 0
            || (fd >= 0 && ::ioctl(int(fd), FIONREAD, &unread) == 0 && unread > 0))
            return false;
    }
    // Both readers are asked whatever the current mode, since either may still hold part of a
    // message or chat.
    for (const bool server : {true, false}) {
        const ControlMessage::Reader &reader = MainForm->reader(server);
        if (reader.waiting() > 0 || reader.holdsChat())
            return false;
    }
    return true;
}

QByteArray sizeText(QSize size)
{
    return QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
}

// A rectangle at 10,20 that is 300 wide and 200 high reads "10,20,300x200".
QByteArray rectText(const QRect &rect)
{
    return QByteArray::number(rect.x()) + ',' + QByteArray::number(rect.y()) + ',' + sizeText(rect.size());
}

// The device files of fakecam this process still holds: open, and mapped.
std::pair<int, int> fakecamHold()
{
    // Linux shows a memfd under this name both as the target of its descriptor's link and in the
    // list of mappings. More text follows the name there, so it is matched as a prefix or counted,
    // not compared whole.
    const QByteArray name = "/memfd:fakecam";
    int files = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The link of a memfd leads to no real path, and QDir lists such broken links only with the
    // System filter.
    for (const QFileInfo &fd : fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        files += QFile::encodeName(fd.symLinkTarget()).startsWith(name) ? 1 : 0;
    QFile maps(QStringLiteral("/proc/self/maps"));
    int mapped = 0;
    if (maps.open(QIODevice::ReadOnly))
        mapped = int(maps.readAll().count(name));
    return {files, mapped};
}


} // namespace

// Answers with one line, without its newline; line breaks inside texts are encoded by enc. Words
// are taken with value(), so a missing argument reads as empty text or as 0 and does not stop the
// program.
QByteArray run(const QByteArray &line)
{
    const QList<QByteArray> words = line.split(' ');
    const QByteArray &cmd = words.value(0);
    if (cmd == "server") {
        // The mode is chosen before the fields are filled and the button is clicked. This click is
        // made directly, so its handler has returned by the time "ok" is given.
        EstablishForm->RadioButton1->click();
        EstablishForm->Edit2->setText(QString::fromLatin1(words.value(1)));
        EstablishForm->Button1->click();
        return "ok";
    }
    if (cmd == "client") {
        EstablishForm->RadioButton2->click();
        EstablishForm->Edit1->setText(QString::fromLatin1(words.value(1)));
        EstablishForm->Edit2->setText(QString::fromLatin1(words.value(2)));
        EstablishForm->Button1->click();
        return "ok";
    }
    if (cmd == "mode") {
        (words.value(1) == "server" ? EstablishForm->RadioButton1 : EstablishForm->RadioButton2)->click();
        return "ok";
    }
    if (cmd == "connect") {
        // Unlike server and client, this posts the click and leaves mode and fields as they stand,
        // so the answer comes before the attempt begins.
        clickLater(EstablishForm->Button1);
        return "ok";
    }
    if (cmd == "modes") // "SERVER CLIENT": 1 where the mode button is checked
        return QByteArray(EstablishForm->RadioButton1->isChecked() ? "1" : "0") + ' '
            + (EstablishForm->RadioButton2->isChecked() ? "1" : "0");
    if (cmd == "fields")
        return enc(EstablishForm->Edit1->text()) + ' ' + enc(EstablishForm->Edit2->text());
    if (cmd == "offers") {
        // The leading word keeps the answer from being empty when nothing is offered.
        QByteArray out = "offers";
        QAbstractItemModel *model = EstablishForm->offers()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out += ' ' + enc(model->index(row, 0).data().toString());
        return out;
    }
    if (cmd == "type-offers") { // types TEXT in the empty address box: what the drop-down shows then
        EstablishForm->Show();
        EstablishForm->Edit1->clear();
        // Real key events are sent because setText would not count as typing, and the completer
        // opens its drop-down only for edits by the user.
        QTest::keyClicks(EstablishForm->Edit1, dec(words.value(1)));
        QAbstractItemView *popup = EstablishForm->offers()->popup();
        (void)QTest::qWaitFor([popup] { return popup->isVisible(); }, 200);
        QByteArray out = "offers";
        // The model can have rows while the drop-down is closed, so rows count only while it is
        // visible. Text that matches nothing answers plain "offers" once the wait has run out.
        for (int row = 0; popup->isVisible() && row < popup->model()->rowCount(); ++row)
            out += ' ' + enc(popup->model()->index(row, 0).data().toString());
        popup->hide();
        return out;
    }
    if (cmd == "shot-offers") { // the connection window with its drop-down open, as a picture
        EstablishForm->Show();
        QTest::mouseClick(EstablishForm->Edit1, Qt::LeftButton);
        QAbstractItemView *popup = EstablishForm->offers()->popup();
        if (!QTest::qWaitFor([popup] { return popup->isVisible(); }, 500))
            return "no drop-down";
        const QRect form = EstablishForm->frameGeometry();
        // The picture spans the window with its frame and the drop-down, which may reach beyond
        // it.
        const QRect both = form.united(popup->frameGeometry());
        QImage shot(both.size(), QImage::Format_RGB32);
        shot.fill(Qt::darkGray);
        QPainter painter(&shot);
        // Taking away the corner of the joint rectangle turns screen positions into picture
        // positions: with that corner at 100,50 and the client area at 104,80, the window is drawn
        // at 4,30. grab() leaves out the frame, hence geometry() and not frameGeometry().
        painter.drawPixmap(EstablishForm->geometry().topLeft() - both.topLeft(), EstablishForm->grab());
        painter.drawPixmap(popup->frameGeometry().topLeft() - both.topLeft(), popup->grab());
        painter.end();
        popup->hide();
        return shot.save(dec(words.value(1))) ? "ok" : "not saved";
    }
    if (cmd == "open-offers" || cmd == "choose") {
        // A click in the address box, as the user opens the drop-down;
        // choosing clicks the entry whose text is TEXT.
        EstablishForm->Show();
        QTest::mouseClick(EstablishForm->Edit1, Qt::LeftButton);
        QAbstractItemView *popup = EstablishForm->offers()->popup();
        const bool shown = QTest::qWaitFor([popup] { return popup->isVisible(); }, 500);
        if (cmd == "open-offers") {
            // Closed again, so that the next command does not start with an open drop-down.
            popup->hide();
            return shown ? "1" : "0";
        }
        if (!shown)
            return "no drop-down";
        const QString text = dec(words.value(1));
        for (int row = 0; row < popup->model()->rowCount(); ++row) {
            const QModelIndex index = popup->model()->index(row, 0);
            if (index.data().toString() == text) {
                // An entry further down lies outside the viewport until scrolled to, and a click
                // at its centre would miss it.
                popup->scrollTo(index);
                QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualRect(index).center());
                return "ok";
            }
        }
        popup->hide();
        return "not offered";
    }
    if (cmd == "disconnect") {
        EstablishForm->Button2->click();
        return "ok";
    }
    if (cmd == "wait-link") {
        const int mode = words.value(1).toInt();
        // Returns as soon as the mode is reached, and handles events while waiting, without which
        // the link could not change.
        const bool ok = QTest::qWaitFor([&] { return int(LinkMode) == mode; }, words.value(2).toInt());
        return ok ? "ok" : "timeout";
    }
    if (cmd == "language") {
        // The caption of an error box, the main window's first button and a
        // text of Qt's own, as this copy shows them.
        return enc(MessageBox::errorCaption()) + ' ' + enc(MainForm->Establish->text()) + ' '
            + enc(QCoreApplication::translate("QPlatformTheme", "OK"));
    }
    if (cmd == "state") {
        return QByteArray::number(int(LinkMode)) + ' ' + enc(EstablishForm->Edit1->text()) + ' '
            + enc(EstablishForm->Edit3->text());
    }
    if (cmd == "boxes") {
        QByteArray out = "boxes";
        // Taking the records empties them, so each box is reported once. Caption and text are
        // joined before encoding, so the bar travels as %7C and each box stays one word.
        for (const auto &box : MessageBox::takeRecorded()) // as each reads now
            out += ' ' + enc(box.caption + u'|' + box.text);
        return out;
    }
    if (cmd == "box-details") { // the boxes with details seen since last asked: "CAPTION|TEXT|DETAILS"
        QByteArray out = "details";
        for (const auto &box : MessageBox::takeDetailed())
            out += ' ' + enc(box.caption + u'|' + box.text + u'|' + box.details);
        return out;
    }
    if (cmd == "chat") {
        MessageForm->Show();
        MessageForm->Memo2->setPlainText(dec(words.value(1)));
        MessageForm->Button1->click();
        return "ok";
    }
    if (cmd == "memo1")
        return enc(MessageForm->Memo1->toPlainText());
    if (cmd == "click-main") {
        for (QPushButton *button : MainForm->findChildren<QPushButton *>()) {
            // Matched by object name, not by caption, so the command works in whatever language
            // the buttons are shown.
            if (button->objectName() == QString::fromLatin1(words.value(1))) {
                clickLater(button);
                return "ok";
            }
        }
        return "no such button";
    }
    if (cmd == "show") {
        TForm *form = formNamed(words.value(1));
        if (!form)
            return "no such form";
        form->Show();
        return "ok";
    }
    if (cmd == "focus") { // "WINDOW CONTROL": the captions of the focused control and its window
        QWidget *w = QApplication::focusWidget();
        if (!w)
            return "none";
        // The accessible name is what a screen reader would be given. A control without an
        // accessible interface leaves the second word empty.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        return enc(w->window()->windowTitle()) + ' ' + enc(a ? a->text(QAccessible::Name) : QString());
    }
    if (cmd == "real-boxes") { // boxes from now on appear, for the user to close
        MessageBox::clearAnswerer();
        return "ok";
    }
    if (cmd == "visible") {
        TForm *form = formNamed(words.value(1));
        return form ? QByteArray(form->isVisible() ? "1" : "0") : "no such form";
    }
    if (cmd == "pick") { // the file dialog answered with PATH..., or cancelled without one
        QStringList paths;
        // Empty words are skipped, so "pick" with nothing after it, or with only a trailing space,
        // gives an empty list: the dialog is cancelled.
        for (qsizetype i = 1; i < words.size(); ++i)
            if (!words[i].isEmpty())
                paths << dec(words[i]);
        // The answerer has its own copy of the paths and stays set until the dialog has closed or
        // five seconds have passed; taken away sooner, it could leave the dialog without an
        // answer.
        TOpenDialog::setAnswerer([paths] { return paths; });
        SendForm->Button1->click();
        (void)QTest::qWaitFor([] { return !SendForm->OpenDialog1->isOpen(); }, 5000);
        TOpenDialog::setAnswerer(nullptr);
        return "ok " + enc(SendForm->Edit1->text());
    }
    if (cmd == "send") {
        SendForm->Show();
        clickLater(SendForm->Button2);
        return "ok";
    }
    if (cmd == "abort-send") {
        clickLater(SendForm->Button3);
        return "ok";
    }
    if (cmd == "abort-receive") {
        clickLater(ReceiveForm->Button1);
        return "ok";
    }
    if (cmd == "sending")
        return SendForm->NMStrm1->Transferring() ? "1" : "0";
    if (cmd == "receiving")
        return ReceiveForm->NMStrmServ1->Transferring() ? "1" : "0";
    if (cmd == "send-state")
        return progressOf(SendForm->ProgressBar1, SendForm->StatusBar1->text());
    if (cmd == "receive-state")
        return progressOf(ReceiveForm->ProgressBar1, ReceiveForm->StatusBar1->text()) + ' ' + enc(ReceiveForm->Edit1->text());
    if (cmd == "platform")
        return QGuiApplication::platformName().toLatin1();
    if (cmd == "send-speed")
        return enc(SendForm->Label2->text());
    if (cmd == "receive-speed")
        return enc(ReceiveForm->Label2->text());
    if (cmd == "shot") { // a window as it looks now, saved as a picture: shot FORM PATH
        TForm *form = formNamed(words.value(1));
        // An unknown form and a picture that cannot be saved both answer "no".
        return form && form->grab().save(dec(words.value(2))) ? "ok" : "no";
    }
    if (cmd == "cwd")
        return enc(QDir::currentPath());
    if (cmd == "close") {
        TForm *form = formNamed(words.value(1));
        if (!form)
            return "no such form";
        // Posted like the clicks, so that whatever closing sets off does not delay the answer. The
        // timer is bound to the form and lapses with it.
        QTimer::singleShot(0, form, [form] { form->Close(); });
        return "ok";
    }
    if (cmd == "rate") { // types a rate into the capture window and presses Enter
        CaptureForm->Edit1->setText(dec(words.value(1)));
        QTest::keyClick(CaptureForm->Edit1, Qt::Key_Return);
        return "ok";
    }
    if (cmd == "timer")
        return QByteArray::number(CaptureForm->Timer1->Enabled()) + ' ' + QByteArray::number(CaptureForm->Timer1->Interval());
    if (cmd == "pictures") {
        const QSize size = GetCaptureForm->Image1->size();
        return QByteArray::number(GetCaptureForm->picturesShown()) + ' ' + QByteArray::number(size.width()) + 'x'
            + QByteArray::number(size.height());
    }
    if (cmd == "picture-counts") {
        // The receiving window's figures come first, then the sending window's. They are only read
        // here, while picture-times takes its medians and so starts a new measurement.
        const PictureFigures &in = GetCaptureForm->figures;
        const PictureFigures &out = CaptureForm->figures;
        return QByteArray::number(in.arrived) + ' ' + QByteArray::number(in.done) + ' ' + QByteArray::number(in.missed)
            + ' ' + QByteArray::number(out.done) + ' ' + QByteArray::number(out.missed) + ' '
            + QByteArray::number(GetCaptureForm->picturesDropped()) + ' '
            + QByteArray::number(GetCaptureForm->picturesSettled() ? 1 : 0);
    }
    if (cmd == "picture-times") {
        const qint64 send = CaptureForm->figures.takeMedianTime();
        const qint64 show = GetCaptureForm->figures.takeMedianTime();
        return QByteArray::number(send) + ' ' + QByteArray::number(show);
    }
    if (cmd == "cpu") {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // User and system time are added, over all threads of the process: 2 s and 500000 us give
        // 2500000.
        const auto us = [](const timeval &t) { return qint64(t.tv_sec) * 1000000 + t.tv_usec; };
        return QByteArray::number(us(usage.ru_utime) + us(usage.ru_stime));
    }
    if (cmd == "pause-send" || cmd == "paused" || cmd == "resume-send") {
        // The send stands still from the progress event that reaches BYTES
        // until resume-send; events go on meanwhile.
        static qint64 pauseAt = -1;
        TNMStrm *sender = SendForm->NMStrm1;
        if (cmd == "paused")
            return sender->held() ? "1" : "0";
        if (cmd == "resume-send") {
            sender->setHeld(false);
            return "ok";
        }
        // Set once, at the first pause-send, while OnPacketSent is still the window's own handler.
        // Reading it again at a later pause-send would pick up the wrapper below, which would then
        // call itself without end.
        static const std::function<void(QObject *)> windowHandler = sender->OnPacketSent;
        pauseAt = words.value(1).toLongLong();
        sender->OnPacketSent = [sender](QObject *s) {
            // The window's handler runs first, so the progress shown already includes the event at
            // which the send stops.
            windowHandler(s);
            if (pauseAt < 0 || sender->SentBytes < pauseAt)
                return;
            // Cleared before holding, so one command pauses once and the send runs on after
            // resume-send. With "pause-send 1000" and events at 600 and 1200 bytes, it stops at
            // 1200.
            pauseAt = -1;
            sender->setHeld(true);
        };
        return "ok";
    }
    if (cmd == "hold-boxes") {
        // Boxes from now on stay open, as a user who walked away leaves
        // them, until closed; the program goes on meanwhile.
        MessageBox::setHeld(true);
        return "ok";
    }
    if (cmd == "release-boxes") { // closes every open box, oldest first, and answers the next at once
        // The hold is lifted before the boxes are closed: code that goes on after one box may open
        // another, which would otherwise stay open too.
        MessageBox::setHeld(false);
        MessageBox::closeAll();
        return "ok";
    }
    if (cmd == "close-box") { // the open box at INDEX: 0 the oldest, -1 the newest
        // Without an INDEX the value is 0, the oldest box.
        return MessageBox::close(words.value(1).toLongLong()) ? "ok" : "no such box";
    }
    if (cmd == "open-boxes")
        return QByteArray::number(MessageBox::openCount());
    if (cmd == "open-box-texts") { // the boxes open now, as they read now
        QByteArray out = "open";
        for (const auto &box : MessageBox::openBoxes())
            out += ' ' + enc(box.caption + u'|' + box.text);
        return out;
    }
    if (cmd == "idle-limit") { // the file receiver's
        ReceiveForm->NMStrmServ1->IdleLimitMs = words.value(1).toInt();
        return "ok";
    }
    if (cmd == "part-files") {
        // Stays so for the rest of the run; no command turns it back.
        TempFile::setNamelessAllowed(false);
        return "ok";
    }
    if (cmd == "limit-file-size") {
        // Writes beyond BYTES fail with EFBIG, as on a file system that takes no larger file.
        const rlimit limit{rlim_t(words.value(1).toLongLong()), rlim_t(words.value(1).toLongLong())};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "ok" : "failed";
    }
    if (cmd == "camera") {
        const CameraCapture *camera = CaptureForm->camera();
        // Without a camera the default status stands in and the trouble reads -1. An empty device
        // is written "-", so the answer keeps its five words.
        const CameraCapture::Status status = camera ? camera->status() : CameraCapture::Status();
        const auto [files, maps] = fakecamHold();
        return QByteArray(status.connected ? "connected" : "released") + ' '
            + QByteArray::number(camera ? int(status.trouble) : -1) + ' '
            + (status.device.isEmpty() ? QByteArray("-") : QFile::encodeName(status.device)) + ' '
            + QByteArray::number(files) + ' ' + QByteArray::number(maps);
    }
    if (cmd == "camera-clock") {
        const CameraCapture *camera = CaptureForm->camera();
        const CameraCapture::Status status = camera ? camera->status() : CameraCapture::Status();
        return !status.device.isEmpty()
            ? QByteArray::number(status.frameSequence) + ' ' + QByteArray::number(status.frameTimeNs)
            : QByteArray("none");
    }
    if (cmd == "control-settled")
        return controlSettled() ? "1" : "0";
    if (cmd == "pid")
        return QByteArray::number(::getpid());
    if (cmd == "stall-meter") { // "stall-meter start", then "stall-meter": the longest pause in ms and the interface thread's share in %
        // Kept between calls, since the measurement runs while other commands are handled. A
        // second start puts a new meter in its place and measures from zero.
        static std::unique_ptr<StallMeter> meter;
        if (words.value(1) == "start") {
            meter = std::make_unique<StallMeter>();
            return "ok";
        }
        if (!meter)
            return "not started";
        // "LONGEST_MS SHARE_PERCENT"
        return QByteArray::number(meter->longestMs()) + ' ' + QByteArray::number(meter->interfaceShare() * 100, 'f', 1);
    }
    if (cmd == "capture-layout") {
        const QRect screen = CaptureForm->screen()->availableGeometry();
        // The client size leaves out the window frame and the frame rectangle includes it. The
        // preview reads "-" while there is no CaptureWindow.
        return "client " + sizeText(CaptureForm->size()) + " preview "
            + (CaptureWindow ? sizeText(CaptureWindow->size()) : QByteArray("-")) + " frame "
            + rectText(CaptureForm->frameGeometry()) + " screen " + rectText(screen);
    }
    if (cmd == "away" || cmd == "back") {
        // A window that is no widget of the program stands for another
        // program's: it takes the focus as the user goes to it.
        static QWindow *elsewhere = nullptr;
        if (cmd == "away") {
            // Made at the first away and then kept, so later rounds show and hide the same window.
            if (!elsewhere)
                elsewhere = new QWindow;
            elsewhere->show();
            elsewhere->requestActivate();
            // activeWindow() knows only widgets, so it turns null once the plain QWindow has the
            // focus.
            return QTest::qWaitFor([] { return !QApplication::activeWindow(); }, 5000) ? "ok" : "timeout";
        }
        MainForm->activateWindow();
        const bool back = QTest::qWaitFor([] { return QApplication::activeWindow() != nullptr; }, 5000);
        // A back without an earlier away has no such window to hide. Hiding comes after the wait,
        // so the main window is asked to take the focus while the other is still there.
        if (elsewhere)
            elsewhere->hide();
        return back ? "ok" : "timeout";
    }
    if (cmd == "attention") {
        LauncherEntry::requestAttention();
        return "ok";
    }
    if (cmd == "quit") {
        MainForm->Close();
        return "ok";
    }
    // Even a command not known gets an answer, so a test that reads one line for each command does
    // not wait forever.
    return "unknown command";
}

} // namespace PeerCommands
