#include "device/hid/HidTransport.h"

#if KORVELIN_WITH_HIDRAW
#include "device/hid/HidrawTransport.h"
#endif

#include "core/Log.h"

#include <QSet>
#include <mutex>

namespace korvelin {

namespace {
#if !KORVELIN_WITH_HIDRAW
// Without hidraw only a virtual keyboard can be talked to; until one is set there is
// nothing to list or open.
class NoHidTransport final : public HidTransport {
public:
    bool init() override { return false; }
    QList<HidDeviceInfo> enumerate(quint16, quint16) override { return {}; }
    HidOpenedCollection open(const QString&, QString* error) override {
        if (error)
            *error = QStringLiteral("this build has no hidraw support");
        return {};
    }
    quint32 instanceNumber(const QString&) override { return 0; }
};
#endif

std::unique_ptr<HidTransport> defaultTransport() {
#if KORVELIN_WITH_HIDRAW
    return std::make_unique<HidrawTransport>();
#else
    return std::make_unique<NoHidTransport>();
#endif
}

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
        slot = defaultTransport();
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

namespace {
std::mutex g_permissionMutex;
QSet<QString> g_permissionReported;
std::function<void(const QString&)> g_permissionNotice;
} // namespace

QString hidPermissionMessage(const QString& path) {
    return QStringLiteral("No permission to open the keyboard at %1: install the udev rule "
                          "70-korvelin.rules with the keyboard's vendor id (README, Install), "
                          "then plug the keyboard in again")
        .arg(path);
}

void reportHidPermissionDenied(const QString& path) {
    std::function<void(const QString&)> notice;
    {
        std::lock_guard<std::mutex> lock(g_permissionMutex);
        // Searches repeat; one line per node is enough for the log.
        if (g_permissionReported.contains(path))
            return;
        g_permissionReported.insert(path);
        notice = g_permissionNotice;
    }
    const QString message = hidPermissionMessage(path);
    writeLog(message);
    if (notice)
        notice(message);
}

void setHidPermissionNotice(std::function<void(const QString& message)> notice) {
    std::lock_guard<std::mutex> lock(g_permissionMutex);
    g_permissionNotice = std::move(notice);
}

} // namespace korvelin
