/*
 * Presents a keyboard described by a KeyboardSpec as a USB device, using a configfs gadget and
 * FunctionFS. UsbKeyboardFunction holds the logic without touching files: it makes the
 * descriptors, decides control requests and turns received reports into input reports.
 * UsbGadgetKeyboard::Impl owns the files and threads: the ep0 thread and the reader feed requests
 * and reports to the function, and what it returns is queued for the writer. One mutex guards the
 * function, the queue and the flags, and is released around transfers that can block. Descriptors
 * and strings must be written before the endpoint files are opened, and the threads run before the
 * controller is bound.
 */
#include "UsbGadgetKeyboard.h"

#include "core/WorkerThread.h"
#include "device/hid/virtual/UhidKeyboard.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>

namespace korvelin::vkbd {

namespace {

// FunctionFS's block headers and ep0 events.
constexpr quint32 kDescriptorsMagicV2 = 3;
constexpr quint32 kStringsMagic = 2;
constexpr quint32 kHasFullSpeed = 1;
constexpr quint32 kHasHighSpeed = 2;
// Eight bytes of setup packet, the type byte at offset 8, then three bytes of padding.
constexpr int kEventSize = 12;
// The order is the kernel's: the values are compared with a raw byte read from ep0, so an entry
// added in the middle would shift those after it. Setup must stay 4.
enum EventType : quint8 { Bind, Unbind, Enable, Disable, Setup, Suspend, Resume };

// HID class requests and the standard GET_DESCRIPTOR.
constexpr quint8 kGetReport = 0x01;
constexpr quint8 kGetIdle = 0x02;
constexpr quint8 kGetProtocol = 0x03;
constexpr quint8 kSetReport = 0x09;
constexpr quint8 kSetIdle = 0x0A;
constexpr quint8 kSetProtocol = 0x0B;
constexpr quint8 kGetDescriptor = 0x06;
// Report types travel in the high byte of a request's value and the report id in the low byte:
// 0x0305 is feature report 5.
constexpr quint8 kOutputReport = 2;
constexpr quint8 kFeatureReport = 3;

const QString kGadgets = QStringLiteral("/sys/kernel/config/usb_gadget");
const QString kControllers = QStringLiteral("/sys/class/udc");

// Low byte first, so 0x1234 is stored as 34 12; bits above the 16th are dropped.
void le16(QByteArray& out, quint32 value) {
    out.append(char(value & 0xFF)).append(char((value >> 8) & 0xFF));
}
void le32(QByteArray& out, quint32 value) {
    le16(out, value & 0xFFFF);
    le16(out, value >> 16);
}

// Generic Desktop page, Keyboard usage. This test decides the endpoint size, the boot flags and
// whether an output report is kept or only counted.
bool isTyping(const CollectionSpec& c) {
    return c.usagePage == 0x0001 && c.usage == 0x0006;
}

QByteArray hidDescriptor(int reportDescriptorLength) {
    QByteArray out = QByteArray::fromHex("0921110100012200");
    // Drops the last template byte so that the two length bytes follow directly: 7 + 2 gives the 9
    // bytes announced in the first one. A length of 63 ends as 3F 00.
    out.resize(7);
    le16(out, quint32(reportDescriptorLength));
    return out;
}

// An unreadable file and an empty attribute both give an empty array. Trimming removes the newline
// sysfs adds, so names can be compared directly.
QByteArray readAttribute(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096).trimmed() : QByteArray();
}

bool writeAttribute(const QString& path, const QByteArray& value, QString* error) {
    QFile file(path);
    // Unbuffered, so the value reaches the kernel in a single write and a refusal shows up here as
    // a short or failed write instead of at a later flush.
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
        file.write(value) == value.size())
        return true;
    if (error)
        *error = path + QStringLiteral(": ") + file.errorString();
    return false;
}

// Reads errno, so it must run before another system call can overwrite it. In build the text is
// made as the argument of fail, before takeApart closes anything.
QString errnoText(const QString& what) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Pads to four digits: 0x5c becomes "0x005c".
QByteArray hex4(quint16 value) {
    return "0x" + QByteArray::number(value, 16).rightJustified(4, '0');
}

// Controllers held by a keyboard of this process, bound or not.
std::mutex& reservedMutex() {
    static std::mutex m;
    return m;
}
QSet<QString>& reserved() {
    // Touched only with reservedMutex held.
    static QSet<QString> set;
    return set;
}

// Picks the first controller, in text order, that neither this process has reserved nor another
// gadget has in its UDC attribute; empty when there is none. With dummy_udc.0 bound and
// dummy_udc.1 free, the second is returned. The lock covers the search and the insertion, so two
// keyboards here cannot choose the same one.
QString reserveController() {
    std::lock_guard<std::mutex> lock(reservedMutex());
    // A copy: names bound by other gadgets go in here only, so they do not stay reserved after
    // those gadgets let go.
    QSet<QString> taken = reserved();
    for (const QString& gadget : QDir(kGadgets).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        taken.insert(QString::fromLatin1(readAttribute(kGadgets + '/' + gadget + "/UDC")));
    QStringList controllers =
        QDir(kControllers).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    std::sort(controllers.begin(), controllers.end());
    for (const QString& name : controllers) {
        if (!taken.contains(name)) {
            reserved().insert(name);
            return name;
        }
    }
    return {};
}

void releaseController(const QString& name) {
    std::lock_guard<std::mutex> lock(reservedMutex());
    reserved().remove(name);
}

} // namespace

