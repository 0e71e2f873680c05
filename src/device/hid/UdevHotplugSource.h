#pragma once
// Arrivals and removals of hidraw nodes from a libudev monitor, read on the GUI thread
// through a socket notifier (no polling thread).

#include "device/HotplugSource.h"

#include <QHash>
#include <QPair>

struct udev;
struct udev_monitor;
struct udev_device;
class QSocketNotifier;

namespace korvelin {

class UdevHotplugSource : public HotplugSource {
    Q_OBJECT
public:
    explicit UdevHotplugSource(QObject* parent = nullptr);
    ~UdevHotplugSource() override;
    bool start() override;

    // "0003:00001209:00000007" (HID_ID of the parent HID device) into ids.
    static bool idsFromHidId(const QByteArray& hidId, quint16* vid, quint16* pid);

private:
    void readEvent();
    bool idsOf(udev_device* device, quint16* vid, quint16* pid);

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    // A removed node's sysfs entry is gone already; its ids are remembered from before.
    QHash<QByteArray, QPair<quint16, quint16>> m_known;
};

} // namespace korvelin
