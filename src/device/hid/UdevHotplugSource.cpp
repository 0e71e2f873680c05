/*
 * Turns udev's hidraw events into deviceChanged signals carrying vendor and product ids. Starting
 * opens a monitor, records the ids of nodes already present, then lets a socket notifier call the
 * reader whenever the monitor has an event. The ids are kept per sysfs path, because a removed
 * node may no longer have a readable HID parent.
 */
#include "device/hid/UdevHotplugSource.h"

#include <QList>
#include <QSocketNotifier>
#include <cstring>
#include <libudev.h>

namespace korvelin {

UdevHotplugSource::UdevHotplugSource(QObject* parent) : HotplugSource(parent) {}

// The notifier goes first because it watches the monitor's descriptor, which closes with the
// monitor. The null checks also cover a start that failed halfway or never ran.
UdevHotplugSource::~UdevHotplugSource() {
    delete m_notifier;
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

// HID_ID reads "bus:vendor:product" in hex: "0003:00001209:00000007" gives 0x1209 and 0x0007. The
// outputs are written only when both ids parse and fit 16 bits.
bool UdevHotplugSource::idsFromHidId(const QByteArray& hidId, quint16* vid, quint16* pid) {
    const QList<QByteArray> parts = hidId.split(':');
    if (parts.size() != 3)
        return false;
    bool okVid = false;
    bool okPid = false;
    const uint v = parts[1].toUInt(&okVid, 16);
    const uint p = parts[2].toUInt(&okPid, 16);
    if (!okVid || !okPid || v > 0xFFFF || p > 0xFFFF)
        return false;
    *vid = static_cast<quint16>(v);
    *pid = static_cast<quint16>(p);
    return true;
}

bool UdevHotplugSource::idsOf(udev_device* device, quint16* vid, quint16* pid) {
    const char* syspath = udev_device_get_syspath(device);
    const QByteArray key = syspath ? QByteArray(syspath) : QByteArray();
    // The parent is borrowed from the device and must not be unreferenced here.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    const char* hidId = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    if (hidId && idsFromHidId(QByteArray(hidId), vid, pid)) {
        m_known.insert(key, qMakePair(*vid, *pid));
        return true;
    }
    // Reached when the parent or its HID_ID is gone, as can happen on removal; the ids remembered
    // for this path then stand in.
    const auto found = m_known.constFind(key);
    if (found == m_known.constEnd())
        return false;
    *vid = found->first;
    *pid = found->second;
    return true;
}

bool UdevHotplugSource::start() {
    m_udev = udev_new();
    if (!m_udev)
        return false;
    // The "udev" source delivers events after the udev daemon has run its rules, so a node's
    // permissions are already set when it is announced.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor)
        return false;
    // Receiving is enabled before the scan below, so a node arriving in between is not missed;
    // seeing it twice merely rewrites the same entry.
    if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0)
        return false;

    // Remember the ids of the nodes present now, so their removal can be told apart.
    if (udev_enumerate* list = udev_enumerate_new(m_udev)) {
        udev_enumerate_add_match_subsystem(list, "hidraw");
        udev_enumerate_scan_devices(list);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
            if (udev_device* device =
                    udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry))) {
                quint16 vid = 0;
                quint16 pid = 0;
                // Called only to fill m_known; the ids themselves and a failure are ignored, and
                // no signal is sent for nodes already present.
                idsOf(device, &vid, &pid);
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(list);
    }

    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &UdevHotplugSource::readEvent);
    return true;
}

// Takes one event per activation; if more are queued the descriptor stays readable and the
// notifier fires again.
void UdevHotplugSource::readEvent() {
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (!device)
        return;
    const char* action = udev_device_get_action(device);
    // A node whose access changed (udev applied a new rule) may now open where it could
    // not: the device manager reopens only a keyboard asked for and not in use.
    const bool arrived =
        action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "change") == 0);
    const bool removed = action && std::strcmp(action, "remove") == 0;
    quint16 vid = 0;
    quint16 pid = 0;
    if ((arrived || removed) && idsOf(device, &vid, &pid)) {
        // The entry is dropped only after idsOf has used it, so a later node at the same path
        // cannot inherit old ids.
        if (removed) {
            const char* syspath = udev_device_get_syspath(device);
            m_known.remove(syspath ? QByteArray(syspath) : QByteArray());
        }
        Q_EMIT deviceChanged(arrived, vid, pid);
    }
    udev_device_unref(device);
}

} // namespace korvelin
