/*
 * Judges which HID collections can be a keyboard's lighting interface and tells the user when such
 * a node may not be opened. A backend that is refused access hands over what it knows of the
 * keyboard; that becomes one message with a ready command argument, sent to the log, standard
 * error and an optional callback. The callback and the set of paths already reported share one
 * mutex, since setting and reporting may happen on different threads.
 */
#include "device/hid/HidTransport.h"

#include "core/Log.h"
#include "device/ReportPackets.h"

#include <QCoreApplication>
#include <cstdio>

namespace korvelin {

namespace {
QString hex4(quint16 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}
} // namespace

// Vendor 0x1209, product 0x0007 and interface 1 give "1209:0007:01". Both ids must be zero to
// count as unknown; an interface that does not fit two hex digits is left out, not cut.
QString allowKeyboardArgument(const HidDeniedKeyboard& keyboard) {
    if (keyboard.vendorId == 0 && keyboard.productId == 0)
        return {};
    QString argument = hex4(keyboard.vendorId) + QLatin1Char(':') + hex4(keyboard.productId);
    if (keyboard.interfaceNumber >= 0 && keyboard.interfaceNumber <= 0xff)
        argument += QStringLiteral(":%1").arg(keyboard.interfaceNumber, 2, 16, QLatin1Char('0'));
    return argument;
}

QString hidPermissionMessage(const HidDeniedKeyboard& keyboard, bool shown) {
    // The literals passed in are wrapped in QT_TRANSLATE_NOOP with the same "HidTransport"
    // context, because the lookup at run time finds only texts extracted under that context.
    const auto text = [shown](const char* source) {
        return shown ? QCoreApplication::translate("HidTransport", source)
                     : QString::fromUtf8(source);
    };
    const QString argument = allowKeyboardArgument(keyboard);
    if (argument.isEmpty())
        return text(QT_TRANSLATE_NOOP("HidTransport",
                                      "No permission to open the keyboard at %1: plug it in "
                                      "again, or see the README (Install) for its udev rule"))
            .arg(keyboard.path);
    // The product string comes from the device: printable and short in a one-line text.
    QString product = keyboard.product.left(64);
    for (QChar& c : product)
        if (!c.isPrint())
            c = QLatin1Char('?');
    QString named = product.isEmpty() ? QString() : QLatin1Char('"') + product + "\" ";
    named +=
        QLatin1Char('(') + hex4(keyboard.vendorId) + QLatin1Char(':') + hex4(keyboard.productId);
    if (keyboard.interfaceNumber >= 0)
        named +=
            text(QT_TRANSLATE_NOOP("HidTransport", ", interface %1")).arg(keyboard.interfaceNumber);
    named += QLatin1Char(')');
    // The three values go into one arg call, which fills the places in a single pass, so a "%2"
    // inside a device's product name stays plain text.
    return text(QT_TRANSLATE_NOOP("HidTransport",
                                  "No permission to open the keyboard %1 at %2: choose \"Allow "
                                  "keyboard access\" in Korvelin's tray menu, or run: korvelin "
                                  "--allow-keyboard %3"))
        .arg(named, keyboard.path, argument);
}

// Looser than isLightingCollection: it needs no usage page or feature length, so it also works on
// lengths taken as the maximum over a whole node.
bool mayCarryLighting(const HidReportLengths& lengths) {
    return (lengths.input >= quint32(kLongReportSize) &&
            lengths.output >= quint32(kLongReportSize)) ||
           (lengths.input == quint32(kWirelessReportSize) &&
            lengths.output == quint32(kWirelessReportSize));
}

bool isVendorUsagePage(quint16 usagePage) {
    return usagePage >= 0xFF00;
}

bool isLightingCollection(quint16 usagePage, const HidReportLengths& lengths) {
    if (!isVendorUsagePage(usagePage))
        return false;
    // Cable lengths must match exactly, so 64/64 without the 520-byte feature report fails, while
    // the receiver's 20/20 passes with any feature length.
    const bool cable = lengths.input == quint32(kLongReportSize) &&
                       lengths.output == quint32(kLongReportSize) &&
                       lengths.feature == quint32(kFrameSize);
    const bool receiver = lengths.input == quint32(kWirelessReportSize) &&
                          lengths.output == quint32(kWirelessReportSize);
    return cable || receiver;
}

void HidTransport::setPermissionNotice(PermissionNotice notice) {
    std::lock_guard<std::mutex> lock(m_permissionMutex);
    m_permissionNotice = std::move(notice);
}

void HidTransport::reportPermissionDenied(const HidDeniedKeyboard& keyboard) {
    PermissionNotice notice;
    {
        std::lock_guard<std::mutex> lock(m_permissionMutex);
        // Searches repeat; one line per node is enough.
        if (m_permissionReported.contains(keyboard.path))
            return;
        // Paths are never taken out again, so a notice set later does not hear of nodes already
        // reported.
        m_permissionReported.insert(keyboard.path);
        // Copied under the lock and called after it is released, so a notice may itself call
        // setPermissionNotice without deadlock.
        notice = m_permissionNotice;
    }
    // The log keeps the source text; the terminal and the tray speak the owner's language.
    writeLog(hidPermissionMessage(keyboard));
    const QString message = hidPermissionMessage(keyboard, true);
    // Someone who started Korvelin from a terminal sees it there too.
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(message));
    std::fflush(stderr);
    if (notice)
        notice(keyboard, message);
}

} // namespace korvelin
