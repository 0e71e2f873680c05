// korvelin-vkbd: serves virtual Tovix keyboards on a Unix socket.
//
//   korvelin-vkbd --socket PATH [--keyboard CODE[:wireless][:VID:PID]]...
//
// Prints "listening PATH" once the socket accepts connections, then one line per lighting
// report it receives. Commands on standard input: "plug N", "unplug N", "counters N",
// "delay N MS" (keyboard N answers its queries MS ms late), "quit". Ends on "quit", end of input,
// SIGINT or SIGTERM.

#include "device/hid/virtual/VirtualKeyboard.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace korvelin::vkbd;

namespace {

// File scope because a signal handler gets no argument to carry it: onSignal() writes to end 1 and
// the event loop watches end 0. Both stay -1 until pipe() succeeds.
int g_signalPipe[2] = {-1, -1};

// Does no more than write(), which is async-signal-safe; quitting the event loop or using stdio
// from a handler is not. The byte's value does not matter, since its arrival alone wakes the
// notifier that quits.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// These words are part of the printed line format. They differ from korvelin-usbkbd's for two
// kinds ("single" and "groups" here), so a script reading both tools has to know each set.
const char* kindName(ReportKind kind) {
    switch (kind) {
    case ReportKind::CableFrame:
        return "frame";
    case ReportKind::SingleColour:
        return "single";
    case ReportKind::ColourGroups:
        return "groups";
    case ReportKind::WirelessBlank:
        return "blank";
    }
    return "?";
}

// CODE[:wireless][:VID:PID]
bool parseKeyboard(const QString& text, KeyboardSpec* spec) {
    // Consumes the parts from the left: "0a0000000038:wireless:12:34" loses its code, then
    // "wireless", and leaves exactly the two ids. With no ids left, the spec keeps those its
    // factory gave it.
    QStringList parts = text.split(QLatin1Char(':'));
    const QString code = parts.takeFirst();
    if (code.size() != 12 || QByteArray::fromHex(code.toLatin1()).size() != 6)
        return false;
    bool wireless = false;
    if (!parts.isEmpty() && parts.first() == QLatin1String("wireless")) {
        wireless = true;
        parts.removeFirst();
    }
    *spec = wireless ? KeyboardSpec::wireless(code) : KeyboardSpec::cable(code);
    if (parts.isEmpty())
        return true;
    // An id alone is refused, as is anything else left over. *spec has been written by now, so a
    // caller must not use it after false.
    if (parts.size() != 2)
        return false;
    bool okVid = false;
    bool okPid = false;
    const uint vid = parts[0].toUInt(&okVid, 16);
    const uint pid = parts[1].toUInt(&okPid, 16);
    // The range is checked while the ids are still wide: narrowed first, 10001 (hex) would pass as
    // 1.
    if (!okVid || !okPid || vid == 0 || pid == 0 || vid > 0xFFFF || pid > 0xFFFF)
        return false;
    spec->vendorId = quint16(vid);
    spec->productId = quint16(pid);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Virtual Tovix keyboards for Korvelin."));
    parser.addHelpOption();
    const QCommandLineOption socketOption(
        QStringLiteral("socket"), QStringLiteral("Unix socket to serve."), QStringLiteral("PATH"));
    const QCommandLineOption keyboardOption(
        QStringLiteral("keyboard"),
        QStringLiteral("A keyboard to host (repeatable; default 0300000000a4)."),
        QStringLiteral("CODE[:wireless][:VID:PID]"));
    parser.addOptions({socketOption, keyboardOption});
    // Handles --help and unknown options itself by ending the process, so the code below sees only
    // options that parsed.
    parser.process(app);
    if (!parser.isSet(socketOption)) {
        std::fprintf(stderr, "korvelin-vkbd: --socket PATH is required\n");
        return 2;
    }

    // Every keyboard is parsed before the server starts, so a bad one exits with 2 and no socket
    // is opened.
    QList<KeyboardSpec> specs;
    QStringList keyboards = parser.values(keyboardOption);
    if (keyboards.isEmpty())
        keyboards << QStringLiteral("0300000000a4");
    for (const QString& text : keyboards) {
        KeyboardSpec spec;
        if (!parseKeyboard(text, &spec)) {
            std::fprintf(stderr, "korvelin-vkbd: bad keyboard '%s'\n", qPrintable(text));
            return 2;
        }
        specs.append(spec);
    }

    VirtualKeyboardServer server;
    server.setReportLimit(256);
    server.setReportListener([](const ReceivedReport& r) {
        // Counts the LEDs that differ from a default Rgb: three LEDs with one at the default print
        // lit=2.
        int lit = 0;
        for (const Rgb& c : r.leds)
            lit += (c == Rgb{}) ? 0 : 1;
        std::printf("report keyboard=%d kind=%s lit=%d\n", r.keyboard, kindName(r.kind), lit);
        std::fflush(stdout);
    });
    QString error;
    if (!server.start(parser.value(socketOption), &error)) {
        std::fprintf(stderr, "korvelin-vkbd: cannot listen on %s: %s\n",
                     qPrintable(parser.value(socketOption)), qPrintable(error));
        return 1;
    }
    for (const KeyboardSpec& spec : specs)
        server.addKeyboard(spec);

    // The handlers go in only once the pipe exists, so onSignal() never writes to -1. If pipe()
    // fails, both signals keep the disposition they had.
    if (::pipe(g_signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto* signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(signalNotifier, &QSocketNotifier::activated, &app,
                         [] { QCoreApplication::quit(); });
    }

    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    // Capturing the server by reference holds because commands run only inside app.exec(), while
    // main's locals are alive.
    QObject::connect(input, &QSocketNotifier::activated, &app, [&server, input] {
        char line[256];
        if (!std::fgets(line, sizeof line, stdin)) {
            // A descriptor at end of input stays readable, so the notifier would keep firing until
            // the loop ended.
            input->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        // simplified() drops the newline and collapses runs of spaces. A blank line still splits
        // into one empty word, so words[0] exists.
        const QStringList words = QString::fromLocal8Bit(line).simplified().split(QLatin1Char(' '));
        // A missing or non-numeric N becomes 0, so a bare "plug" acts on keyboard 0.
        const int n = words.size() > 1 ? words[1].toInt() : 0;
        if (words[0] == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else if (words[0] == QLatin1String("plug")) {
            std::printf("%s\n", server.plug(n) ? "ok" : "no such keyboard");
        } else if (words[0] == QLatin1String("unplug")) {
            std::printf("%s\n", server.unplug(n) ? "ok" : "no such keyboard");
        } else if (words[0] == QLatin1String("delay") && words.size() == 3 &&
                   n < server.keyboardCount()) {
            // With two keyboards, "delay 2 50" does not get here, because 2 is not below the
            // count; it ends as "unknown command", as does a delay without its MS.
            server.setAnswerDelay(n, words[2].toInt());
            std::printf("ok\n");
        } else if (words[0] == QLatin1String("counters")) {
            const KeyboardCounters c = server.counters(n);
            std::printf("counters keyboard=%d malformed=%d codeQueries=%d audioModeQueries=%d "
                        "reports=%d opened=%d closed=%d\n",
                        n, c.malformed, c.codeQueries, c.audioModeQueries, c.reports, c.opened,
                        c.closed);
        } else if (!words[0].isEmpty()) {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    });

    // Printed last, after the keyboards are added and the handlers set, and flushed because stdout
    // to a pipe is block-buffered: a script may wait for this line before it connects.
    std::printf("listening %s\n", qPrintable(server.socketPath()));
    std::fflush(stdout);
    const int code = app.exec();
    // "quit", end of input and the signals all leave through quit(), so each of them reaches this
    // stop and exits with 0.
    server.stop();
    return code;
}
