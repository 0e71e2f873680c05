/*
 * Turns the program's argument list into a CommandLineOptions and produces the text for --help.
 * Arguments pass through three filters before QCommandLineParser reads them: Qt's own options are
 * dropped, then "--openrgb-server=PORT" is taken out, then an --allow-keyboard without ids. The
 * order matters, because the parser would refuse each of these forms. What is left is copied from
 * the parser into the options, with ports and the sound server checked on the way. A failure is
 * reported only through the error text in the result; nothing here prints or ends the process.
 */
#include "app/CommandLine.h"

#include "app/QUrlSchemeHandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace korvelin {

namespace {
// The option objects are members so that parsing and the help text share one set of definitions,
// and values can be looked up by object instead of by name. The texts are translated while a
// Parser is constructed, so a translator installed later does not change them.
struct Parser {
    // The option texts are --help's, shown in the owner's language.
    Q_DECLARE_TR_FUNCTIONS(CommandLine)
public:
    // Q_DECLARE_TR_FUNCTIONS ends in a private section, hence the "public:" above.
    QCommandLineParser parser;
    QCommandLineOption port{QStringLiteral("port"), tr("Control port (default 5170)."),
                            QStringLiteral("N")};
    QCommandLineOption virtualKeyboard{
        QStringLiteral("virtual-keyboard"),
        tr("Run an emulated keyboard with this device code inside the program."),
        QStringLiteral("CODE[:wireless]")};
    QCommandLineOption hidEmulator{QStringLiteral("hid-emulator"),
                                   tr("Use the virtual keyboard serving this socket."),
                                   QStringLiteral("SOCKET")};
    QCommandLineOption audioFile{QStringLiteral("audio-file"),
                                 tr("Play this WAV file instead of capturing the output."),
                                 QStringLiteral("WAV")};
    QCommandLineOption demo{
        QStringLiteral("demo"),
        tr("Play built-in demo music when no sound server can be reached and no "
           "--audio-file is given.")};
    QCommandLineOption soundServer{
        QStringLiteral("sound-server"),
        tr("Capture through this sound server: pulse, pipewire, or auto (default: "
           "PipeWire natively when its daemon answers, PulseAudio otherwise)."),
        QStringLiteral("SERVER")};
    QCommandLineOption version{QStringLiteral("version"), tr("Print the version.")};
    QCommandLineOption help{QStringLiteral("help"), tr("Print this help.")};
    // Having a value name makes the value mandatory for the parser, so the form without ids has to
    // be removed before parsing.
    QCommandLineOption allowKeyboard{
        QStringLiteral("allow-keyboard"),
        tr("Let the desktop user open this keyboard's lighting (asks for an "
           "administrator's authentication through pkexec), then end. Without an "
           "interface, that of the connected keyboard's lighting; without ids, the "
           "keyboard the running Korvelin last refused."),
        QStringLiteral("VID:PID[:INTERFACE]")};
    // Its optional "=PORT" is taken off before the parser sees it (see parseCommandLine).
    QCommandLineOption openRgbServer{
        QStringLiteral("openrgb-server"),
        tr("Serve the OpenRGB SDK protocol on 127.0.0.1, so that OpenRGB and its "
           "clients light the keyboard: port 6742 (or [OpenRGB] Port), or "
           "--openrgb-server=PORT.")};
    QCommandLineOption openPreview{
        QStringLiteral("open-preview"),
        tr("Open the running Korvelin's lighting preview page in the default browser.")};
    QCommandLineOption quit{
        QStringLiteral("quit"),
        tr("Ask the running Korvelin of this user to end, and wait (up to 10 s) until it has.")};

    Parser() {
        parser.setApplicationDescription(
            tr("Korvelin: music-rhythm lighting for Tovix keyboards."));
        // Makes "-port 6000" mean "--port 6000"; by default a single dash would start a run of
        // one-letter options, p, o, r and t.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({port, virtualKeyboard, hidEmulator, audioFile, version, help});
        parser.addOption(demo);
        parser.addOption(soundServer);
        parser.addOption(openPreview);
        parser.addOption(allowKeyboard);
        parser.addOption(quit);
        parser.addOption(openRgbServer);
        parser.addPositionalArgument(QStringLiteral("URL"), tr("A qelpc-tovix URL from the page."),
                                     QStringLiteral("[URL...]"));
    }
};
} // namespace

// Returns the arguments in their order, without Qt's options and their values: {"korvelin",
// "-style", "fusion", "--demo"} becomes {"korvelin", "--demo"}. An unknown option is kept, so that
// the parser can report it.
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
        // Entry 0 is the program name, which the parser expects to find and skips.
        if (i == 0 || !name.startsWith(QLatin1Char('-'))) {
            kept << argument;
            continue;
        }
        name.remove(0, name.startsWith(QLatin1String("--")) ? 2 : 1);
        // A "=" right after the dashes leaves no name to look up, so such an argument falls
        // through and is kept.
        if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq > 0) {
            if (withValue.contains(name.left(eq)) ||
                name.startsWith(QLatin1String("qmljsdebugger=")))
                continue; // -style=fusion
            kept << argument;
            continue;
        }
        // The value is the next argument here. If the option comes last, the extra step just ends
        // the loop.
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

