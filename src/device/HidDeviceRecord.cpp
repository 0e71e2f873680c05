#include "device/HidDeviceRecord.h"

#include <QRegularExpression>
#include <cstring>
#include <vector>

namespace {

// The largest value the quint16 length fields can hold: 65535 passes, 65536 makes hidOpenPath
// return null.
constexpr quint32 kMaxReportLength = 0xFFFF;

// Cuts at the first CR or LF, so "a\r\nb" gives "a"; text without a break comes back whole.
QString firstLine(const QString& text) {
    const int end = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    return end < 0 ? text : text.left(end);
}

} // namespace

QString HidDeviceRecord::lastErrorText() const {
    // withOpenRecord writes the text under this mutex, so the call waits for a running operation.
    // A later success does not clear the text.
    std::lock_guard<std::mutex> lock(ioMutex);
    return lastError;
}

namespace korvelin {

// A snapshot without the lock: the record may be closed right after. The primitives therefore
// check the marker again once they hold ioMutex.
bool isValidRecord(const HidDeviceRecord* record) {
    return record && record->validity.load() == HidDeviceRecord::kValidMarker;
}

int hidInit(HidTransport& transport) {
    return transport.init() ? 0 : -1;
}

QList<HidDeviceInfo> hidEnumerate(HidTransport& transport, quint16 vendorId, quint16 productId) {
    if (!transport.init())
        return {};
    return transport.enumerate(vendorId, productId);
}

HidDevicePtr hidOpenPath(HidTransport& transport, const QString& path) {
    if (!transport.init())
        return nullptr;
    QString error;
    // `opened` owns the connection until it is moved into the record, so an early return below
    // releases it.
    HidOpenedCollection opened = transport.open(path, &error);
    if (!opened.connection)
        return nullptr;
    // Longer reports than the platform's 16-bit lengths allow come from a broken
    // descriptor or peer; every buffer sized from these lengths stays small.
    if (opened.lengths.input > kMaxReportLength || opened.lengths.output > kMaxReportLength ||
        opened.lengths.feature > kMaxReportLength)
        return nullptr;

    auto record = std::make_shared<HidDeviceRecord>();
    record->connection = std::move(opened.connection);
    record->outputReportLength = static_cast<quint16>(opened.lengths.output);
    record->inputReportLength = opened.lengths.input;
    record->featureReportLength = static_cast<quint16>(opened.lengths.feature);
    record->versionNumber = opened.releaseNumber;
    record->instanceNumber = opened.instanceNumber;
    record->pathVid = opened.pathVid;
    record->pathPid = opened.pathPid;
    record->path = path;
    record->productName = opened.product.left(99);
    // Set last, so a record never counts as open while its fields are still being filled.
    record->validity = HidDeviceRecord::kValidMarker;
    return record;
}

HidDevicePtr hidOpenLighting(HidTransport& transport, const HidDeviceInfo& info) {
    if (info.lighting == HidLightingFit::Refused || !isVendorUsagePage(info.usagePage))
        return nullptr;
    HidDevicePtr record = hidOpenPath(transport, info.path);
    if (!record)
        return nullptr;
    const HidReportLengths lengths{record->inputReportLength, record->outputReportLength,
                                   record->featureReportLength};
    if (!isLightingCollection(info.usagePage, lengths)) {
        hidClose(record.get());
        return nullptr;
    }
    return record;
}

namespace {
// Runs `op` with the record locked and open; the -1/-2 checks every primitive shares.
template <typename Op> int withOpenRecord(HidDeviceRecord* record, Op op) {
    if (!record)
        return -1;
    // Held for the whole of `op`, so `op` must not call another primitive on this record: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(record->ioMutex);
    if (record->validity.load() != HidDeviceRecord::kValidMarker)
        return -2;
    if (!record->connection)
        return -1;
    const int result = op(*record->connection);
    // Only a negative result replaces the error text; a read that times out with 0 leaves it
    // alone.
    if (result < 0)
        record->lastError = firstLine(record->connection->lastError());
    return result;
}
} // namespace

int hidWrite(HidDeviceRecord* record, const unsigned char* data, size_t length) {
    if (!data && length > 0)
        return -1;
    return withOpenRecord(record, [&](HidConnection& c) {
        // With an output length of 64, 10 bytes go out followed by 54 zeros, while 70 bytes go out
        // unchanged. Null data with length 0 sends a report of zeros.
        const size_t padded = record->outputReportLength;
        if (length >= padded)
            return c.write(data, length);
        std::vector<unsigned char> buffer(padded, 0);
        if (length > 0)
            std::memcpy(buffer.data(), data, length);
        return c.write(buffer.data(), buffer.size());
    });
}

int hidReadTimeout(HidDeviceRecord* record, unsigned char* data, size_t length, int timeoutMs) {
    if (!data && length > 0)
        return -1;
    return withOpenRecord(record,
                          [&](HidConnection& c) { return c.read(data, length, timeoutMs); });
}

int hidSendFeatureReport(HidDeviceRecord* record, const unsigned char* data, size_t length) {
    // Feature reports are not padded as in hidWrite, so the caller passes the full length.
    if (!data || length == 0)
        return -1;
    return withOpenRecord(record, [&](HidConnection& c) { return c.sendFeature(data, length); });
}

int hidGetFeatureReport(HidDeviceRecord* record, unsigned char* data, size_t length) {
    if (!data || length == 0)
        return -1;
    return withOpenRecord(record, [&](HidConnection& c) { return c.getFeature(data, length); });
}

int hidGetProductString(HidDeviceRecord* record, QString* text, int maxChars) {
    if (!text)
        return -1;
    // The connection is not needed, but the lock keeps hidClose from clearing the name during the
    // copy, and a closed record gives -2.
    return withOpenRecord(record, [&](HidConnection&) {
        *text = record->productName.left(qMax(0, maxChars));
        return 0;
    });
}

int hidClose(HidDeviceRecord* record) {
    if (!record)
        return -1;
    // Declared outside the locked block so that the backend closes after the mutex is free; a late
    // caller gets -2 without waiting for that.
    std::unique_ptr<HidConnection> connection;
    {
        std::lock_guard<std::mutex> lock(record->ioMutex);
        // Of two callers closing the same record, one gets 0 and the other -2.
        if (record->validity.load() != HidDeviceRecord::kValidMarker)
            return -2;
        record->validity = 0;
        connection = std::move(record->connection);
        // The lengths stay: a frame on another thread may still be reading them.
        record->path.clear();
        record->productName.clear();
        record->deviceCode.clear();
        record->lastError.clear();
    }
    connection.reset();
    return 0;
}

void setDeviceCode(HidDeviceRecord* record, const QString& text) {
    if (!record)
        return;
    record->deviceCode = QString(text.constData(), text.size()); // a copy of its own
}

bool isWirelessLink(const HidDeviceRecord* record) {
    if (!record)
        return false;
    switch (record->linkKind.load()) {
    case HidDeviceRecord::kLinkWireless:
    case HidDeviceRecord::kLinkWirelessSilent:
        return true;
    case HidDeviceRecord::kLinkUnknown:
        // Reached for records whose kind nobody set, such as the wireless ones from
        // openDeviceByCode.
        return record->outputReportLength == 20;
    default:
        return false;
    }
}

QList<quint32> listPresentInstances(HidTransport& transport, quint16 vendorId, quint16 productId) {
    QList<quint32> instances;
    if (!transport.init())
        return instances;
    for (const HidDeviceInfo& info : transport.enumerate(vendorId, productId)) {
        // Asked by path without opening anything. Collections numbered 3, 3, 5 give the list 3, 5.
        const quint32 number = transport.instanceNumber(info.path);
        if (!instances.contains(number))
            instances.append(number);
    }
    return instances;
}

} // namespace korvelin