// --- the function without files -----------------------------------------------------------

UsbKeyboardFunction::UsbKeyboardFunction(KeyboardSpec spec)
    : m_spec(std::move(spec)), m_states(m_spec.collections.size()) {}

// Distinct numbers in ascending order: collections on interfaces 1, 0, 1 give 0, 1. Endpoints,
// descriptors and strings all follow this order and must keep agreeing on it.
QList<int> UsbKeyboardFunction::interfaceNumbers() const {
    QList<int> list;
    for (const CollectionSpec& c : m_spec.collections) {
        if (!list.contains(c.interfaceNumber))
            list.append(c.interfaceNumber);
    }
    std::sort(list.begin(), list.end());
    return list;
}

// The position in this list is also the number of the FunctionFS file: entry i is opened as
// ep(i+1), so descriptorBlock has to emit endpoints in the same order. With a typing interface 0
// and an interface 1 taking 20-byte outputs, the list is 0x81 with 8 bytes, 0x82 with 64 and 0x03
// with 64.
QList<UsbEndpoint> UsbKeyboardFunction::endpoints() const {
    QList<UsbEndpoint> list;
    quint8 number = 1;
    for (int interfaceNumber : interfaceNumbers()) {
        // One collection that is not typing is enough to turn the whole interface into a 64-byte
        // one.
        bool typing = true;
        bool outEndpoint = false;
        for (const CollectionSpec& c : m_spec.collections) {
            if (c.interfaceNumber != interfaceNumber)
                continue;
            typing = typing && isTyping(c);
            // A receiver's reports go over the air in 20-byte packets, both ways.
            outEndpoint = outEndpoint || c.outputLength == 20;
        }
        // The number goes up for IN and OUT alike, so no two endpoints share one even in opposite
        // directions.
        list.append({interfaceNumber, true, quint8(0x80 | number++), quint16(typing ? 8 : 64)});
        if (outEndpoint)
            list.append({interfaceNumber, false, number++, 64});
    }
    return list;
}

// Builds the same interfaces twice, for full and for high speed; only the polling intervals
// differ. Each interface gives its interface descriptor, its HID descriptor and its endpoints, in
// that order.
QByteArray UsbKeyboardFunction::descriptorBlock() const {
    const QList<UsbEndpoint> eps = endpoints();
    QByteArray speeds[2];
    int counts[2] = {0, 0};
    for (int speed = 0; speed < 2; ++speed) {
        QByteArray& out = speeds[speed];
        for (int interfaceNumber : interfaceNumbers()) {
            const auto own = std::count_if(eps.cbegin(), eps.cend(), [&](const UsbEndpoint& e) {
                return e.interfaceNumber == interfaceNumber;
            });
            const QList<int> collections = [&] {
                QList<int> l;
                for (int i = 0; i < m_spec.collections.size(); ++i)
                    if (m_spec.collections[i].interfaceNumber == interfaceNumber)
                        l.append(i);
                return l;
            }();
            // Subclass and protocol 1/1: a keyboard the firmware can use without a driver.
            const bool boot = collections.size() == 1 &&
                              isTyping(m_spec.collections[collections.first()]) &&
                              !reportIdsOf(m_spec, collections.first()).numbered;
            const QByteArray reportDescriptor = interfaceReportDescriptor(m_spec, interfaceNumber);
            // Nine bytes: length, type 4, number, alternate setting 0, endpoint count, class 3
            // (HID), subclass, protocol and string index. The index is the interface number plus
            // one, which fits the entries of stringsBlock only while the numbers run from 0
            // without gaps.
            out.append(char(9)).append(char(4)).append(char(interfaceNumber)).append(char(0));
            out.append(char(own)).append(char(3)).append(char(boot ? 1 : 0));
            out.append(char(boot ? 1 : 0)).append(char(interfaceNumber + 1));
            out.append(hidDescriptor(int(reportDescriptor.size())));
            // Counts descriptors, not bytes: the interface and its HID descriptor here, each
            // endpoint below.
            counts[speed] += 2;
            for (const UsbEndpoint& e : eps) {
                if (e.interfaceNumber != interfaceNumber)
                    continue;
                // Full speed counts bInterval in frames (ms), high speed as 2^(n-1) microframes.
                const bool slow = e.maxPacket == 8;
                // Typing is polled every 10 ms at full speed and every 64 microframes, or 8 ms, at
                // high speed (2^6). The others get 1 ms at both, since 2^3 microframes are 8 times
                // 125 µs.
                const quint8 interval = speed == 0 ? (slow ? 10 : 1) : (slow ? 7 : 4);
                out.append(char(7)).append(char(5)).append(char(e.address)).append(char(3));
                le16(out, e.maxPacket);
                out.append(char(interval));
                ++counts[speed];
            }
        }
    }
    QByteArray block;
    le32(block, kDescriptorsMagicV2);
    // The total includes this 20-byte header of five 32-bit fields. Two interfaces with three
    // endpoints take 2 * 18 + 3 * 7 = 57 bytes per speed, so 134 in all, and each count is 7.
    le32(block, quint32(20 + speeds[0].size() + speeds[1].size()));
    le32(block, kHasFullSpeed | kHasHighSpeed);
    le32(block, quint32(counts[0]));
    le32(block, quint32(counts[1]));
    return block + speeds[0] + speeds[1];
}

