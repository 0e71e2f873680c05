/*
 * Lets a non-empty emulator socket win even in a udev build, so a run follows either the virtual
 * keyboard or real nodes, not both.
 */
#include "device/HotplugSourceFactory.h"

#if KORVELIN_WITH_UDEV
#include "device/hid/UdevHotplugSource.h"
#endif
#include "device/hid/virtual/VirtualHotplugSource.h"

namespace korvelin {

std::unique_ptr<HotplugSource> createHotplugSource(const QString& emulatorSocket) {
    if (!emulatorSocket.isEmpty())
        return std::make_unique<VirtualHotplugSource>(emulatorSocket);
#if KORVELIN_WITH_UDEV
    return std::make_unique<UdevHotplugSource>();
#else
    return nullptr;
#endif
}

} // namespace korvelin
