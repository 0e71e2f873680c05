#include "device/hid/HidTransport.h"

#include "device/hid/HidrawTransport.h"

#include <mutex>

namespace korvelin {

namespace {
std::mutex g_transportMutex;
std::unique_ptr<HidTransport>& transportSlot() {
    // Never destroyed: records opened through it may outlive static destruction.
    static auto* slot = new std::unique_ptr<HidTransport>;
    return *slot;
}
} // namespace

// Enumeration and opening run on the GUI thread only; open records keep connections of
// their own and never call back into the transport, so replacing it is safe there.
HidTransport* hidTransport() {
    std::lock_guard<std::mutex> lock(g_transportMutex);
    auto& slot = transportSlot();
    if (!slot)
        slot = std::make_unique<HidrawTransport>();
    return slot.get();
}

void setHidTransport(std::unique_ptr<HidTransport> transport) {
    std::unique_ptr<HidTransport> old;
    {
        std::lock_guard<std::mutex> lock(g_transportMutex);
        old = std::move(transportSlot());
        transportSlot() = std::move(transport);
    }
}

} // namespace korvelin
