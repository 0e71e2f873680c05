#include "device/HotplugSource.h"

#include "device/hid/UdevHotplugSource.h"
#include "device/hid/VirtualHotplugSource.h"

#include <QStringList>

namespace korvelin {

namespace {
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

bool idsFromInterfaceName(const QString& name, quint16* vid, quint16* pid) {
    const QStringList parts = name.split(QLatin1Char('&'));
    if (parts.size() < 2)
        return false;
    return hexPiece(parts.at(0), vid) && hexPiece(parts.at(1), pid);
}

bool isWatchedInterfaceClass(const QString& classGuid) {
    return classGuid.compare(QLatin1String("{884B96C3-56EF-11D1-BC8C-00A0C91405DD}"),
                             Qt::CaseInsensitive) == 0 ||
           classGuid.compare(QLatin1String("{378DE44C-56EF-11D1-BC8C-00A0C91405DD}"),
                             Qt::CaseInsensitive) == 0;
}

std::unique_ptr<HotplugSource> createHotplugSource(const QString& emulatorSocket) {
    if (!emulatorSocket.isEmpty())
        return std::make_unique<VirtualHotplugSource>(emulatorSocket);
    return std::make_unique<UdevHotplugSource>();
}

} // namespace korvelin
