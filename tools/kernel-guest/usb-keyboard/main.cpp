// korvelin-usbkbd: one Tovix keyboard as a USB device of the kernel guest, to play by hand.
//
//     korvelin-usbkbd [--receiver] [--code HEX12] [--port N]
//
// Plugs a cable keyboard (or a wireless receiver) into the first free dummy_hcd controller,
// prints its hidraw nodes, then one line per lighting report it receives, its bytes in hex,
// until SIGINT or SIGTERM; then unplugs it. Needs root and what run.sh loads in the guest.
#include "UsbGadgetKeyboard.h"

#include <QStringList>
#include <csignal>
#include <cstdio>
#include <ctime>

using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::ReportKind;
using korvelin::vkbd::UsbGadgetKeyboard;

namespace {

const char* kindName(ReportKind kind) {
    switch (kind) {
    case ReportKind::CableFrame:
        return "frame";
    case ReportKind::SingleColour:
        return "single-colour";
    case ReportKind::ColourGroups:
        return "colour-groups";
    case ReportKind::WirelessBlank:
        return "blank";
    }
    return "?";
}

int usage() {
    std::fprintf(stderr, "usage: korvelin-usbkbd [--receiver] [--code HEX12] [--port N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool receiver = false;
    QString code;
    int port = 1;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--receiver")) {
            receiver = true;
        } else if (arg == QLatin1String("--code") && i + 1 < argc) {
            code = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == QLatin1String("--port") && i + 1 < argc) {
            bool ok = false;
            port = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || port < 1)
                return usage();
        } else {
            return usage();
        }
    }
    if (code.isEmpty())
        code = receiver ? QStringLiteral("0300000000bd") : QStringLiteral("0a0000000038");

    QString why;
    if (!UsbGadgetKeyboard::available(&why)) {
        std::fprintf(stderr, "korvelin-usbkbd: %s\n", qPrintable(why));
        return 1;
    }
    // The signals are taken by sigtimedwait below, not by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    UsbGadgetKeyboard keyboard(receiver ? KeyboardSpec::wireless(code) : KeyboardSpec::cable(code),
                               port);
    if (!keyboard.plug(&why)) {
        std::fprintf(stderr, "korvelin-usbkbd: %s\n", qPrintable(why));
        return 1;
    }
    if (keyboard.waitUntilPresent(10000)) {
        for (int interfaceNumber : keyboard.interfaceNumbers())
            std::printf("interface %d: %s\n", interfaceNumber,
                        qPrintable(keyboard.hidrawNode(interfaceNumber)));
    } else {
        std::printf("no hidraw nodes yet on %s\n", qPrintable(keyboard.controller()));
    }
    std::fflush(stdout);

    const timespec tick{0, 100 * 1000 * 1000};
    while (sigtimedwait(&stop, nullptr, &tick) < 0) {
        for (const auto& report : keyboard.takeReports()) {
            QByteArray bytes;
            for (const QByteArray& raw : report.raw)
                bytes += (bytes.isEmpty() ? "" : " ") + raw.toHex();
            std::printf("%s %s\n", kindName(report.kind), bytes.constData());
        }
        std::fflush(stdout);
    }
    keyboard.unplug();
    return 0;
}
