#include "app/CommandLine.h"

#include <QCommandLineParser>

namespace korvelin {

namespace {
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption port{QStringLiteral("port"), QStringLiteral("Control port (default 5170)."),
                            QStringLiteral("N")};
    QCommandLineOption virtualKeyboard{
        QStringLiteral("virtual-keyboard"),
        QStringLiteral("Run an emulated keyboard with this device code inside the program."),
        QStringLiteral("CODE[:wireless]")};
    QCommandLineOption hidEmulator{QStringLiteral("hid-emulator"),
                                   QStringLiteral("Use the virtual keyboard serving this socket."),
                                   QStringLiteral("SOCKET")};
    QCommandLineOption audioFile{
        QStringLiteral("audio-file"),
        QStringLiteral("Play this WAV file instead of capturing the output."),
        QStringLiteral("WAV")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Print the version.")};
    QCommandLineOption help{QStringLiteral("help"), QStringLiteral("Print this help.")};
    QCommandLineOption openPreview{
        QStringLiteral("open-preview"),
        QStringLiteral("Open the lighting preview page in the default browser.")};

    Parser() {
        parser.setApplicationDescription(
            QStringLiteral("Korvelin: music-rhythm lighting for Tovix keyboards."));
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({port, virtualKeyboard, hidEmulator, audioFile, version, help});
        parser.addOption(openPreview);
        parser.addPositionalArgument(QStringLiteral("URL"),
                                     QStringLiteral("A qelpc-tovix URL from the page."),
                                     QStringLiteral("[URL]"));
    }
};
} // namespace

CommandLineOptions parseCommandLine(const QStringList& arguments) {
    Parser p;
    CommandLineOptions options;
    if (!p.parser.parse(arguments)) {
        options.error = p.parser.errorText();
        return options;
    }
    options.showHelp = p.parser.isSet(p.help);
    options.showVersion = p.parser.isSet(p.version);
    options.openPreview = p.parser.isSet(p.openPreview);
    if (p.parser.isSet(p.port)) {
        bool ok = false;
        const uint value = p.parser.value(p.port).toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            options.error = QStringLiteral("Invalid port: %1").arg(p.parser.value(p.port));
            return options;
        }
        options.port = static_cast<quint16>(value);
    }
    options.virtualKeyboard = p.parser.value(p.virtualKeyboard);
    options.hidEmulator = p.parser.value(p.hidEmulator);
    options.audioFile = p.parser.value(p.audioFile);
    const QStringList positional = p.parser.positionalArguments();
    if (positional.size() > 1) {
        options.error =
            QStringLiteral("Too many arguments: %1").arg(positional.join(QLatin1Char(' ')));
        return options;
    }
    if (!positional.isEmpty())
        options.url = positional.first();
    if (!options.virtualKeyboard.isEmpty() && !options.hidEmulator.isEmpty())
        options.error = QStringLiteral("--virtual-keyboard and --hid-emulator exclude each other");
    return options;
}

QString commandLineHelp() {
    return Parser().parser.helpText();
}

} // namespace korvelin
