#include "app/forms.h"
#include "app/mainform.h"
#include "app/options.h"
#include "platform/errors.h"
#include "platform/netconfig.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Options first: --help and --version need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const ParsedOptions parsed = parseOptions(arguments);
    if (parsed.exitCode) {
        std::fputs(parsed.output.toLocal8Bit().constData(), *parsed.exitCode == 0 ? stdout : stderr);
        return *parsed.exitCode;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tamsi"));
    QApplication::setApplicationVersion(QLatin1String(TAMSI_VERSION));
    QApplication::setQuitOnLastWindowClosed(false); // only the main window ends the program
    AppOptions::current() = parsed.options;
    NetConfig::setBindAddress(parsed.options.bind);

    try {
        CreateForms();
    } catch (const std::exception &) {
        ErrorDisplay::guard([] { throw; });
        return 0;
    }
    MainForm->Show();
    QApplication::exec();
    DestroyForms();
    return 0;
}
