#include "device/HotplugSource.h"

#include "device/hid/UdevHotplugSource.h"
#include "device/hid/VirtualHotplugSource.h"

#include <QStringList>

namespace korvelin {

namespace {
quint16 hexPiece(const QString& part) {
    const QStringList pieces = part.split(QLatin1Char('_'));
    if (pieces.size() < 2)
        return 0;
    bool ok = false;
    const uint value = pieces.at(1).toUInt(&ok, 16);
    return ok ? static_cast<quint16>(value) : 0;
}
} // namespace

bool idsFromInterfaceName(const QString& name, quint16* vid, quint16* pid) {
    const QStringList parts = name.split(QLatin1Char('&'));
    if (parts.size() < 2)
        return false;
    *vid = hexPiece(parts.at(0));
    *pid = hexPiece(parts.at(1));
    return true;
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
