// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/options.h"

#include <QCommandLineParser>

// Turns the argument list into settings to run with or into an exit code and a text to print. The
// options are declared and parsed first; then come checks that each return early, in the order
// parse error, help, version, stray argument, bad address. The settings are filled in at the end,
// so a result with an exit code carries no camera or announce choice from the command line.
// Nothing is printed and the program is not ended here: both are left to the caller.
ParsedOptions parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tamsi links two computers on a local network: chat, file transfer and camera pictures.\n"
                       "Qt's own options, such as -platform, -style and -display, work as well."));
    const QCommandLineOption bind(QStringLiteral("bind"),
                                  QStringLiteral("Listen on and connect from this local IPv4 address only."),
                                  QStringLiteral("address"));
    const QCommandLineOption camera(QStringLiteral("camera"),
                                    QStringLiteral("Camera to use: 'pipewire' for the first camera PipeWire offers, "
                                                   "'pipewire:NAME' for the PipeWire camera of that node name or description, "
                                                   "a V4L2 device such as /dev/video1, or 'test' for a test picture. "
                                                   "Without it, the first camera PipeWire offers, or where it offers none, "
                                                   "the first V4L2 device that can capture video."),
                                    QStringLiteral("source"));
    const QCommandLineOption noAnnounce(QStringLiteral("no-announce"),
                                        QStringLiteral("Do not announce a listening copy on the local network (DNS-SD)."));
    parser.addOption(bind);
    parser.addOption(camera);
    parser.addOption(noAnnounce);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and end."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version and end."));
    parser.addOption(help);
    parser.addOption(version);

    ParsedOptions result;
    if (!parser.parse(arguments)) {
        // A missing value, as in a final --bind, fails here too, so unknownOption tells that case
        // from an option this parser does not know.
        result.exitCode = 2;
        result.output = parser.errorText() + QLatin1Char('\n');
        result.unknownOption = !parser.unknownOptionNames().isEmpty();
        return result;
    }
    if (parser.isSet(help)) {
        result.exitCode = 0;
        // Qt's help text opens with a usage line of its own; section() from field 1 drops it and
        // keeps the rest under the line written here.
        result.output = QStringLiteral("Usage: tamsi [options]\n") + parser.helpText().section(QLatin1Char('\n'), 1);
        return result;
    }
    if (parser.isSet(version)) {
        result.exitCode = 0;
        result.output = QStringLiteral("tamsi %1\n").arg(QLatin1String(TAMSI_VERSION));
        return result;
    }
    // Also catches a value given to a flag: in "--no-announce yes", the word "yes" is left over as
    // positional.
    if (!parser.positionalArguments().isEmpty()) {
        result.exitCode = 2;
        result.output = QStringLiteral("Unexpected argument: %1\n").arg(parser.positionalArguments().first());
        return result;
    }
    if (parser.isSet(bind)) {
        const QHostAddress address(parser.value(bind));
        // QHostAddress looks up no names, so a host name gives a null address; "::1" does parse,
        // and is refused by its protocol.
        if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol) {
            result.exitCode = 2;
            result.output = QStringLiteral("--bind needs a dotted IPv4 address, not '%1'\n").arg(parser.value(bind));
            return result;
        }
        result.options.bind = address;
    }
    result.options.camera = parser.value(camera);
    result.options.announce = !parser.isSet(noAnnounce);
    return result;
}
