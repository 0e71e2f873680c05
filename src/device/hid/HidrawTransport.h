#pragma once
// hidraw backend: hidapi for the I/O, sysfs for what hidapi does not tell (report lengths
// from the node's report descriptor, the instance number of its USB interface).
// One hidraw node carries every collection of one USB interface, so a node is listed once
// and its lengths are the largest over its whole descriptor.

#include "device/hid/HidTransport.h"

#include <QByteArray>
#include <mutex>

namespace korvelin {

// The sysfs facts of one hidraw node, read under `sysfsRoot` (normally "/sys").
struct HidrawNodeFacts {
    bool found = false;
    HidReportLengths lengths;
    quint32 instanceNumber = 0; // the HID device's sequence number ("0003:1209:0007.000A")
    quint16 vendorId = 0;
    quint16 productId = 0;
    // "/inputN" at the end of HID_PHYS: the USB interface, for nodes without a USB parent
    // (hidapi then reports -1); -1 when unknown.
    int interfaceNumber = -1;
    QString name; // HID_NAME, the product as the device names itself; empty when unknown
    // The first top-level collection that is a lighting collection (isLightingCollection),
    // by the descriptor alone; false when there is none or the descriptor is cut short.
    bool lighting = false;
    quint16 lightingUsagePage = 0;
    quint16 lightingUsage = 0;
};
// `devicePath` is the node ("/dev/hidraw3"); only its file name is used, so a path that
// tries to climb out of the sysfs tree finds nothing.
HidrawNodeFacts readHidrawNodeFacts(const QString& sysfsRoot, const QString& devicePath);

class HidrawTransport : public HidTransport {
public:
    explicit HidrawTransport(QString sysfsRoot = QStringLiteral("/sys"));
    ~HidrawTransport() override;

    bool init() override;
    QList<HidDeviceInfo> enumerate(quint16 vendorId, quint16 productId) override;
    HidOpenedCollection open(const QString& path, QString* error) override;
    quint32 instanceNumber(const QString& path) override;

private:
    QString m_sysfsRoot;
    std::mutex m_initMutex;
    bool m_started = false;
};

} // namespace korvelin
