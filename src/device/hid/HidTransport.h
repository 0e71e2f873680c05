#pragma once
// The seam under every HID collection Korvelin talks to. A backend enumerates collections,
// opens one by path and hands back a connection for its reports. Two backends exist:
// hidraw through hidapi (HidrawTransport) and the virtual keyboard client
// (VirtualHidTransport). Everything above this header is backend-neutral.
//
// Report-id byte rule (as hidapi has it): byte 0 of every written report and of every
// feature buffer is the report id (0 for a collection without report ids). Reads deliver
// the input report with a leading 0x00 report id dropped; any other id stays as byte 0.

#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace korvelin {

// What enumeration tells of a collection's report descriptor, before anything is opened.
enum class HidLightingFit : quint8 {
    Unknown, // only the usage page is known: the lengths are read when it is opened
    Fits,    // a lighting collection (isLightingCollection)
    Refused, // not one: never opened
};

// One collection as enumeration lists it. No strings are read from the device here.
struct HidDeviceInfo {
    QString path;
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint16 releaseNumber = 0;
    quint16 usagePage = 0;
    quint16 usage = 0;
    int interfaceNumber = -1; // "&mi_" of the path, -1 when the path has none
    HidLightingFit lighting = HidLightingFit::Unknown;
};

// Report lengths as the Windows capabilities query counts them: the largest report of
// each kind in bytes, plus one for the report-id byte; 0 when the collection has none.
struct HidReportLengths {
    quint32 input = 0;
    quint32 output = 0;
    quint32 feature = 0;
};

// An opened collection. All calls block the calling thread; none throws. Every call
// returns -1 on failure and leaves a text for lastError(). A connection is used by one
// thread at a time (HidDeviceRecord serialises its callers).
class HidConnection {
public:
    virtual ~HidConnection() = default;

    // Writes one output report (byte 0 = report id). Returns the bytes written or -1.
    virtual int write(const unsigned char* data, size_t length) = 0;
    // Waits up to timeoutMs (negative: for ever) for one input report; copies at most
    // `length` bytes. Returns the byte count, 0 when nothing arrived in time, or -1.
    virtual int read(unsigned char* data, size_t length, int timeoutMs) = 0;
    // Sends a feature report (byte 0 = report id). Returns `length` or -1.
    virtual int sendFeature(const unsigned char* data, size_t length) = 0;
    // Reads the feature report named by data[0] into the same buffer. Returns the byte
    // count the backend reports, or -1 (the buffer is then left as it was).
    virtual int getFeature(unsigned char* data, size_t length) = 0;
    // Last failure text, cut at the first line end.
    virtual QString lastError() const = 0;
};

// What opening a path yields besides the connection.
struct HidOpenedCollection {
    std::unique_ptr<HidConnection> connection;
    HidReportLengths lengths;
    quint16 releaseNumber = 0;
    QString product;            // empty when the device has none
    quint32 instanceNumber = 0; // equal for all collections of one USB interface
    quint16 pathVid = 0;        // 0 when unknown
    quint16 pathPid = 0;
};

// A keyboard node that exists but that this user may not open, named by what sysfs tells
// without access.
struct HidDeniedKeyboard {
    QString path;
    quint16 vendorId = 0; // 0 when unknown
    quint16 productId = 0;
    int interfaceNumber = -1; // -1 when unknown
    QString product;          // empty when unknown
};

// One per run, made by start-up (HidTransportSetup) and handed to whoever enumerates or
// opens; tests make their own. Records keep their own connections and never call back
// into the transport.
class HidTransport {
public:
    HidTransport() = default;
    HidTransport(const HidTransport&) = delete;
    HidTransport& operator=(const HidTransport&) = delete;
    virtual ~HidTransport() = default;

    // Starts the backend once; false when it cannot work (enumeration then yields nothing).
    virtual bool init() = 0;
    // Collections whose ids match; 0 matches any id.
    virtual QList<HidDeviceInfo> enumerate(quint16 vendorId, quint16 productId) = 0;
    // Opens one collection; no connection and a text in *error on failure.
    virtual HidOpenedCollection open(const QString& path, QString* error) = 0;
    // Instance number of a listed path without opening it (0 when unknown).
    virtual quint32 instanceNumber(const QString& path) = 0;

    using PermissionNotice =
        std::function<void(const HidDeniedKeyboard& keyboard, const QString& message)>;
    // Where a keyboard node this user may not open is told (start-up points it at the
    // tray). Called on the thread that opens.
    void setPermissionNotice(PermissionNotice notice);

protected:
    // A node that exists but may not be opened: writes hidPermissionMessage once per path
    // to the log and standard error, and passes it to the notice.
    void reportPermissionDenied(const HidDeniedKeyboard& keyboard);

private:
    std::mutex m_permissionMutex;
    QSet<QString> m_permissionReported;
    PermissionNotice m_permissionNotice;
};

// A keyboard node that exists but that this user may not open: the text naming the fix.
// `shown`: in the owner's language, for the terminal and the tray; else the source text, as
// logged.
QString hidPermissionMessage(const HidDeniedKeyboard& keyboard, bool shown = false);
// "vvvv:pppp:ii" (lower-case hex), the argument of korvelin --allow-keyboard; without the
// interface when it is unknown, empty when the ids are.
QString allowKeyboardArgument(const HidDeniedKeyboard& keyboard);
// Whether a collection with these report lengths may carry a keyboard's lighting: the
// cable keyboard's long reports or the receiver's 20-byte ones. A boot-keyboard interface,
// which carries what the user types, never is.
bool mayCarryLighting(const HidReportLengths& lengths);
// Whether a top-level collection is one of the keyboards' lighting collections, the only
// kind Korvelin ever opens or writes: a vendor-defined usage page (0xFF00-0xFFFF) and the
// cable keyboard's lengths (64/64 with the 520-byte feature report) or the receiver's
// (20/20), counted with the report-id byte as above. Anything else (a security key, a
// mouse, the typing keyboard) may answer a query in ways nobody can foresee.
bool isLightingCollection(quint16 usagePage, const HidReportLengths& lengths);
bool isVendorUsagePage(quint16 usagePage);

} // namespace korvelin
