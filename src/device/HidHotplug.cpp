// The device manager's side of hot-plug: what an arrival or a removal means for the
// current keyboard.
#include "device/HID_API.h"
#include "device/HotplugSource.h"

#include "core/LogCategories.h"

using namespace korvelin;

void HID_API::startHotplug(std::unique_ptr<HotplugSource> source) {
    if (!source)
        return;
    HotplugSource* watcher = source.release();
    watcher->setParent(this);
    connect(watcher, &HotplugSource::deviceChanged, this, &HID_API::onDeviceChange);
    if (!watcher->start())
        qCWarning(lcDevice, "no device notifications; hot-plug is not followed");
}

void HID_API::onDeviceChange(bool arrived, quint16 vid, quint16 pid) {
    const HidDevicePtr present = currentDevice();
    qCDebug(lcDevice, "hot-plug: %s %04x:%04x (asked for: %s %04x:%04x, %s)",
            arrived ? "arrival or change" : "removal", unsigned(vid), unsigned(pid),
            code.isEmpty() ? "nothing" : qPrintable(code), unsigned(this->vid), unsigned(this->pid),
            present ? "one in use" : "none in use");
    if (arrived) {
        if (present && isValidRecord(present.get()))
            return; // the keyboard is in use already
        if (!present && (vid != this->vid || pid != this->pid))
            return;
        if (code.isEmpty())
            return; // nothing was ever asked for, so there is nothing to reopen
        HidDevicePtr reopened = openDeviceByCode(code, this->vid, this->pid, 9, isCable);
        if (!reopened) {
            qCDebug(lcDevice, "hot-plug: keyboard %s not opened", qPrintable(code));
            return;
        }
        setCurrentDevice(std::move(reopened));
        Q_EMIT in_device();
        return;
    }

    if (!present || vid != this->vid || pid != this->pid)
        return;
    if (listPresentInstances(m_transport, vid, pid).contains(present->instanceNumber))
        return; // another collection or keyboard with these ids went away
    // Useless now (a return opens a new one). Closing waits for a write in flight; a frame
    // that still holds the record gets -2 from then on.
    setCurrentDevice(nullptr);
    hidClose(present.get());
    Q_EMIT Out_device();
}
