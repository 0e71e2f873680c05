#include "device/HID_API.h"

#include "device/ReportPackets.h"
#include "device/ReportProtocol.h"

namespace {
std::atomic<HID_API*> g_instance{nullptr};
} // namespace

using namespace korvelin;

HID_API::HID_API(QObject* parent) : QObject(parent) {
    g_instance = this;
    hidInit();
}

HID_API::~HID_API() {
    // Only tests end a manager; the program keeps its one until the process ends.
    HidDeviceRecord* last = current.exchange(nullptr);
    QList<HidDeviceRecord*> all = devices.values() + parked.values() + retired;
    if (last)
        all.append(last);
    devices.clear();
    parked.clear();
    retired.clear();
    for (HidDeviceRecord* record : all)
        hidClose(record); // -2 for one met twice
    HID_API* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

HID_API* HID_API::instance() {
    return g_instance.load();
}

void HID_API::closeRecord(HidDeviceRecord* record) {
    if (!record)
        return;
    for (auto it = devices.begin(); it != devices.end();)
        it = it.value() == record ? devices.erase(it) : std::next(it);
    for (auto it = parked.begin(); it != parked.end();)
        it = it.value() == record ? parked.erase(it) : std::next(it);
    retired.removeAll(record);
    HidDeviceRecord* expected = record;
    current.compare_exchange_strong(expected, nullptr);
    hidClose(record);
}

void HID_API::reportNotFound() {
    emit pageStatus(9, QString());
}

QList<HidDeviceRecord*> HID_API::collectCandidates() {
    QList<HidDeviceRecord*> candidates;
    if (code.isEmpty())
        return candidates;
    for (const HidDeviceInfo& info : hidEnumerate(vid, pid)) {
        HidDeviceRecord* record = hidOpenPath(info.path);
        if (!record)
            continue;
        if (isCable && record->featureReportLength == kFrameSize) {
            record->linkKind = HidDeviceRecord::kLinkCable;
            candidates.append(record);
        } else if (!isCable && record->inputReportLength == kWirelessReportSize) {
            record->linkKind = HidDeviceRecord::kLinkWireless;
            candidates.append(record);
        } else {
            hidClose(record);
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

    const QList<HidDeviceRecord*> candidates = collectCandidates();

    for (HidDeviceRecord* record : devices.values())
        closeRecord(record);
    devices.clear();

    // Only the first collection of an interface is kept.
    for (HidDeviceRecord* record : candidates) {
        if (devices.contains(record->instanceNumber))
            hidClose(record);
        else
            devices.insert(record->instanceNumber, record);
    }
    if (devices.isEmpty()) {
        reportNotFound();
        return false;
    }

    HidDeviceRecord* match = nullptr;
    for (HidDeviceRecord* record : devices.values()) { // ascending instance number
        const bool useFeature = record->featureReportLength == kFrameSize;
        const QString answer = queryDeviceCode(record, code, useFeature);
        if (answer.size() == 12)
            setDeviceCode(record, answer);
        if (answer == code)
            match = record; // the last one wins
        else
            closeRecord(record);
    }

    if (match) {
        for (HidDeviceRecord* record : devices.values()) {
            if (record != match)
                closeRecord(record);
        }
        devices.clear();
        devices.insert(match->instanceNumber, match);
        current = match;
        return true;
    }

    reportNotFound();
    for (HidDeviceRecord* record : devices.values())
        closeRecord(record);
    devices.clear();
    current = nullptr;
    return false;
}

HidDeviceRecord* HID_API::openDeviceByCode(const QString& code, quint16 vid, quint16 pid,
                                           quint8 reportId, bool isCable) {
    for (const HidDeviceInfo& info : hidEnumerate(vid, pid)) {
        HidDeviceRecord* record = hidOpenPath(info.path);
        if (!record)
            continue;
        if (isCable) {
            if (record->inputReportLength >= kLongReportSize &&
                record->outputReportLength >= kLongReportSize) {
                record->reportId = reportId;
                const QString answer = queryCodeAndMode(record);
                if (!answer.isEmpty() && answer.compare(code, Qt::CaseInsensitive) == 0) {
                    setDeviceCode(record, code);
                    return record;
                }
            }
        } else if (record->inputReportLength == kWirelessReportSize &&
                   record->outputReportLength == kWirelessReportSize) {
            setDeviceCode(record, code);
            return record;
        }
        hidClose(record);
    }
    return nullptr;
}

HidDeviceRecord* HID_API::findParkedDevice(const QString& code) {
    for (auto it = parked.begin(); it != parked.end();)
        it = isValidRecord(it.value()) ? std::next(it) : parked.erase(it);

    HidDeviceRecord* found = nullptr;
    HidDeviceRecord* const inUse = current.load();
    for (auto it = parked.begin(); it != parked.end();) {
        HidDeviceRecord* record = it.value();
        if (record->deviceCode == code) {
            found = record;
            ++it;
        } else if (record == inUse) {
            ++it; // switched back to earlier and still current: not ours to close
        } else {
            it = parked.erase(it);
            hidClose(record);
        }
    }
    return found;
}

void HID_API::parkDevice(HidDeviceRecord* record) {
    if (!isValidRecord(record))
        return;
    const auto it = parked.constFind(record->instanceNumber);
    if (it == parked.constEnd()) {
        parked.insert(record->instanceNumber, record);
        return;
    }
    if (it.value() == record)
        return;
    // Another record of that interface is parked already; this one would be lost open.
    closeRecord(record);
}

void HID_API::resetDevice() {
    vid = 0;
    pid = 0;
    HidDeviceRecord* dropped = current.exchange(nullptr);
    closeRecord(dropped);
}
