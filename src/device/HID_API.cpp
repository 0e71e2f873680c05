#include "device/HID_API.h"

#include "device/ReportPackets.h"
#include "device/ReportProtocol.h"

using namespace korvelin;

HID_API::HID_API(HidTransport& transport, QObject* parent)
    : QObject(parent), m_transport(transport) {
    // A failed start is not final: hidEnumerate and hidOpenPath call init() again.
    hidInit(m_transport);
}

HID_API::~HID_API() {
    // A reopening in flight ends within the transport's bounded waits; its result, posted
    // to this object, goes with it.
    m_reopenThread.stop();
    QList<HidDevicePtr> all = devices.values() + parked.values();
    all.append(currentDevice());
    setCurrentDevice(nullptr);
    devices.clear();
    parked.clear();
    for (const HidDevicePtr& record : all)
        hidClose(record.get()); // -2 for one met twice
}

HidDevicePtr HID_API::currentDevice() const {
    // The copy is made under the lock, so the caller's reference counts before another thread can
    // swap the pointer.
    std::lock_guard lock(m_currentMutex);
    return m_current;
}

void HID_API::setCurrentDevice(HidDevicePtr record) {
    std::lock_guard lock(m_currentMutex);
    m_current.swap(record);
    // The replaced reference goes when the lock is released; a frame may still hold its own.
}

void HID_API::switchToDevice(HidDevicePtr record, const QString& code, quint16 vid, quint16 pid,
                             bool isCable) {
    // A removal and a return of this keyboard are told by these ids: they must be its own.
    this->code = code;
    this->vid = vid;
    this->pid = pid;
    this->isCable = isCable;
    if (const HidDevicePtr old = currentDevice(); old && old != record)
        parkDevice(old);
    setCurrentDevice(std::move(record));
}

void HID_API::closeRecord(const HidDevicePtr& record) {
    if (!record)
        return;
    const HidDevicePtr keep = record; // `record` may be a reference into one of the maps
    // Searched by pointer, not by instance number: the same key in the other map may belong to a
    // different record.
    for (auto it = devices.begin(); it != devices.end();)
        it = it.value() == keep ? devices.erase(it) : std::next(it);
    for (auto it = parked.begin(); it != parked.end();)
        it = it.value() == keep ? parked.erase(it) : std::next(it);
    {
        std::lock_guard lock(m_currentMutex);
        if (m_current == keep)
            m_current.reset();
    }
    // Closed with m_currentMutex free, since hidClose can wait for a write and currentDevice()
    // must not wait with it.
    hidClose(keep.get());
}

QList<HidDevicePtr> HID_API::collectCandidates() {
    QList<HidDevicePtr> candidates;
    if (code.isEmpty())
        return candidates;
    // Ids of 0 list every HID device the user may open: only lighting collections are opened.
    for (const HidDeviceInfo& info : hidEnumerate(m_transport, vid, pid)) {
        HidDevicePtr record = hidOpenLighting(m_transport, info);
        if (!record)
            continue;
        if (isCable && record->featureReportLength == kFrameSize) {
            record->linkKind = HidDeviceRecord::kLinkCable;
            candidates.append(record);
        } else if (!isCable && record->inputReportLength == kWirelessReportSize) {
            record->linkKind = HidDeviceRecord::kLinkWireless;
            candidates.append(record);
        } else {
            hidClose(record.get());
        }
    }
    return candidates;
}

bool HID_API::initializationHids(const QString& FindCode, quint16 FIndVid, quint16 FIndPid,
                                 bool IsCable) {
    code = FindCode;
    vid = FIndVid;
    pid = FIndPid;
    isCable = IsCable;

    const QList<HidDevicePtr> candidates = collectCandidates();

    for (const HidDevicePtr& record : devices.values())
        closeRecord(record);
    devices.clear();

    // Only the first collection of an interface is kept.
    for (const HidDevicePtr& record : candidates) {
        if (devices.contains(record->instanceNumber))
            hidClose(record.get());
        else
            devices.insert(record->instanceNumber, record);
    }
    if (devices.isEmpty())
        return false;

    HidDevicePtr match;
    for (const HidDevicePtr& record : devices.values()) { // ascending instance number
        const bool useFeature = record->featureReportLength == kFrameSize;
        const QString answer = queryDeviceCode(record.get(), code, useFeature);
        if (answer.size() == 12)
            setDeviceCode(record.get(), answer);
        if (answer == code)
            match = record; // the last one wins
        else
            closeRecord(record);
    }

    if (match) {
        for (const HidDevicePtr& record : devices.values()) {
            if (record != match)
                closeRecord(record);
        }
        devices.clear();
        devices.insert(match->instanceNumber, match);
        setCurrentDevice(match);
        return true;
    }

    for (const HidDevicePtr& record : devices.values())
        closeRecord(record);
    devices.clear();
    setCurrentDevice(nullptr);
    return false;
}

HidDevicePtr HID_API::openDeviceByCode(const QString& code, quint16 vid, quint16 pid,
                                       quint8 reportId, bool isCable) const {
    for (const HidDeviceInfo& info : hidEnumerate(m_transport, vid, pid)) {
        HidDevicePtr record = hidOpenLighting(m_transport, info); // never another kind of device
        if (!record)
            continue;
        if (isCable) {
            if (record->inputReportLength >= kLongReportSize &&
                record->outputReportLength >= kLongReportSize) {
                record->reportId = reportId;
                const QString answer = queryCodeAndMode(record.get());
                if (!answer.isEmpty() && answer.compare(code, Qt::CaseInsensitive) == 0) {
                    setDeviceCode(record.get(), code);
                    return record;
                }
            }
        } else if (record->inputReportLength == kWirelessReportSize &&
                   record->outputReportLength == kWirelessReportSize) {
            setDeviceCode(record.get(), code);
            return record;
        }
        hidClose(record.get());
    }
    return nullptr;
}

HidDevicePtr HID_API::findParkedDevice(const QString& code) {
    // Records closed elsewhere, as onDeviceChange does, have lost their code, so they are dropped
    // before codes are compared.
    for (auto it = parked.begin(); it != parked.end();)
        it = isValidRecord(it.value().get()) ? std::next(it) : parked.erase(it);

    HidDevicePtr found;
    const HidDevicePtr inUse = currentDevice();
    for (auto it = parked.begin(); it != parked.end();) {
        // A copy, because erasing the entry would otherwise release the record before hidClose
        // gets it.
        const HidDevicePtr record = it.value();
        if (record->deviceCode == code) {
            found = record;
            ++it;
        } else if (record == inUse) {
            ++it; // switched back to earlier and still current: not ours to close
        } else {
            it = parked.erase(it);
            hidClose(record.get());
        }
    }
    return found;
}

void HID_API::parkDevice(const HidDevicePtr& record) {
    if (!isValidRecord(record.get()))
        return;
    const auto it = parked.constFind(record->instanceNumber);
    if (it == parked.constEnd()) {
        parked.insert(record->instanceNumber, record);
        return;
    }
    // The same object is parked already; going on would close the parked record itself.
    if (it.value() == record)
        return;
    // Another record of that interface is parked already; this one would be lost open.
    closeRecord(record);
}

void HID_API::resetDevice() {
    // `code` stays set, but with zero ids and no current device onDeviceChange ignores arrivals
    // carrying other ids.
    vid = 0;
    pid = 0;
    HidDevicePtr dropped;
    {
        std::lock_guard lock(m_currentMutex);
        // Only swapped out here: closeRecord locks the same non-recursive mutex, so calling it
        // inside this block would deadlock.
        dropped.swap(m_current);
    }
    closeRecord(dropped);
}