// One language (US English) with one NUL-terminated name per interface, in interfaceNumbers()
// order. The total counts the 16-byte header: "Keys" and "Lighting" need 2 + 5 + 9 bytes, which
// makes 32.
QByteArray UsbKeyboardFunction::stringsBlock() const {
    QByteArray strings;
    le16(strings, 0x0409);
    const QList<int> interfaces = interfaceNumbers();
    for (int interfaceNumber : interfaces) {
        bool typing = true;
        for (const CollectionSpec& c : m_spec.collections)
            if (c.interfaceNumber == interfaceNumber)
                typing = typing && isTyping(c);
        strings.append(typing ? "Keys" : "Lighting").append('\0');
    }
    QByteArray block;
    le32(block, kStringsMagic);
    le32(block, quint32(16 + strings.size()));
    le32(block, quint32(interfaces.size()));
    le32(block, 1);
    return block + strings;
}

// Only decides; the caller does the transfer on ep0. For Take the data stage has not been read
// yet, and the caller hands it to received() afterwards. Runs with the mutex held, as it changes
// counters and collection states.
ControlReply UsbKeyboardFunction::setup(const ControlRequest& r) {
    // For interface requests the low byte of the index is the interface number; a request with
    // anything in the high byte is not answered.
    const int interfaceNumber = r.index & 0xFF;
    if (!interfaceNumbers().contains(interfaceNumber) || (r.index >> 8) != 0)
        return {};
    const quint8 type = quint8(r.value >> 8);
    const quint8 id = quint8(r.value & 0xFF);
    auto answer = [&](const QByteArray& data) {
        // Never sends more than the host asked for: a 63-byte descriptor requested with length 9
        // is cut to 9 bytes.
        return ControlReply{ControlReply::Answer, data.left(r.length)};
    };
    // Collections of other interfaces pass the test. It cannot be true for lack of collections,
    // because the interface was found above.
    const bool typingInterface = std::all_of(
        m_spec.collections.cbegin(), m_spec.collections.cend(), [&](const CollectionSpec& c) {
            return c.interfaceNumber != interfaceNumber || isTyping(c);
        });
    const bool report = (r.requestType == 0x21 && r.request == kSetReport) ||
                        (r.requestType == 0xA1 && r.request == kGetReport);
    // A one-byte output report is the host setting the lock lights, which happens in normal use
    // and is therefore left out of the count.
    const bool lockLights = r.requestType == 0x21 && type == kOutputReport && r.length == 1;
    if (typingInterface && report && !lockLights)
        ++m_typingRequests;
    // 0x81 is a standard request to an interface, device to host; the high byte of the value names
    // the descriptor, 0x22 for the report descriptor and 0x21 for the HID one.
    if (r.requestType == 0x81 && r.request == kGetDescriptor) {
        const QByteArray reportDescriptor = interfaceReportDescriptor(m_spec, interfaceNumber);
        if (r.value == 0x2200)
            return answer(reportDescriptor);
        if (r.value == 0x2100)
            return answer(hidDescriptor(int(reportDescriptor.size())));
        return {};
    }
    if (r.requestType == 0x21) {
        // Acknowledged but not stored, so GET_IDLE and GET_PROTOCOL below give the same bytes
        // whatever the host has set.
        if ((r.request == kSetIdle || r.request == kSetProtocol) && r.length == 0)
            return {ControlReply::Ack, {}};
        // Taken only when a collection owns this report id; otherwise the request is refused
        // before its data is read.
        if (r.request == kSetReport && r.length > 0 &&
            (type == kOutputReport || type == kFeatureReport) &&
            collectionForReport(m_spec, interfaceNumber, id, type == kFeatureReport) >= 0)
            return {ControlReply::Take, {}};
        return {};
    }
    if (r.requestType == 0xA1) {
        if (r.request == kGetIdle)
            return answer(QByteArray(1, '\0'));
        if (r.request == kGetProtocol)
            return answer(QByteArray(1, '\1')); // the report protocol
        if (r.request != kGetReport || type != kFeatureReport)
            return {};
        const int index = collectionForReport(m_spec, interfaceNumber, id, true);
        if (index < 0)
            return {};
        // Counted before the handler runs, so a request the handler declines is included.
        ++m_counters.featureReports;
        const CollectionSpec& c = m_spec.collections[index];
        // The length counts the report id in byte 0, and the handler gets the zeroed buffer with
        // that id already set.
        QByteArray buffer(qsizetype(c.featureLength), '\0');
        buffer[0] = char(id);
        const auto content = detail::handleGetFeature(m_spec, c, m_states[index], buffer);
        if (!content)
            return {};
        return answer(*content);
    }
    return {};
}

