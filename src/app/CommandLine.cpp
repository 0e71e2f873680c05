#include "app/CommandLine.h"

#include "app/QUrlSchemeHandler.h"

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
    QCommandLineOption demo{
        QStringLiteral("demo"),
        QStringLiteral("Play built-in demo music when no sound server can be reached and no "
                       "--audio-file is given.")};
    QCommandLineOption soundServer{
        QStringLiteral("sound-server"),
        QStringLiteral("Capture through this sound server: pulse, pipewire, or auto (default: "
                       "PipeWire natively when its daemon answers, PulseAudio otherwise)."),
        QStringLiteral("SERVER")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Print the version.")};
    QCommandLineOption help{QStringLiteral("help"), QStringLiteral("Print this help.")};
    QCommandLineOption allowKeyboard{
        QStringLiteral("allow-keyboard"),
        QStringLiteral("Let the desktop user open this keyboard's lighting (asks for an "
                       "administrator's authentication through pkexec), then end. Without an "
                       "interface, that of the connected keyboard's lighting."),
        QStringLiteral("VID:PID[:INTERFACE]")};
    // Its optional "=PORT" is taken off before the parser sees it (see parseCommandLine).
    QCommandLineOption openRgbServer{
        QStringLiteral("openrgb-server"),
        QStringLiteral("Serve the OpenRGB SDK protocol on 127.0.0.1, so that OpenRGB and its "
                       "clients light the keyboard: port 6742 (or [OpenRGB] Port), or "
                       "--openrgb-server=PORT.")};
    QCommandLineOption openPreview{
        QStringLiteral("open-preview"),
        QStringLiteral("Open the lighting preview page in the default browser.")};

    Parser() {
        parser.setApplicationDescription(
            QStringLiteral("Korvelin: music-rhythm lighting for Tovix keyboards."));
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({port, virtualKeyboard, hidEmulator, audioFile, version, help});
        parser.addOption(demo);
        parser.addOption(soundServer);
        parser.addOption(openPreview);
        parser.addOption(allowKeyboard);
        parser.addOption(openRgbServer);
        parser.addPositionalArgument(QStringLiteral("URL"),
                                     QStringLiteral("A qelpc-tovix URL from the page."),
                                     QStringLiteral("[URL...]"));
    }
};
} // namespace

QStringList withoutQtOptions(const QStringList& arguments) {
    // Qt's own options (QGuiApplication, QApplication, xcb); Qt reads them from argv itself.
    static const QStringList withValue = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "display",
                                          "geometry",
                                          "style",
                                          "stylesheet",
                                          "session",
                                          "name",
                                          "title"};
    static const QStringList flags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        QString name = argument;
        if (i == 0 || !name.startsWith(QLatin1Char('-'))) {
            kept << argument;
            continue;
        }
        name.remove(0, name.startsWith(QLatin1String("--")) ? 2 : 1);
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq > 0) {
            if (withValue.contains(name.left(eq)) ||
                name.startsWith(QLatin1String("qmljsdebugger=")))
                continue; // -style=fusion
            kept << argument;
            continue;
        }
        if (withValue.contains(name)) {
            ++i; // its value
            continue;
        }
        if (flags.contains(name))
            continue;
        kept << argument;
    }
    return kept;
}

CommandLineOptions parseCommandLine(const QStringList& allArguments) {
    Parser p;
    CommandLineOptions options;
    QStringList arguments;
    // QCommandLineParser has no optional values: "--openrgb-server=PORT" is read here.
    for (const QString& argument : withoutQtOptions(allArguments)) {
        const QString name = argument.startsWith(QLatin1String("--")) ? argument.mid(2)
                             : argument.startsWith(QLatin1Char('-'))  ? argument.mid(1)
                                                                      : QString();
        if (!name.startsWith(QLatin1String("openrgb-server="))) {
            arguments << argument;
            continue;
        }
        const QString text = name.mid(int(qstrlen("openrgb-server=")));
        bool ok = false;
        const uint value = text.toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            options.error = QStringLiteral("Invalid OpenRGB server port: %1").arg(text);
            return options;
        }
        options.openRgbServer = true;
        options.openRgbPort = quint16(value);
    }
    if (!p.parser.parse(arguments)) {
        options.error = p.parser.errorText();
        return options;
    }
    options.showHelp = p.parser.isSet(p.help);
    options.showVersion = p.parser.isSet(p.version);
    options.openPreview = p.parser.isSet(p.openPreview);
    options.allowKeyboard = p.parser.value(p.allowKeyboard);
    options.openRgbServer = options.openRgbServer || p.parser.isSet(p.openRgbServer);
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
    options.demo = p.parser.isSet(p.demo);
    if (p.parser.isSet(p.soundServer) &&
        !parseSoundServer(p.parser.value(p.soundServer), &options.soundServer)) {
        options.error = QStringLiteral("Invalid sound server: %1 (pulse, pipewire or auto)")
                            .arg(p.parser.value(p.soundServer));
        return options;
    }
    // Every positional argument may be a URL; the first valid one is taken.
    const QStringList positional = p.parser.positionalArguments();
    if (const int index = firstValidUrlIndex(positional); index >= 0)
        options.url = positional[index];
    if (!options.virtualKeyboard.isEmpty() && !options.hidEmulator.isEmpty())
        options.error = QStringLiteral("--virtual-keyboard and --hid-emulator exclude each other");
    return options;
}

QString commandLineHelp() {
    // Asked before the application object exists, the parser knows no program name.
    QString text = Parser().parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("korvelin"));
    return text;
}

} // namespace korvelin
