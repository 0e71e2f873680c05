#pragma once
// One opened HID collection of a keyboard and the primitives every report goes through.
//
// Every primitive checks its record first: a null record gives -1, a record without the
// validity marker gives -2 and does nothing. Other failures give -1 and leave the reason
// in the record (lastErrorText); nothing is logged here.
//
// Lifetime: records come from hidOpenPath as shared objects; every thread that works with
// one (the device manager, the frame being drawn) holds its own reference for as long as it
// does. hidClose waits for an operation in flight on the record (a frame being written),
// releases the connection and clears the marker, so a holder that is late gets -2 and the
// keyboard is free at once; the memory goes with the last reference.

#include "device/hid/HidTransport.h"

#include <QList>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <memory>
#include <mutex>

struct HidDeviceRecord;
using HidDevicePtr = std::shared_ptr<HidDeviceRecord>;

struct HidDeviceRecord {
    static constexpr quint32 kValidMarker = 0x12345678;

    // Link kinds.
    static constexpr quint8 kLinkUnknown = 0;
    static constexpr quint8 kLinkCable = 1;          // feature report length 520
    static constexpr quint8 kLinkWireless = 2;       // input report length 20
    static constexpr quint8 kLinkWirelessSilent = 3; // wireless receiver that did not answer

    bool blocking = true;
    // Fixed once the record is open.
    quint16 outputReportLength = 0;
    quint32 inputReportLength = 0;
    quint16 featureReportLength = 0;
    quint16 versionNumber = 0;
    quint32 instanceNumber = 0;
    quint16 pathVid = 0;
    quint16 pathPid = 0;
    QString path;
    QString productName;

    // Set by the queries and the device manager on the GUI thread, read by the draw thread.
    std::atomic<quint8> reportId{0}; // byte 0 of cable frames and 64-byte requests (6 or 9)
    std::atomic<quint8> linkKind{kLinkUnknown};
    std::atomic<qint8> extraDelay{0}; // extra ms after each cable frame (15 for "0a" codes)
    std::atomic<quint8> audioMode{0};
    std::atomic<quint8> sideMode{0};

    QString deviceCode; // 12 lowercase hex digits, or empty; GUI thread only

    std::atomic<quint32> validity{0}; // kValidMarker while open

    // Text of the last failed operation.
    QString lastErrorText() const;

    // Internal to the primitives.
    mutable std::mutex ioMutex;
    std::unique_ptr<korvelin::HidConnection> connection;
    QString lastError;
};

namespace korvelin {

// True for a record that is open (carries the validity marker).
bool isValidRecord(const HidDeviceRecord* record);

// Starts the transport's backend. -1 when it cannot work.
int hidInit(HidTransport& transport);

// Collections of `transport` matching the ids (0 matches any id).
QList<HidDeviceInfo> hidEnumerate(HidTransport& transport, quint16 vendorId, quint16 productId);

// Opens a collection through `transport`: report lengths, release number, instance number
// and ids from the path, product name. Null when it cannot be opened. The record keeps a
// connection of its own; the calls below need no transport.
HidDevicePtr hidOpenPath(HidTransport& transport, const QString& path);

// Opens a listed collection only when it is a lighting collection by its report
// descriptor (isLightingCollection): one the enumeration refuses is never opened, one it
// cannot judge is opened, measured and closed again before anything is written. Null
// otherwise. Every search for a keyboard goes through here.
HidDevicePtr hidOpenLighting(HidTransport& transport, const HidDeviceInfo& info);

// Writes one output report. A buffer shorter than outputReportLength goes out
// zero-padded to that length. Returns the bytes written, -1 or -2.
int hidWrite(HidDeviceRecord* record, const unsigned char* data, size_t length);

// Reads one input report into at most `length` bytes, waiting up to timeoutMs.
// Returns the byte count, 0 when nothing arrived in time, -1 or -2.
int hidReadTimeout(HidDeviceRecord* record, unsigned char* data, size_t length, int timeoutMs);

// Feature reports; data[0] is the report id. send returns `length`; get returns the byte
// count the backend reports and fills the same buffer.
int hidSendFeatureReport(HidDeviceRecord* record, const unsigned char* data, size_t length);
int hidGetFeatureReport(HidDeviceRecord* record, unsigned char* data, size_t length);

// Copies the product name into `text` (at most maxChars characters). 0, -1 or -2.
int hidGetProductString(HidDeviceRecord* record, QString* text, int maxChars = 99);

// Closes the record (see the lifetime note above). 0, -1 or -2 (already closed).
int hidClose(HidDeviceRecord* record);

// Replaces the record's device code with a copy of `text`.
void setDeviceCode(HidDeviceRecord* record, const QString& text);

// True for a wireless receiver: link kind 2 or 3; with an unknown link kind, an output
// report length of 20.
bool isWirelessLink(const HidDeviceRecord* record);

// Distinct instance numbers of the present collections with these ids, in the order met.
QList<quint32> listPresentInstances(HidTransport& transport, quint16 vendorId, quint16 productId);

} // namespace korvelin