// Second half of a request that setup() answered with Take; returns the input reports the keyboard
// sends in response. setup() lets only output and feature reports through, so what is not output
// is feature.
QList<QByteArray> UsbKeyboardFunction::received(const ControlRequest& r, const QByteArray& data) {
    const int interfaceNumber = r.index & 0xFF;
    const quint8 type = quint8(r.value >> 8);
    const quint8 id = quint8(r.value & 0xFF);
    if (type == kOutputReport)
        return outputReport(interfaceNumber, data);
    ++m_counters.featureReports;
    const int index = collectionForReport(m_spec, interfaceNumber, id, true);
    // The id stands both in the request's value and in the first data byte, and the two must
    // agree. A mismatch raises featureReports as well as malformed.
    if (index < 0 || data.isEmpty() || quint8(data[0]) != id) {
        ++m_counters.malformed;
        return {};
    }
    return apply(
        index, detail::handleSetFeature(m_spec, m_spec.collections[index], m_states[index], data));
}

QList<QByteArray> UsbKeyboardFunction::receivedOnEndpoint(int interfaceNumber,
                                                          const QByteArray& data) {
    return outputReport(interfaceNumber, data);
}

// Shared by SET_REPORT and the OUT endpoint. The collection is chosen by the first data byte, not
// by the id in a control request; empty data is looked up as id 0.
QList<QByteArray> UsbKeyboardFunction::outputReport(int interfaceNumber, const QByteArray& data) {
    const int index =
        collectionForReport(m_spec, interfaceNumber, data.isEmpty() ? 0 : quint8(data[0]), false);
    if (index < 0) {
        ++m_counters.malformed;
        return {};
    }
    const CollectionSpec& c = m_spec.collections[index];
    if (isTyping(c)) {
        ++m_typingOutputs; // the kernel sets the lock lights
        return {};
    }
    ++m_counters.outputReports;
    // Only short reports are changed: 7 bytes for an output length of 20 gain 13 zeros, while a
    // longer one is passed on whole.
    QByteArray report = data;
    if (report.size() < qsizetype(c.outputLength))
        report.resize(qsizetype(c.outputLength), '\0'); // as Windows pads a short write
    return apply(index, detail::handleOutputReport(m_spec, c, m_states[index], report));
}

// Records a handler's outcome in the counters and the report log, and passes its input reports
// back for the caller to queue.
QList<QByteArray> UsbKeyboardFunction::apply(int collection, const detail::Outcome& outcome) {
    if (outcome.malformed)
        ++m_counters.malformed;
    if (outcome.codeQuery)
        ++m_counters.codeQueries;
    if (outcome.audioModeQuery)
        ++m_counters.audioModeQueries;
    if (outcome.report) {
        ReceivedReport report = *outcome.report;
        report.keyboard = 0;
        report.collection = collection;
        m_reports.append(std::move(report));
        // Keeps the newest 4096 reports, so a log nobody empties stays bounded. The counter goes
        // on rising and can exceed the list's size.
        while (m_reports.size() > 4096)
            m_reports.removeFirst();
        ++m_counters.reports;
    }
    return outcome.inputs;
}

// Replaces the state of each collection with a fresh one; the report log and the counters survive.
void UsbKeyboardFunction::resetStates() {
    m_states = QList<detail::CollectionState>(m_spec.collections.size());
}

// --- on the bus ------------------------------------------------------------------------------

struct UsbGadgetKeyboard::Impl {
    // Part of the gadget's directory name and of the serial, so keyboards alive together in one
    // process need different ports.
    int port = 1;
    QString serial;
    QString gadget;   // configfs directory
    QString instance; // FunctionFS instance name
    QString mountDir;
    QString controller;
    // True while the gadget directory exists; plug() then skips build(), and takeApart() knows
    // there is something to remove.
    bool built = false;
    bool mounted = false;

    // Guards the function's state, the flags below and the input queue.
    mutable std::mutex mutex;
    // Shared by all waiters, each with its own condition, so changes are announced with
    // notify_all: notify_one could wake the wrong thread.
    std::condition_variable changed;
    UsbKeyboardFunction function;
    bool stopping = false;
    // Set by unplug(); setting it back to None is what releases the ep0 thread.
    HeldRequest holdFor = HeldRequest::None;
    bool holding = false; // the ep0 thread sits on a held request
    // Works once: the first matching request clears it.
    HeldRequest ignoreFor = HeldRequest::None;
    int ignored = 0;
    std::deque<std::pair<int, QByteArray>> inputs; // IN endpoint descriptor, report

