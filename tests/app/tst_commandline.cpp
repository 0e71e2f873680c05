/*
 * Runs the command line parser and the helpers behind --allow-keyboard on tables of arguments and
 * compares the parsed options or the exact error text. A function ending in _data fills the table
 * for the test of the same name, which Qt Test then runs once for each row. Columns are looked up
 * by name, but a row streams its values in the order of the addColumn calls, so a new column has
 * to be added to the rows at the same place. The rows leave out the program name; the tests put it
 * in front, as in a real argument list. The last test has no table and uses a temporary folder, so
 * no keyboard needs to be connected.
 */
#include "app/CommandLine.h"
#include "app/KeyboardAccess.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace korvelin;

class TestCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("virtualKeyboard");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("version");
        QTest::addColumn<bool>("help");
        QTest::addColumn<QString>("error");
        // 5170 is the port when --port is absent. The rows for other options repeat it to show
        // that they leave the port alone.
        QTest::newRow("defaults") << QStringList{} << 5170 << ""
                                  << "" << false << false << "";
        QTest::newRow("port") << QStringList{"--port", "6001"} << 6001 << ""
                              << "" << false << false << "";
        // A value may follow as the next word or after "=". The two rows use different ports,
        // neither of them the default, so a value that was ignored shows up.
        QTest::newRow("port=") << QStringList{"--port=6002"} << 6002 << ""
                               << "" << false << false << "";
        QTest::newRow("virtual keyboard")
            << QStringList{"--virtual-keyboard", "0300000000a4:wireless"} << 5170
            << "0300000000a4:wireless"
            << "" << false << false << "";
        QTest::newRow("url") << QStringList{"qelpc-tovix://open"} << 5170 << ""
                             << "qelpc-tovix://open" << false << false << "";
        QTest::newRow("version") << QStringList{"--version"} << 5170 << ""
                                 << "" << true << false << "";
        QTest::newRow("help") << QStringList{"--help"} << 5170 << ""
                              << "" << false << true << "";
        // In the rows that expect an error only the text counts: parse() returns before it
        // compares the other columns. The message names the option without its dashes.
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 5170 << ""
                                        << "" << false << false << "Unknown option 'bogus'.";
        QTest::newRow("port zero") << QStringList{"--port", "0"} << 5170 << ""
                                   << "" << false << false << "Invalid port: 0";
        // Cut to 16 bits, 70000 would become 4464, a port that looks valid, so the range has to be
        // checked on the full number.
        QTest::newRow("port too big") << QStringList{"--port", "70000"} << 5170 << ""
                                      << "" << false << false << "Invalid port: 70000";
        QTest::newRow("port text") << QStringList{"--port", "x"} << 5170 << ""
                                   << "" << false << false << "Invalid port: x";
        QTest::newRow("port missing value")
            << QStringList{"--port"} << 5170 << ""
            << "" << false << false << "Missing value after '--port'.";
        // "://bad" has no scheme before "://" and is passed over without an error. Of the
        // remaining two the first is kept, and the second does not replace it.
        QTest::newRow("two urls: the first valid")
            << QStringList{"://bad", "a://first", "b://second"} << 5170 << ""
            << "a://first" << false << false << "";
        // Qt's own options must not count as unknown, and the parser has to know which of them
        // take the next word: -platform and -qwindowtitle do, --style=x carries its value and
        // -reverse has none. If -reverse took a word, --port would be lost and the port would stay
        // 5170.
        QTest::newRow("qt options pass through")
            << QStringList{"-platform", "offscreen",     "--style=x", "-reverse", "--port",
                           "6003",      "-qwindowtitle", "T",         "q://u"}
            << 6003 << ""
            << "q://u" << false << false << "";
        QTest::newRow("both keyboards")
            << QStringList{"--virtual-keyboard", "1", "--hid-emulator", "s"} << 5170 << "1"
            << "" << false << false << "--virtual-keyboard and --hid-emulator exclude each other";
    }
    void parse() {
        QFETCH(QStringList, args);
        const CommandLineOptions o = parseCommandLine(QStringList{"korvelin"} + args);
        // Compared for every row, so a row with an empty error text also proves that its arguments
        // are accepted.
        QTEST(o.error, "error");
        QFETCH(QString, error);
        if (!error.isEmpty())
            return;
        // QTEST reads the column as the type of its first argument, and the column was declared as
        // int, hence the cast.
        QTEST(int(o.port), "port");
        QTEST(o.virtualKeyboard, "virtualKeyboard");
        QTEST(o.url, "url");
        QTEST(o.showVersion, "version");
        QTEST(o.showHelp, "help");
    }

    // Which sound server captures: auto unless told, and nothing but the three names.
    void soundServer_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("server");
        QTest::addColumn<QString>("error");
        using korvelin::SoundServer;
        QTest::newRow("default") << QStringList{} << int(SoundServer::Auto) << "";
        QTest::newRow("auto") << QStringList{"--sound-server", "auto"} << int(SoundServer::Auto)
                              << "";
        QTest::newRow("pulse") << QStringList{"--sound-server=pulse"} << int(SoundServer::Pulse)
                               << "";
        QTest::newRow("pipewire") << QStringList{"--sound-server", "pipewire"}
                                  << int(SoundServer::PipeWire) << "";
        // The rows with an error still name a server, because soundServer() goes on comparing
        // after an error: a refused name must leave Auto in place.
        QTest::newRow("other name")
            << QStringList{"--sound-server", "jack"} << int(SoundServer::Auto)
            << "Invalid sound server: jack (pulse, pipewire or auto)";
        // The names are matched exactly, and the message repeats the word as it was typed.
        QTest::newRow("case matters")
            << QStringList{"--sound-server", "PipeWire"} << int(SoundServer::Auto)
            << "Invalid sound server: PipeWire (pulse, pipewire or auto)";
        QTest::newRow("missing value") << QStringList{"--sound-server"} << int(SoundServer::Auto)
                                       << "Missing value after '--sound-server'.";
    }
    void soundServer() {
        QFETCH(QStringList, args);
        const CommandLineOptions o = parseCommandLine(QStringList{"korvelin"} + args);
        QTEST(o.error, "error");
        QTEST(int(o.soundServer), "server");
    }

    // The SDK server: off unless asked for; "=PORT" chooses its port, 0 leaves it to data.ini.
    void openRgbServer_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("error");
        QTest::newRow("default") << QStringList{} << false << 0 << "";
        QTest::newRow("on") << QStringList{"--openrgb-server"} << true << 0 << "";
        QTest::newRow("port") << QStringList{"--openrgb-server=6800"} << true << 6800 << "";
        // One dash works like two. The --port that follows is an option of its own and must not
        // change the 6801 chosen here.
        QTest::newRow("single dash")
            << QStringList{"-openrgb-server=6801", "--port", "6002"} << true << 6801 << "";
        // In the result 0 stands for "no port given", so a 0 that was typed is refused and not
        // taken for that. The refused option also leaves the server off.
        QTest::newRow("port zero")
            << QStringList{"--openrgb-server=0"} << false << 0 << "Invalid OpenRGB server port: 0";
        // One above the highest port. Cut to 16 bits it would be 0 and pass for an option without
        // a port.
        QTest::newRow("port too big") << QStringList{"--openrgb-server=65536"} << false << 0
                                      << "Invalid OpenRGB server port: 65536";
        QTest::newRow("port text")
            << QStringList{"--openrgb-server=x"} << false << 0 << "Invalid OpenRGB server port: x";
        // The port counts only after "=". Here 6800 is a separate word: the server is on, its port
        // stays 0 and the stray word is no error.
        QTest::newRow("port as next word")
            << QStringList{"--openrgb-server", "6800"} << true << 0 << "";
    }
    void openRgbServer() {
        QFETCH(QStringList, args);
        const CommandLineOptions o = parseCommandLine(QStringList{"korvelin"} + args);
        QTEST(o.error, "error");
        QTEST(o.openRgbServer, "on");
        QTEST(int(o.openRgbPort), "port");
        // A row that parses without an error also checks that the help text mentions the option.
        if (o.error.isEmpty())
            QVERIFY(commandLineHelp().contains("--openrgb-server"));
    }

    // What --allow-keyboard takes: the ids and the interface in hex, handed to the helper
    // in the form it accepts.
    void allowKeyboard_data() {
        QTest::addColumn<QString>("argument");
        // One column serves both outcomes, since allowKeyboard() compares either the joined parts
        // or the error text with it.
        QTest::addColumn<QString>("request"); // vid pid interface, or the error
        const QString usage = QStringLiteral("--allow-keyboard takes VID:PID[:INTERFACE] in "
                                             "hexadecimal, for example 1a2c:9d3e:01");
        QTest::newRow("all three") << "1a2c:9d3e:01"
                                   << "1a2c 9d3e 01";
        // The result is in lower case and a one-digit interface is padded, so "1" becomes "01".
        QTest::newRow("upper case, one-digit interface") << "1A2C:9D3E:1"
                                                         << "1a2c 9d3e 01";
        // The space at the end is meant: the parts are joined with spaces and the interface is
        // empty.
        QTest::newRow("no interface") << "1a2c:9d3e"
                                      << "1a2c 9d3e ";
        // Unlike the interface, an id is not padded: it needs all four digits.
        QTest::newRow("three digits") << "a2c:9d3e" << usage;
        QTest::newRow("three-digit interface") << "1a2c:9d3e:001" << usage;
        QTest::newRow("a path") << "1a2c:../x" << usage;
        QTest::newRow("spaces") << "1a2c 9d3e" << usage;
    }
    void allowKeyboard() {
        QFETCH(QString, argument);
        QFETCH(QString, request);
        const auto o = korvelin::parseCommandLine({"korvelin", "--allow-keyboard", argument});
        // parseCommandLine keeps the text as it was given, even one that is refused later;
        // parseAllowKeyboard is what judges it.
        QCOMPARE(o.allowKeyboard, argument);
        QString error;
        const auto parsed = korvelin::parseAllowKeyboard(argument, &error);
        QCOMPARE(
            parsed ? parsed->vendorId + ' ' + parsed->productId + ' ' + parsed->interface : error,
            request);
    }

    // The options that ask the running Korvelin: --quit, and --allow-keyboard without ids.
    void askingTheRunningKorvelin_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("ids");
        QTest::addColumn<QString>("error");
        QTest::newRow("--quit") << QStringList{"--quit"} << true << false << ""
                                << "";
        QTest::newRow("--allow-keyboard alone")
            << QStringList{"--allow-keyboard"} << false << true << ""
            << "";
        QTest::newRow("single dash") << QStringList{"-allow-keyboard"} << false << true << ""
                                     << "";
        // The next word starts with a dash, so it is read as an option and not as the ids.
        QTest::newRow("before another option")
            << QStringList{"--allow-keyboard", "--port", "6001"} << false << true << ""
            << "";
        QTest::newRow("with ids") << QStringList{"--allow-keyboard", "1a2c:9d3e"} << false << false
                                  << "1a2c:9d3e"
                                  << "";
        QTest::newRow("with ids after =")
            << QStringList{"--allow-keyboard=1a2c:9d3e"} << false << false << "1a2c:9d3e"
            << "";
        // Giving the option once without ids and once with them is an error as well. The test
        // stops after the error text, so the other values of this row are not compared.
        QTest::newRow("twice") << QStringList{"--allow-keyboard", "--allow-keyboard", "1a2c:9d3e"}
                               << false << true << "1a2c:9d3e"
                               << "--allow-keyboard is given twice";
    }
    void askingTheRunningKorvelin() {
        QFETCH(QStringList, args);
        const auto o = korvelin::parseCommandLine(QStringList{"korvelin"} + args);
        QTEST(o.error, "error");
        if (!o.error.isEmpty())
            return;
        QTEST(o.quit, "quit");
        QTEST(o.allowRefusedKeyboard, "refused");
        QTEST(o.allowKeyboard, "ids");
    }

    // Without an interface and without the keyboard, nothing goes to the helper: a line for
    // every interface would open the typing one too.
    void allowKeyboardWithoutInterface() {
        QTemporaryDir sys;
        // The folder for hidraw devices exists but is empty, so the search for the keyboard runs
        // and finds none.
        QVERIFY(QDir().mkpath(sys.filePath("class/hidraw")));
        korvelin::AllowKeyboardRequest request{"1a2c", "9d3e", {}};
        // The message ends with the complete command, ids included, ready to be run once the
        // keyboard is there.
        QCOMPARE(korvelin::completeAllowKeyboard(&request, sys.path()),
                 QStringLiteral("No keyboard 1a2c:9d3e is connected and no interface was given: "
                                "a line for every interface would open its typing interface "
                                "too, so none is written. Once the keyboard is plugged in, run: "
                                "korvelin --allow-keyboard 1a2c:9d3e"));
        // A refusal leaves the request as it was, with no interface filled in.
        QCOMPARE(request.interface, QString());
        // The same empty folder is no obstacle once the interface is given: the empty text
        // returned means success, and "01" is kept.
        request.interface = "01";
        QCOMPARE(korvelin::completeAllowKeyboard(&request, sys.path()), QString());
        QCOMPARE(request.interface, QStringLiteral("01"));
    }
};

// Makes a QCoreApplication only, so the test runs without a display. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
