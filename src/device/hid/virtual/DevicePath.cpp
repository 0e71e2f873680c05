/*
 * Extracts ids and numbers from Windows-style device names by splitting at "#", "&" and "_" and
 * reading hexadecimal digits. The functions are independent of each other and keep no state. Each
 * parser reports a missing value through its return value: 0, -1 or false, depending on the
 * function.
 */
#include "device/hid/virtual/DevicePath.h"

#include <QStringList>

namespace korvelin {

namespace {

constexpr int kMaxPathLength = 512;

bool isHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// Reads up to four hex digits after `marker` in `part`; -1 when the marker is absent,
// -2 when no digit follows it.
int hexAfter(const QString& part, QLatin1String marker) {
    // The search is case-sensitive, so "VID_" isn't found when the marker is "vid_".
    const int at = part.indexOf(marker);
    if (at < 0)
        return -1;
    int value = 0;
    int digits = 0;
    // Stopping at four digits keeps the value within 16 bits: "vid_1209&pid_0007" gives 0x1209 for
    // "vid_".
    for (int i = at + marker.size(); i < part.size() && digits < 4 && isHexDigit(part[i]); ++i) {
        value = value * 16 + QString(part[i]).toInt(nullptr, 16);
        ++digits;
    }
    return digits == 0 ? -2 : value;
}

// The second "_" piece as hexadecimal (0 when not a number); false when there is none.
bool hexPiece(const QString& part, quint16* value) {
    const QStringList pieces = part.split(QLatin1Char('_'));
    if (pieces.size() < 2)
        return false;
    bool ok = false;
    const uint number = pieces.at(1).toUInt(&ok, 16);
    *value = ok && number <= 0xFFFF ? static_cast<quint16>(number) : 0;
    return true;
}

} // namespace

quint32 instanceNumberFromPath(const QString& path) {
    if (path.size() >= kMaxPathLength)
        return 0;
    const QStringList parts = path.split(QLatin1Char('#')).mid(0, 32);
    if (parts.size() <= 2)
        return 0;
    const QStringList fields = parts[2].split(QLatin1Char('&')).mid(0, 16);
    if (fields.size() <= 1)
        return 0;
    // For a third part of "7&2f1c3d4&0&0001" this is "2f1c3d4", which gives 0x2F1C3D4.
    const QString& field = fields[1];
    if (field.isEmpty() || field.contains(QLatin1Char('#')))
        return 0;
    // Checked digit by digit because toUInt() alone would also accept surrounding spaces or a "0x"
    // prefix.
    for (QChar c : field) {
        if (!isHexDigit(c))
            return 0;
    }
    bool ok = false;
    const uint value = field.toUInt(&ok, 16);
    // More than eight significant digits overflow 32 bits, which clears ok and gives 0.
    return ok ? value : 0;
}

bool idsFromPath(const QString& path, quint16* vendorId, quint16* productId) {
    if (path.size() >= kMaxPathLength)
        return false;
    const QStringList parts = path.split(QLatin1Char('#'));
    int vid = 0;
    int pid = 0;
    // The two ids may come from different parts. Zero means not found yet, so an id of 0000 lets
    // the search go on.
    for (int i = 1; i < parts.size() && (vid == 0 || pid == 0); ++i) {
        const int v = hexAfter(parts[i], QLatin1String("vid_"));
        // A marker without digits skips the rest of this part, so in "vid_&pid_0007" the product
        // id isn't read either.
        if (v == -2)
            continue;
        if (v >= 0)
            vid = v;
        const int p = hexAfter(parts[i], QLatin1String("pid_"));
        if (p == -2)
            continue;
        if (p >= 0)
            pid = p;
    }
    if (vid == 0 || pid == 0)
        return false;
    if (vendorId)
        *vendorId = static_cast<quint16>(vid);
    if (productId)
        *productId = static_cast<quint16>(pid);
    return true;
}

int interfaceNumberFromPath(const QString& path) {
    const int at = path.indexOf(QLatin1String("&mi_"), 0, Qt::CaseInsensitive);
    if (at < 0)
        return -1;
    int value = 0;
    int digits = 0;
    // The 4 is the length of "&mi_". Two hex digits at most: "&mi_01&col02" gives 1.
    for (int i = at + 4; i < path.size() && digits < 2 && isHexDigit(path[i]); ++i) {
        value = value * 16 + QString(path[i]).toInt(nullptr, 16);
        ++digits;
    }
    return digits == 0 ? -1 : value;
}

bool idsFromInterfaceName(const QString& name, quint16* vid, quint16* pid) {
    const QStringList parts = name.split(QLatin1Char('&'));
    if (parts.size() < 2)
        return false;
    // With "\\?\HID#VID_1209&PID_0007&MI_01", the first part splits at "_" into "\\?\HID#VID" and
    // "1209", so the prefix doesn't matter. vid may already be written when the second part fails.
    return hexPiece(parts.at(0), vid) && hexPiece(parts.at(1), pid);
}

bool isWatchedInterfaceClass(const QString& classGuid) {
    return classGuid.compare(QLatin1String("{884B96C3-56EF-11D1-BC8C-00A0C91405DD}"),
                             Qt::CaseInsensitive) == 0 ||
           classGuid.compare(QLatin1String("{378DE44C-56EF-11D1-BC8C-00A0C91405DD}"),
                             Qt::CaseInsensitive) == 0;
}

} // namespace korvelin