    int ep0 = -1;
    QList<int> endpointFds; // in endpoints() order
    // An eventfd that ends the poll in runControl, which the condition variable cannot wake.
    int stopFd = -1;
    korvelin::WorkerThread control{QStringLiteral("korvelin-ffs")};
    korvelin::WorkerThread writer{QStringLiteral("korvelin-ffs-in")};
    korvelin::WorkerThread reader{QStringLiteral("korvelin-ffs-out")};

    explicit Impl(KeyboardSpec spec) : function(std::move(spec)) {}

    // Relies on endpointFds having the order of endpoints(); gives -1 for an interface without an
    // open IN endpoint.
    int inEndpointOf(int interfaceNumber) const {
        const QList<UsbEndpoint> eps = function.endpoints();
        for (int i = 0; i < eps.size(); ++i)
            if (eps[i].in && eps[i].interfaceNumber == interfaceNumber)
                return endpointFds.value(i, -1);
        return -1;
    }

    // With the mutex held.
    void queueInputs(int interfaceNumber, const QList<QByteArray>& reports) {
        // With -1 the write fails with something other than EAGAIN, and the writer drops the
        // report.
        const int fd = inEndpointOf(interfaceNumber);
        for (const QByteArray& report : reports)
            inputs.emplace_back(fd, report);
        if (!reports.isEmpty())
            changed.notify_all();
    }

    static bool holds(HeldRequest held, const ControlRequest& r) {
        const quint8 type = quint8(r.value >> 8);
        if (held == HeldRequest::SetFeature)
            return r.requestType == 0x21 && r.request == kSetReport && type == kFeatureReport;
        if (held == HeldRequest::GetFeature)
            return r.requestType == 0xA1 && r.request == kGetReport && type == kFeatureReport;
        return false;
    }

    // Decides under the lock but does the ep0 transfer without it, so a slow host does not block
    // the other threads or the accessors. A held or ignored request returns before
    // function.setup() and leaves its counters alone.
    void serveSetup(const ControlRequest& r) {
        ControlReply reply;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (holdFor != HeldRequest::None && holds(holdFor, r)) {
                // Left unanswered until the unplug has happened.
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return stopping || holdFor == HeldRequest::None; });
                holding = false;
                return;
            }
            if (ignoreFor != HeldRequest::None && holds(ignoreFor, r)) {
                // Cleared before the wait, so the host's next attempt gets a normal answer.
                ignoreFor = HeldRequest::None;
                ++ignored;
                changed.notify_all();
                // ep0 reads as this request's data stage until the host's next request
                // cancels it: wait out the host's time-out before reading again.
                changed.wait_for(lock, std::chrono::milliseconds(5500), [&] { return stopping; });
                return;
            }
            reply = function.setup(r);
        }
        char none = 0;
        switch (reply.kind) {
        case ControlReply::Answer: {
            [[maybe_unused]] const ssize_t n =
                ::write(ep0, reply.data.constData(), size_t(reply.data.size()));
            break;
        }
        case ControlReply::Take: {
            QByteArray data(r.length, '\0');
            // Waits for the host's data without the lock, which is taken again below for the
            // function and the queue.
            const ssize_t n = ::read(ep0, data.data(), size_t(data.size()));
            if (n < 0)
                return; // cancelled by the host
            data.resize(n);
            std::lock_guard<std::mutex> lock(mutex);
            queueInputs(r.index & 0xFF, function.received(r, data));
            break;
        }
        case ControlReply::Ack: {
            // There is no data stage; a zero-length read completes the request.
            [[maybe_unused]] const ssize_t n = ::read(ep0, &none, 0);
            break;
        }
        case ControlReply::Stall:
            // The wrong direction halts ep0: the host's request fails with EPIPE.
            if (r.requestType & 0x80) {
                [[maybe_unused]] const ssize_t n = ::read(ep0, &none, 0);
            } else {
                [[maybe_unused]] const ssize_t n = ::write(ep0, &none, 0);
            }
            break;
        }
    }

    void runControl() {
        // The stop descriptor is examined first after each poll, so stopping wins over events
        // still waiting on ep0.
        pollfd polls[2] = {{ep0, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            if (::poll(polls, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (polls[1].revents != 0)
                return;
            if (polls[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                return;
            unsigned char events[4 * kEventSize];
            const ssize_t n = ::read(ep0, events, sizeof events);
            if (n < 0) {
                // None of these ends the thread: an interrupted call, nothing to read, a request
                // the host has cancelled, or a stalled one. Any other error does.
                if (errno == EINTR || errno == EAGAIN || errno == EIDRM || errno == EL2HLT)
                    continue;
                return;
            }
            // One read can bring several events: 24 bytes are handled at offsets 0 and 12.
            for (ssize_t at = 0; at + kEventSize <= n; at += kEventSize) {
                const unsigned char* e = events + at;
                const quint8 type = e[8];
                if (type == Unbind) {
                    std::lock_guard<std::mutex> lock(mutex);
                    // A keyboard taken off its controller starts again from fresh collection
                    // states, as after a loss of power.
                    function.resetStates();
                } else if (type == Setup) {
                    // The 16-bit fields arrive low byte first: 05 03 in bytes 2 and 3 gives the
                    // value 0x0305.
                    const ControlRequest r{e[0], e[1], quint16(e[2] | e[3] << 8),
                                           quint16(e[4] | e[5] << 8), quint16(e[6] | e[7] << 8)};
                    serveSetup(r);
                }
            }
        }
    }

    // Waits a little, or until stopping; false when stopping.
    bool pause(std::unique_lock<std::mutex>& lock) {
        changed.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping; });
        return !stopping;
    }

    void runWriter() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !inputs.empty(); });
            if (stopping)
                return;
            // Copied out and removed before the write, because the lock is dropped there and the
            // queue can change meanwhile.
            auto [fd, report] = inputs.front();
            inputs.pop_front();
            // Until the host has enabled the endpoint a write fails with EAGAIN; after an
            // unplug the report is lost, as a real keyboard's would be.
            for (int attempt = 0; attempt < 400; ++attempt) {
                // At most 400 tries with 5 ms pauses, so a report is given up after about two
                // seconds. Reports behind it wait that long too, which keeps their order.
                lock.unlock();
                const ssize_t n = ::write(fd, report.constData(), size_t(report.size()));
                // Saved at once, as locking the mutex may change errno.
                const int error = errno;
                lock.lock();
                if (n >= 0 || error != EAGAIN || !pause(lock))
                    break;
            }
        }
    }

    void runReader(int fd, int interfaceNumber) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            lock.unlock();
            // As large as the OUT endpoint's packets in endpoints().
            QByteArray data(64, '\0');
            const ssize_t n = ::read(fd, data.data(), size_t(data.size()));
            lock.lock();
            if (n > 0) {
                data.resize(n);
                queueInputs(interfaceNumber, function.receivedOnEndpoint(interfaceNumber, data));
            } else if (!pause(lock)) {
                break; // not enabled, or unplugged: wait for the host
            }
        }
    }

    bool build(QString* error);
    void takeApart();
    void stopThreads();
};