// When error is set, the other fields may be only partly filled: "--help --port 0" gives both
// showHelp and an error, while an unknown option returns before showHelp is read. Callers have to
// look at error as well as at the flags.
CommandLineOptions parseCommandLine(const QStringList& allArguments) {
    Parser p;
    CommandLineOptions options;
    QStringList arguments;
    // QCommandLineParser has no optional values: "--openrgb-server=PORT" is read here.
    for (const QString& argument : withoutQtOptions(allArguments)) {
        // A positional argument gives an empty name, so a URL that contains the option's text is
        // not mistaken for it. Plain "--openrgb-server" lacks the "=" and goes on to the parser as
        // a flag.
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
        // The upper bound keeps the cast to quint16 from wrapping: 65536 would turn into 0. An
        // empty text, as in "--openrgb-server=", fails in toUInt.
        if (!ok || value == 0 || value > 65535) {
            options.error =
                QCoreApplication::translate("CommandLine", "Invalid OpenRGB server port: %1")
                    .arg(text);
            return options;
        }
        options.openRgbServer = true;
        options.openRgbPort = quint16(value);
    }
    // --allow-keyboard takes its ids as a value; alone (last, or before another option) it
    // names no keyboard, which the parser would take for a missing value.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool bare = argument == QLatin1String("--allow-keyboard") ||
                          argument == QLatin1String("-allow-keyboard");
        // The test for the last position must come first, as it guards the access to the next
        // argument.
        if (bare && (i + 1 == arguments.size() || arguments[i + 1].startsWith(QLatin1Char('-')))) {
            options.allowRefusedKeyboard = true;
            // Removal moves the next argument into place i; stepping back lets the loop's
            // increment land on it instead of skipping it.
            arguments.removeAt(i--);
        }
    }
    // parse() returns false on an error, where process() would print a message and exit.
    if (!p.parser.parse(arguments)) {
        options.error = p.parser.errorText();
        return options;
    }
    options.showHelp = p.parser.isSet(p.help);
    options.showVersion = p.parser.isSet(p.version);
    options.openPreview = p.parser.isSet(p.openPreview);
    // No option has a default value, so an empty string here means that the option was not given.
    options.allowKeyboard = p.parser.value(p.allowKeyboard);
    options.quit = p.parser.isSet(p.quit);
    if (options.allowRefusedKeyboard && !options.allowKeyboard.isEmpty()) {
        options.error = QStringLiteral("--allow-keyboard is given twice");
        return options;
    }
    // The "or" keeps a true set by the "=PORT" form, which the parser never saw.
    options.openRgbServer = options.openRgbServer || p.parser.isSet(p.openRgbServer);
    if (p.parser.isSet(p.port)) {
        bool ok = false;
        const uint value = p.parser.value(p.port).toUInt(&ok);
        if (!ok || value == 0 || value > 65535) {
            options.error = QCoreApplication::translate("CommandLine", "Invalid port: %1")
                                .arg(p.parser.value(p.port));
            return options;
        }
        options.port = static_cast<quint16>(value);
        // Tells a port that was asked for from the default, even if the numbers are equal.
        options.portGiven = true;
    }
    options.virtualKeyboard = p.parser.value(p.virtualKeyboard);
    options.hidEmulator = p.parser.value(p.hidEmulator);
    options.audioFile = p.parser.value(p.audioFile);
    options.demo = p.parser.isSet(p.demo);
    if (p.parser.isSet(p.soundServer) &&
        !parseSoundServer(p.parser.value(p.soundServer), &options.soundServer)) {
        options.error = QCoreApplication::translate(
                            "CommandLine", "Invalid sound server: %1 (pulse, pipewire or auto)")
                            .arg(p.parser.value(p.soundServer));
        return options;
    }
    // Every positional argument may be a URL; the first valid one is taken.
    const QStringList positional = p.parser.positionalArguments();
    // A negative index means no valid URL; url is then left as it was, without an error.
    if (const int index = firstValidUrlIndex(positional); index >= 0)
        options.url = positional[index];
    if (!options.virtualKeyboard.isEmpty() && !options.hidEmulator.isEmpty())
        options.error = QCoreApplication::translate(
            "CommandLine", "--virtual-keyboard and --hid-emulator exclude each other");
    return options;
}

QString commandLineHelp() {
    // The usage line names the program as the manual page does, however it was started.
    QString text = Parser().parser.helpText();
    // Repeats how helpText() chooses the name for its usage line: the first argument if an
    // application object exists, else this placeholder.
    const QString program = QCoreApplication::instance() ? QCoreApplication::arguments().value(0)
                                                         : QStringLiteral("<executable_name>");
    // Only the first match is replaced, the one in the usage line at the top. An empty name would
    // match at 0 and put "korvelin" in front of the whole text.
    if (const qsizetype at = text.indexOf(program); at >= 0 && !program.isEmpty())
        text.replace(at, program.size(), QStringLiteral("korvelin"));
    return text;
}

} // namespace korvelin
