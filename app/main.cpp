// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/desktopsetup.h"
#include "app/forms.h"
#include "app/mainform.h"
#include "app/options.h"
#include "platform/errors.h"
#include "desktop/netconfig.h"
#include "desktop/scratchfolder.h"

#include <QApplication>

#include <csignal>
#include <cstdio>

namespace {
int finish(const ParsedOptions &parsed)
{
    std::fputs(parsed.output.toLocal8Bit().constData(), *parsed.exitCode == 0 ? stdout : stderr);
    return *parsed.exitCode;
}
} // namespace

int main(int argc, char *argv[])
{
    // A file grown past the user's size limit is a failed write (EFBIG), told
    // like a full disk, not the end of the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // --help, --version and errors in the program's own options need no
    // display, so they are answered before the toolkit starts. An option
    // unknown here may be the toolkit's: that waits until it has taken its own.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const ParsedOptions early = parseOptions(arguments); early.exitCode && !early.unknownOption)
        return finish(early);

    QApplication app(argc, argv); // takes -platform, -style, -display and the like out of argv
    const ParsedOptions parsed = parseOptions(QApplication::arguments());
    if (parsed.exitCode)
        return finish(parsed);
    QApplication::setApplicationName(QStringLiteral("tamsi"));
    QApplication::setApplicationVersion(QLatin1String(TAMSI_VERSION));
    QApplication::setQuitOnLastWindowClosed(false); // only the main window ends the program
    DesktopSetup::loadTranslations(); // before any window or socket makes a text
    DesktopSetup::setIdentity();
    AppOptions::current() = parsed.options;
    NetConfig::setBindAddress(parsed.options.bind);
    ScratchFolder::sweep(); // the working files of runs that were killed or crashed

    try {
        CreateForms();
    } catch (const std::exception &) {
        ErrorDisplay::guard([] { throw; });
        return 1; // the program did not start
    }
    MainForm->Show();
    QApplication::exec();
    DestroyForms();
    FinishRun(0);
    return 0;
}
