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
    HidDeviceRecord* present = current.load();
    if (arrived) {
        if (present && isValidRecord(present))
            return; // the keyboard is in use already
        if (!present && (vid != this->vid || pid != this->pid))
            return;
        if (code.isEmpty())
            return; // nothing was ever asked for, so there is nothing to reopen
        HidDeviceRecord* reopened = openDeviceByCode(code, this->vid, this->pid, 9, isCable);
        if (!reopened)
            return;
        current.store(reopened);
        Q_EMIT in_device();
        return;
    }

    if (!present || vid != this->vid || pid != this->pid)
        return;
    if (listPresentInstances(vid, pid).contains(present->instanceNumber))
        return; // another collection or keyboard with these ids went away
    // Records retired by earlier removals are useless now (a return opens a new one);
    // close them so a plug storm cannot pile them up. The draw thread may still write to
    // the one retired now, so it stays open until the next removal; closing waits for a
    // write in flight and the record's memory stays readable (see HidDeviceRecord.h).
    const QList<HidDeviceRecord*> older = retired;
    retired.clear();
    for (HidDeviceRecord* record : older)
        hidClose(record);
    retired.append(present);
    current.store(nullptr);
    Q_EMIT Out_device();
}