// Makes everything up to, but not including, the binding to the controller. Each failure goes
// through fail, where takeApart undoes the steps already done, so plug() can be tried again.
bool UsbGadgetKeyboard::Impl::build(QString* error) {
    auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        takeApart();
        return false;
    };
    controller = reserveController();
    if (controller.isEmpty())
        return fail(QStringLiteral("no free USB device controller in ") + kControllers);
    const KeyboardSpec& spec = function.spec();
    // Process id and port keep names apart: process 1234 with port 1 gets the directory
    // korvelin1234p1 and the instance kv1234p1.
    const QString tag = QStringLiteral("%1p%2").arg(::getpid()).arg(port);
    gadget = kGadgets + QStringLiteral("/korvelin") + tag;
    instance = QStringLiteral("kv") + tag;
    if (!QDir().mkpath(gadget + "/strings/0x409") ||
        !QDir().mkpath(gadget + "/configs/c.1/strings/0x409"))
        return fail(QStringLiteral("cannot make the gadget ") + gadget);
    built = true;
    // All set before plug() binds the gadget, since the host reads them on connection. In
    // bmAttributes, 0xa0 is the mandatory bit 0x80 plus remote wakeup, 0x20.
    const QList<std::pair<QString, QByteArray>> attributes = {
        {"idVendor", hex4(spec.vendorId)},
        {"idProduct", hex4(spec.productId)},
        {"bcdDevice", hex4(spec.release)},
        {"bcdUSB", "0x0200"},
        {"strings/0x409/manufacturer", "Tovix"},
        {"strings/0x409/product", spec.product.toUtf8()},
        {"strings/0x409/serialnumber", serial.toUtf8()},
        {"configs/c.1/MaxPower", "100"},
        {"configs/c.1/bmAttributes", "0xa0"},
        {"configs/c.1/strings/0x409/configuration", "Tovix"},
    };
    for (const auto& [name, value] : attributes)
        if (!writeAttribute(gadget + '/' + name, value, error))
            return fail(*error);
    // Making this directory creates the FunctionFS instance, which must exist before the mount
    // below can name it; the link puts the function into the configuration.
    const QString functionDir = gadget + "/functions/ffs." + instance;
    if (!QDir().mkdir(functionDir) ||
        ::symlink(functionDir.toLocal8Bit().constData(),
                  (gadget + "/configs/c.1/ffs." + instance).toLocal8Bit().constData()) != 0)
        return fail(errnoText(functionDir));

    QByteArray mountTemplate = (QDir::tempPath() + "/korvelin-ffs-XXXXXX").toLocal8Bit();
    // Replaces the X's in place, so from here on mountTemplate holds the real path.
    if (!::mkdtemp(mountTemplate.data()))
        return fail(errnoText(QStringLiteral("mkdtemp")));
    mountDir = QString::fromLocal8Bit(mountTemplate);
    if (::mount(instance.toLocal8Bit().constData(), mountTemplate.constData(), "functionfs", 0,
                nullptr) != 0)
        return fail(errnoText(QStringLiteral("mount functionfs")));
    mounted = true;
    ep0 = ::open((mountDir + "/ep0").toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0)
        return fail(errnoText(QStringLiteral("ep0")));
    // FunctionFS expects the descriptors first and the strings second, and creates the ep1, ep2...
    // files only after both. A short write counts as failure.
    const QByteArray descriptors = function.descriptorBlock();
    const QByteArray strings = function.stringsBlock();
    if (::write(ep0, descriptors.constData(), size_t(descriptors.size())) != descriptors.size())
        return fail(errnoText(QStringLiteral("ep0 descriptors")));
    if (::write(ep0, strings.constData(), size_t(strings.size())) != strings.size())
        return fail(errnoText(QStringLiteral("ep0 strings")));
    const QList<UsbEndpoint> eps = function.endpoints();
    for (int i = 0; i < eps.size(); ++i) {
        // Non-blocking only while the host has not enabled it: a transfer still waits.
        const int fd = ::open((mountDir + QStringLiteral("/ep%1").arg(i + 1)).toLocal8Bit(),
                              (eps[i].in ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return fail(errnoText(QStringLiteral("ep%1").arg(i + 1)));
        endpointFds.append(fd);
    }
    // Made before the threads start, because runControl polls it from the beginning.
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0)
        return fail(errnoText(QStringLiteral("eventfd")));
    // Sets the flag under the lock; otherwise a thread could test its condition, miss the
    // notification and sleep on.
    auto wake = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        changed.notify_all();
    };
    // The ep0 thread may be waiting on the condition variable or sitting in poll, so stopping it
    // needs both the flag and the eventfd.
    control.start([this] { runControl(); },
                  [this, wake] {
                      wake();
                      const quint64 one = 1;
                      [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof one);
                  });
    writer.start([this] { runWriter(); }, wake);
    // There is a single reader thread, so this counts on at most one interface having an OUT
    // endpoint.
    for (int i = 0; i < eps.size(); ++i) {
        if (!eps[i].in) {
            reader.start(
                [this, fd = endpointFds[i], n = eps[i].interfaceNumber] { runReader(fd, n); },
                wake);
        }
    }
    return true;
}

