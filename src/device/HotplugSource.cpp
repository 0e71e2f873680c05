#include "device/HotplugSource.h"

#include "device/hid/UdevHotplugSource.h"
#include "device/hid/virtual/VirtualHotplugSource.h"

namespace korvelin {

std::unique_ptr<HotplugSource> createHotplugSource(const QString& emulatorSocket) {
    if (!emulatorSocket.isEmpty())
        return std::make_unique<VirtualHotplugSource>(emulatorSocket);
    return std::make_unique<UdevHotplugSource>();
}

} // namespace korvelin
