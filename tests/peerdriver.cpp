// SPDX-License-Identifier: GPL-3.0-or-later
// A copy of the program for tests: the real windows, driven by a person's
// actions read as lines from standard input. Each command line gets one
// answer line on standard output. Texts travel percent-encoded UTF-8.
//
//   server PORT | client ADDRESS PORT | disconnect    clicks in the connection window
//   mode server|client | connect                      the mode buttons, 連線
//   fields                                            "Edit1 Edit2"
//   offers                                            "offers TEXT..." the copies the drop-down offers
//   open-offers                                       1 when a click in Edit1 opens the drop-down
//   choose TEXT                                       opens the drop-down and clicks the entry TEXT
//   type-offers TEXT                                  "offers TEXT..." shown on typing TEXT in the empty Edit1
//   shot-offers PATH                                  saves a picture of the window with the drop-down open
//   wait-link MODE MS                                 waits until LinkMode is MODE (0, 1, 2)
//   state                                             "LinkMode Edit1 Edit3"
//   language                                          "ERROR-CAPTION BUTTON QT-OK": texts as shown
//   boxes                                             the boxes shown since the last call
//   chat TEXT                                         types TEXT in the message window, clicks 送出
//   memo1                                             the conversation shown
//   click-main NAME                                   clicks a main-window button
//   visible FORM | show FORM                          1 when the window is shown; shows it
//   modes                                             "SERVER CLIENT": 1 where a mode button is checked
//   focus                                             "WINDOW CONTROL": where the keyboard's focus is
//   real-boxes                                        boxes appear from now on, for the user to close
//   pick PATH | send | abort-send | abort-receive     the file windows' buttons
//   sending | receiving                               1 while a stream is under way
//   send-state | receive-state                        progress, status text (and name)
//   cwd                                               the working directory
//   close FORM                                        closes a window as its user would
//   rate TEXT | timer | pictures                      the picture windows
//   picture-counts                                    "arrived shown undecodable sent skipped dropped
//                                                     settled": pictures that came on 6712, were shown,
//                                                     would not decode; pictures sent, ticks skipped
//                                                     during a send; pictures dropped for newer ones,
//                                                     1 when every arrival has been dealt with
//   picture-times                                     "SEND SHOW": median processor time in ns of a
//                                                     picture sent and of one shown, since the last call
//   cpu                                               processor time of the process so far, in us
//   camera                                            "connected|released TROUBLE DEVICE FILES MAPS": the
//                                                     capture window's camera, and the fakecam device files
//                                                     this process holds open and mapped
//   camera-clock                                      "SEQUENCE NS": the last frame's number and time
//                                                     (CLOCK_MONOTONIC) by the camera's own clock
//   capture-layout                                    "client WxH preview WxH frame X,Y,WxH screen X,Y,WxH"
//   pause-send BYTES | paused | resume-send           the send stands still from the progress event that
//                                                     reaches BYTES until resume-send; paused: 1 meanwhile
//   hold-boxes | release-boxes | open-boxes           boxes stay open until released; how many are open
//   close-box INDEX | open-box-texts                  closes one (0 oldest, -1 newest); the open ones' texts
//   idle-limit MS                                     the file receiver's idle limit
//   limit-file-size BYTES                             writes beyond BYTES fail (EFBIG)
//   part-files                                        received data is spooled in named part files, as
//                                                     on a file system without files that have no name
//   away | back                                       the user goes to another program; comes back to
//                                                     the main window
//   attention                                         the task-bar entry asks for the user
//   quit                                              closes the main window
//
// Besides the program's own options: --stream-ports FILE,PICTURE.
// Clicks whose handlers may run long are made from the event loop after the
// answer, so the answer never waits for them.

#include "peercommands.h"

#include "app/desktopsetup.h"
#include "app/forms.h"
#include "app/mainform.h"
#include "app/options.h"
#include "platform/messagebox.h"
#include "desktop/netconfig.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    std::signal(SIGXFSZ, SIG_IGN); // as the program does
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // --stream-ports FILE,PICTURE: the test's own ports, so tests run side by side.
    QStringList arguments = QApplication::arguments();
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--stream-ports")); at > 0 && at + 1 < arguments.size()) {
        const QStringList ports = arguments[at + 1].split(u',');
        NetConfig::setStreamPorts(quint16(ports.value(0).toUInt()), quint16(ports.value(1).toUInt()));
        arguments.remove(at, 2);
    }
    const ParsedOptions parsed = parseOptions(arguments);
    if (parsed.exitCode) {
        std::fputs(parsed.output.toLocal8Bit().constData(), stderr);
        return *parsed.exitCode;
    }
    AppOptions::current() = parsed.options;
    NetConfig::setBindAddress(parsed.options.bind);

    DesktopSetup::loadTranslations(); // the language of its environment, as the program
    MessageBox::setAnswerer([](const MessageBox::Record &) {});
    CreateForms();
    MainForm->Show();

    QByteArray input;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            notifier.setEnabled(false);
            QApplication::quit();
            return;
        }
        input.append(buffer, n);
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QByteArray line = input.left(end);
            input.remove(0, end + 1);
            const QByteArray answer = PeerCommands::run(line);
            std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
    });
    QApplication::exec();
    DestroyForms();
    FinishRun(0); // as the program ends
    return 0;
}