void UsbGadgetKeyboard::Impl::stopThreads() {
    control.stop();
    writer.stop();
    reader.stop();
}

// Undoes build() from whatever point it reached: each step checks its own flag or descriptor and
// resets it, so a further call finds nothing left to remove.
void UsbGadgetKeyboard::Impl::takeApart() {
    if (built)
        writeAttribute(gadget + "/UDC", "\n", nullptr);
    // The threads must be gone before the descriptors are closed, or they could use a number the
    // system has given to another file.
    stopThreads();
    for (int fd : std::as_const(endpointFds))
        ::close(fd);
    endpointFds.clear();
    if (ep0 >= 0)
        ::close(ep0);
    ep0 = -1;
    if (stopFd >= 0)
        ::close(stopFd);
    stopFd = -1;
    // Only after all of its files are closed, as a mount in use refuses to be unmounted.
    if (mounted)
        ::umount(mountDir.toLocal8Bit().constData());
    mounted = false;
    if (!mountDir.isEmpty())
        QDir().rmdir(mountDir);
    mountDir.clear();
    if (built) {
        ::unlink((gadget + "/configs/c.1/ffs." + instance).toLocal8Bit().constData());
        for (const char* dir : {"/configs/c.1/strings/0x409", "/configs/c.1"})
            QDir().rmdir(gadget + dir);
        QDir().rmdir(gadget + "/functions/ffs." + instance);
        QDir().rmdir(gadget + "/strings/0x409");
        QDir().rmdir(gadget);
    }
    built = false;
    if (!controller.isEmpty())
        releaseController(controller);
    controller.clear();
    // Prepares for another build(): a set stop flag would end the new threads at once, and queued
    // reports name descriptors that are now closed.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    inputs.clear();
}

// Nothing is created on the system until plug().
UsbGadgetKeyboard::UsbGadgetKeyboard(KeyboardSpec spec, int port)
    : d(std::make_unique<Impl>(std::move(spec))) {
    d->port = port;
    // The host reports this serial back, and hidrawNode() finds the device by it.
    d->serial = QStringLiteral("korvelin-%1-%2").arg(d->function.spec().code).arg(port);
}

UsbGadgetKeyboard::~UsbGadgetKeyboard() {
    d->takeApart();
}

// Looks without creating anything. A controller only has to exist here; whether one is free is
// found out by build().
bool UsbGadgetKeyboard::available(QString* why) {
    auto no = [why](const QString& text) {
        if (why)
            *why = text;
        return false;
    };
    if (::geteuid() != 0)
        return no(QStringLiteral("a USB gadget is made by root"));
    if (!QDir(kGadgets).exists())
        return no(kGadgets + QStringLiteral(" is missing (configfs, libcomposite)"));
    // functionfs itself is registered with the first function made.
    if (!QDir(QStringLiteral("/sys/module/usb_f_fs")).exists())
        return no(QStringLiteral("no FunctionFS (usb_f_fs)"));
    if (QDir(kControllers).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System).isEmpty())
        return no(QStringLiteral("no USB device controller (dummy_hcd)"));
    return true;
}

const KeyboardSpec& UsbGadgetKeyboard::spec() const {
    return d->function.spec();
}

bool UsbGadgetKeyboard::plug(QString* error) {
    // Built on the first call only. After unplug() the gadget, its threads and its controller are
    // kept, so plugging in again is just the write to UDC.
    if (!d->built && !d->build(error))
        return false;
    // ep0 is read from already: the host's first requests are answered.
    return writeAttribute(d->gadget + "/UDC", d->controller.toLatin1(), error);
}

// Can cut the connection in the middle of a request: the ep0 thread is told to hold the next
// matching one, the controller is unbound, then the thread is released. If no such request arrives
// within timeoutMs, the unplug still happens but the result is false. Nothing built counts as
// success.
bool UsbGadgetKeyboard::unplug(HeldRequest during, int timeoutMs) {
    if (!d->built)
        return true;
    bool held = true;
    if (during != HeldRequest::None) {
        std::unique_lock<std::mutex> lock(d->mutex);
        d->holdFor = during;
        held = d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return d->holding; });
    }
    // A newline empties the UDC file (an empty write changes nothing).
    const bool unbound = writeAttribute(d->gadget + "/UDC", "\n", nullptr);
    {
        // Only after unbinding: released earlier, the thread would go back to reading ep0 while
        // the host is still connected.
        std::lock_guard<std::mutex> lock(d->mutex);
        d->holdFor = HeldRequest::None;
        d->changed.notify_all();
    }
    return held && unbound;
}

QList<int> UsbGadgetKeyboard::interfaceNumbers() const {
    return d->function.interfaceNumbers(); // fixed at construction: no lock needed
}

// Polls every 20 ms until each interface has its node. The check comes before the clock, so a
// timeout of 0 still looks once.
bool UsbGadgetKeyboard::waitUntilPresent(int timeoutMs) const {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool all = true;
        for (int interfaceNumber : interfaceNumbers())
            all = all && !hidrawNode(interfaceNumber).isEmpty();
        if (all)
            return true;
        if (clock.elapsed() >= timeoutMs)
            return false;
        ::usleep(20 * 1000);
    }
}

QString UsbGadgetKeyboard::hidrawNode(int interfaceNumber) const {
    const QDir classDir(QStringLiteral("/sys/class/hidraw"));
    const QByteArray wantedUniq = d->serial.toUtf8();
    // The slash matters: a path ending in /input11 does not match interface 1, whose path looks
    // like usb-dummy_hcd.0-1/input1.
    const QByteArray wantedPhys = "/input" + QByteArray::number(interfaceNumber);
    for (const QString& node :
         classDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        QFile file(classDir.filePath(node) + QStringLiteral("/device/uevent"));
        // A node can disappear between the listing and this open, so a failure only skips it.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray uniq;
        QByteArray phys;
        for (const QByteArray& line : file.read(8192).split('\n')) {
            if (line.startsWith("HID_UNIQ="))
                uniq = line.mid(9);
            else if (line.startsWith("HID_PHYS="))
                phys = line.mid(9);
        }
        // The sysfs entry can appear before the device file, so the node counts only once it is
        // there to be opened.
        if (uniq == wantedUniq && phys.endsWith(wantedPhys) &&
            QFile::exists(QStringLiteral("/dev/") + node))
            return QStringLiteral("/dev/") + node;
    }
    return {};
}

QList<ReceivedReport> UsbGadgetKeyboard::reports() const {
    // Returns a copy, as the ep0 and reader threads may add reports at any moment.
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->function.reports();
}

QList<ReceivedReport> UsbGadgetKeyboard::takeReports() {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Fetches and empties under one lock, so a report arriving in between is not lost as it could
    // be with reports() followed by clearReports().
    return std::exchange(d->function.reports(), {});
}

void UsbGadgetKeyboard::clearReports() {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Empties the log only; counters() keeps its totals.
    d->function.reports().clear();
}

KeyboardCounters UsbGadgetKeyboard::counters() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->function.counters();
}

// Affects one request. A new call replaces a choice not yet used, and None withdraws it.
void UsbGadgetKeyboard::ignoreNext(HeldRequest request) {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ignoreFor = request;
}

int UsbGadgetKeyboard::ignoredRequests() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->ignored;
}

QString UsbGadgetKeyboard::serial() const {
    return d->serial;
}

// Empty until plug() has built the gadget, and again after a failed build.
QString UsbGadgetKeyboard::controller() const {
    return d->controller;
}

int UsbGadgetKeyboard::typingInterfaceRequests() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->function.typingInterfaceRequests();
}

int UsbGadgetKeyboard::typingOutputReports() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->function.typingOutputReports();
}

} // namespace korvelin::vkbd
