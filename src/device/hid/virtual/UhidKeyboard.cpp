/*
 * Presents a KeyboardSpec to the Linux kernel as a set of uhid devices, one per interface number,
 * so that hidraw nodes appear for it. create() builds a report descriptor per interface, registers
 * each through its own /dev/uhid descriptor and then starts a reader thread. That thread waits in
 * poll(), picks the collection an event is meant for, lets the KeyboardModel functions interpret
 * the bytes and writes replies back to the same descriptor. Reports, counters, model states and
 * the descriptor map are shared with the calling threads under one mutex, and waitForReports()
 * sleeps on its condition variable. destroy() has to stop the reader before it closes the
 * descriptors.
 */
#include "device/hid/virtual/UhidKeyboard.h"

#include "core/WorkerThread.h"
#include "device/hid/virtual/KeyboardModel.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/uhid.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvelin::vkbd {

namespace {

constexpr quint8 kWirelessId = 0x13;
constexpr quint8 kConsumerId = 0x01;
constexpr quint8 kKeyboardId = 0x02;
constexpr quint16 kBusUsb = 0x03;

// The standard boot keyboard: 8 input bytes, 1 output byte (the lock lights).
const unsigned char kBootKeyboard[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

bool isBootKeyboard(const CollectionSpec& c) {
    // The lengths include the report-id byte, so 9 and 2 stand for the 8 input bytes and 1 output
    // byte of the fixed descriptor above.
    return c.usagePage == 0x0001 && c.usage == 0x0006 && c.inputLength == 9 &&
           c.outputLength == 2 && c.featureLength == 0;
}

QList<int> collectionsOf(const KeyboardSpec& keyboard, int interfaceNumber) {
    QList<int> list;
    for (int i = 0; i < keyboard.collections.size(); ++i) {
        if (keyboard.collections[i].interfaceNumber == interfaceNumber)
            list.append(i);
    }
    return list;
}

// Short items with the smallest data size that holds the value.
void item(QByteArray& out, quint8 tag, quint32 value) {
    // The low two bits of the tag byte give the data size, with 3 meaning four bytes, so tags are
    // passed with those bits clear. A report count of 519 (0x0207) under tag 0x94 becomes 96 07
    // 02.
    if (value <= 0xFF) {
        out.append(char(tag | 1)).append(char(value));
    } else if (value <= 0xFFFF) {
        out.append(char(tag | 2)).append(char(value & 0xFF)).append(char(value >> 8));
    } else {
        out.append(char(tag | 3));
        for (int i = 0; i < 4; ++i)
            out.append(char((value >> (8 * i)) & 0xFF));
    }
}

// `bytes` data bytes of one report kind (main item tag 0x80 input, 0x90 output, 0xB0 feature).
void byteReport(QByteArray& out, quint8 mainTag, bool numbered, quint8 id, quint32 bytes) {
    if (bytes == 0)
        return;
    if (numbered)
        item(out, 0x84, id);
    item(out, 0x74, 8);                                           // report size
    item(out, 0x94, bytes);                                       // report count
    item(out, 0x14, 0);                                           // logical minimum
    // Written out by hand because this field is signed: item() would store 255 in a single byte,
    // which a HID parser reads as -1.
    out.append(char(0x26)).append(char(0xFF)).append(char(0x00)); // logical maximum 255
    item(out, 0x08, 1);                                           // usage
    item(out, mainTag, 0x02);                                     // data, variable
}

quint32 dataBytes(quint32 capsLength) {
    // A 20-byte report has 19 data bytes; a length of 0 or 1 means there is no such report.
    return capsLength > 1 ? capsLength - 1 : 0; // the count includes the report-id byte
}

QByteArray readSmallFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as empty, so ueventValue() then finds no key in it.
    return file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
}

QByteArray ueventValue(const QByteArray& uevent, const QByteArray& key) {
    for (const QByteArray& line : uevent.split('\n')) {
        // The "=" is part of the match, so a longer key that merely begins with the same letters
        // is not taken.
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return {};
}

} // namespace

CollectionReportIds reportIdsOf(const KeyboardSpec& keyboard, int collection) {
    CollectionReportIds ids;
    const CollectionSpec& c = keyboard.collections.at(collection);
    if (isBootKeyboard(c)) {
        // A boot keyboard alone on its interface uses the fixed descriptor, which has no report
        // ids. Next to other collections it needs one, because ids apply to a HID interface as a
        // whole.
        ids.numbered = collectionsOf(keyboard, c.interfaceNumber).size() > 1;
        ids.inputOutput = kKeyboardId;
        return ids;
    }
    if (c.usagePage == 0x000C) {
        ids.inputOutput = kConsumerId;
        return ids;
    }
    // The keyboard's reports carry their id in byte 0: 0x13 on the wireless link, the query
    // id on the 64-byte reports; frames go out with either feature id.
    ids.inputOutput =
        c.inputLength == 20 || c.outputLength == 20 ? kWirelessId : keyboard.longQueryReportId;
    if (c.featureLength > 0)
        ids.feature = keyboard.featureReportIds;
    return ids;
}

int collectionForReport(const KeyboardSpec& keyboard, int interfaceNumber, quint8 firstByte,
                        bool feature) {
    // An exact id match wins. Otherwise the first collection with a report of this kind gets the
    // data, which covers unnumbered reports and leaves the verdict on unknown ids to the model.
    // The blank wireless report starts with 0x00 and takes this way when no collection there uses
    // id 0.
    int fallback = -1;
    for (int index : collectionsOf(keyboard, interfaceNumber)) {
        const CollectionSpec& c = keyboard.collections[index];
        // A collection without reports of this kind is never returned, so callers can count on a
        // non-zero length at the index they get.
        if ((feature ? c.featureLength : c.outputLength) == 0)
            continue;
        const CollectionReportIds ids = reportIdsOf(keyboard, index);
        const bool idMatches =
            feature ? ids.feature.contains(firstByte) : ids.inputOutput == firstByte;
        if (ids.numbered && idMatches)
            return index;
        if (fallback < 0)
            fallback = index;
    }
    return fallback;
}

QByteArray interfaceReportDescriptor(const KeyboardSpec& keyboard, int interfaceNumber) {
    QByteArray out;
    for (int index : collectionsOf(keyboard, interfaceNumber)) {
        const CollectionSpec& c = keyboard.collections[index];
        const CollectionReportIds ids = reportIdsOf(keyboard, index);
        // The fixed descriptor already holds its own collection start and end, so nothing may be
        // added around it.
        if (isBootKeyboard(c) && !ids.numbered) {
            out.append(reinterpret_cast<const char*>(kBootKeyboard), sizeof kBootKeyboard);
            continue;
        }
        item(out, 0x04, c.usagePage);
        item(out, 0x08, c.usage);
        item(out, 0xA0, 0x01); // application collection
        if (c.usagePage == 0x000C) {
            // Consumer keys: 16-bit usages.
            item(out, 0x84, ids.inputOutput);
            item(out, 0x14, 0);
            item(out, 0x24, 0x03FF);
            item(out, 0x18, 0);
            item(out, 0x28, 0x03FF);
            item(out, 0x74, 16);
            // Two data bytes per key: an input length of 3 leaves 2 data bytes and so one usage.
            item(out, 0x94, dataBytes(c.inputLength) / 2);
            // Flag 0 declares an array: each field holds the usage of a pressed key, not the state
            // of one fixed key.
            item(out, 0x80, 0x00);
        } else {
            byteReport(out, 0x80, true, ids.inputOutput, dataBytes(c.inputLength));
            byteReport(out, 0x90, true, ids.inputOutput, dataBytes(c.outputLength));
            // Every feature id gets a report of its own with the same length, so a frame can be
            // sent under any of them.
            for (quint8 id : ids.feature)
                byteReport(out, 0xB0, true, id, dataBytes(c.featureLength));
        }
        out.append(char(0xC0));
    }
    return out;
}

struct UhidKeyboard::Impl {
    KeyboardSpec spec;
    int port = 1;
    QString uniq;

    // Guards the map, states, reports and counters below. It is not recursive, so code running
    // inside handle() must not call a member that locks it.
    mutable std::mutex mutex;
    mutable std::condition_variable reportsChanged;
    QMap<int, int> fds; // interface number -> /dev/uhid descriptor
    // Runs parallel to spec.collections: the same index addresses both.
    QList<detail::CollectionState> states;
    QList<ReceivedReport> reports;
    KeyboardCounters counters;
    // Event descriptor that ends the reader's poll(); -1 while there is none.
    int stopFd = -1;
    korvelin::WorkerThread reader{QStringLiteral("korvelin-uhid")};

    int collectionFor(int interfaceNumber, quint8 firstByte, bool feature) const {
        return collectionForReport(spec, interfaceNumber, firstByte, feature);
    }

    static bool send(int fd, const uhid_event& event) {
        // One write carries one whole event, so a partial write counts as failure.
        const ssize_t n = ::write(fd, &event, sizeof event);
        return n == ssize_t(sizeof event);
    }
    static void sendInput(int fd, const QByteArray& report) {
        uhid_event event{};
        event.type = UHID_INPUT2;
        // Capped at the size of the event's data array, which keeps the copy below within it.
        event.u.input2.size = quint16(qMin<qsizetype>(report.size(), UHID_DATA_MAX));
        std::memcpy(event.u.input2.data, report.constData(), event.u.input2.size);
        send(fd, event);
    }

    // With the mutex held.
    void apply(int fd, int collection, const detail::Outcome& outcome) {
        if (outcome.malformed)
            ++counters.malformed;
        if (outcome.codeQuery)
            ++counters.codeQueries;
        if (outcome.audioModeQuery)
            ++counters.audioModeQueries;
        for (const QByteArray& input : outcome.inputs)
            sendInput(fd, input);
        if (outcome.report) {
            ReceivedReport report = *outcome.report;
            report.keyboard = 0;
            report.collection = collection;
            reports.append(std::move(report));
            // Bounds the memory of a long session by dropping the oldest reports; counters.reports
            // keeps counting past the limit.
            while (reports.size() > 4096)
                reports.removeFirst();
            ++counters.reports;
            reportsChanged.notify_all();
        }
    }

    void handle(int interfaceNumber, int fd, const uhid_event& event) {
        // Held for the whole event, replies included, so other threads never see a report without
        // its matching counter.
        std::lock_guard<std::mutex> lock(mutex);
        switch (event.type) {
        case UHID_OPEN:
            ++counters.opened;
            break;
        case UHID_CLOSE:
            ++counters.closed;
            break;
        case UHID_OUTPUT: {
            ++counters.outputReports;
            const QByteArray data(reinterpret_cast<const char*>(event.u.output.data),
                                  qMin<int>(event.u.output.size, UHID_DATA_MAX));
            const int index =
                collectionFor(interfaceNumber, data.isEmpty() ? 0 : quint8(data[0]), false);
            if (index < 0) {
                ++counters.malformed;
                break;
            }
            QByteArray report = data;
            const qsizetype length = qsizetype(spec.collections[index].outputLength);
            // The model refuses anything shorter than its 20 or 64 bytes, so without the padding a
            // short write would count as malformed.
            if (report.size() < length)
                report.resize(length, '\0'); // as Windows pads a short write
            apply(fd, index,
                  detail::handleOutputReport(spec, spec.collections[index], states[index], report));
            break;
        }
        case UHID_SET_REPORT: {
            ++counters.featureReports;
            const QByteArray data(reinterpret_cast<const char*>(event.u.set_report.data),
                                  qMin<int>(event.u.set_report.size, UHID_DATA_MAX));
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            // The kernel matches a reply to the waiting request by this id. A reply goes out on
            // failure too, or the process that sent the report would hang until the kernel gave up
            // waiting.
            reply.u.set_report_reply.id = event.u.set_report.id;
            // The collection is chosen by the request's report number, while the model checks the
            // id in byte 0 of the data itself. Other report types are answered with EIO.
            const int index = event.u.set_report.rtype == UHID_FEATURE_REPORT
                                  ? collectionFor(interfaceNumber, event.u.set_report.rnum, true)
                                  : -1;
            if (index < 0) {
                ++counters.malformed;
                reply.u.set_report_reply.err = EIO;
            } else {
                // A malformed report is taken and ignored, as by the keyboard.
                apply(fd, index,
                      detail::handleSetFeature(spec, spec.collections[index], states[index], data));
            }
            send(fd, reply);
            break;
        }
        case UHID_GET_REPORT: {
            ++counters.featureReports;
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = event.u.get_report.id;
            const quint8 rnum = event.u.get_report.rnum;
            const int index = event.u.get_report.rtype == UHID_FEATURE_REPORT
                                  ? collectionFor(interfaceNumber, rnum, true)
                                  : -1;
            std::optional<QByteArray> answer;
            if (index >= 0) {
                // An index from collectionFor() has a non-zero feature length, so byte 0 exists.
                QByteArray buffer(qsizetype(spec.collections[index].featureLength), '\0');
                buffer[0] = char(rnum);
                answer =
                    detail::handleGetFeature(spec, spec.collections[index], states[index], buffer);
            }
            if (!answer) {
                // Reached for an unknown collection and also when the model gives no answer, as
                // for a spec with answersQueries off.
                reply.u.get_report_reply.err = EIO;
            } else {
                // The reply carries the report-id byte, as hidraw hands it on.
                const int size = int(qMin<qsizetype>(answer->size(), UHID_DATA_MAX));
                reply.u.get_report_reply.size = quint16(size);
                std::memcpy(reply.u.get_report_reply.data, answer->constData(), size_t(size));
            }
            send(fd, reply);
            break;
        }
        default: // start, stop: nothing to do
            break;
        }
    }

    // Works on its own copy of the descriptor map, so it can poll without the mutex. The
    // descriptors therefore have to stay open until this function has returned.
    void run(QMap<int, int> devices, int stop) {
        std::vector<pollfd> polls;
        std::vector<int> interfaces;
        for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
            polls.push_back(pollfd{it.value(), POLLIN, 0});
            interfaces.push_back(it.key());
        }
        // The stop descriptor goes last; the loop over the devices below leaves out that slot, and
        // interfaces has no entry for it.
        polls.push_back(pollfd{stop, POLLIN, 0});
        for (;;) {
            if (::poll(polls.data(), polls.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Checked before the devices, so events still queued when a stop is requested are not
            // handled.
            if (polls.back().revents != 0)
                return;
            for (size_t i = 0; i + 1 < polls.size(); ++i) {
                // An error on one device ends the reader for all interfaces.
                if (polls[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                    return;
                if (!(polls[i].revents & POLLIN))
                    continue;
                // Cleared for each read, so a short event leaves zeros in the remaining fields and
                // nothing from the previous one.
                uhid_event event{};
                const ssize_t n = ::read(polls[i].fd, &event, sizeof event);
                if (n > 0)
                    handle(interfaces[i], polls[i].fd, event);
            }
        }
    }
};

UhidKeyboard::UhidKeyboard(KeyboardSpec spec, int port) : d(std::make_unique<Impl>()) {
    // The parameter is empty after the move, so the lines below read d->spec. Nothing is opened
    // yet; that is left to create().
    d->spec = std::move(spec);
    d->port = port;
    d->uniq = QStringLiteral("korvelin-%1-%2").arg(d->spec.code).arg(port);
    d->states = QList<detail::CollectionState>(d->spec.collections.size());
}

UhidKeyboard::~UhidKeyboard() {
    destroy();
}

bool UhidKeyboard::available(QString* why) {
    // Opening the file registers no device, so this probe leaves nothing behind.
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("/dev/uhid: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

const KeyboardSpec& UhidKeyboard::spec() const {
    return d->spec;
}

QList<int> UhidKeyboard::interfaceNumbers() const {
    QList<int> list;
    // Several collections can share an interface, but each number is listed once, in ascending
    // order.
    for (const CollectionSpec& c : d->spec.collections) {
        if (!list.contains(c.interfaceNumber))
            list.append(c.interfaceNumber);
    }
    std::sort(list.begin(), list.end());
    return list;
}

QString UhidKeyboard::phys(int interfaceNumber) const {
    // Port 1 and interface 2 give "usb-0000:00:14.0-1/input2". create() registers this text and
    // hidrawNode() searches for it, so both have to go through this function.
    return QStringLiteral("usb-0000:00:14.0-%1/input%2").arg(d->port).arg(interfaceNumber);
}

QString UhidKeyboard::uniq() const {
    return d->uniq;
}

bool UhidKeyboard::create(QString* error) {
    // A repeated call starts over with new devices and fresh model states, while collected reports
    // and counters carry on.
    destroy();
    auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        // Takes the mutex itself, so fail() must be called without holding it. That is why the
        // insert below has a scope of its own.
        std::lock_guard<std::mutex> lock(d->mutex);
        for (int fd : std::as_const(d->fds))
            ::close(fd); // closing the file destroys its device
        d->fds.clear();
        return false;
    };
    for (int interfaceNumber : interfaceNumbers()) {
        const QByteArray descriptor = interfaceReportDescriptor(d->spec, interfaceNumber);
        if (descriptor.isEmpty() || descriptor.size() > HID_MAX_DESCRIPTOR_SIZE)
            return fail(QStringLiteral("interface %1: no descriptor").arg(interfaceNumber));
        const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return fail(
                QStringLiteral("/dev/uhid: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            // Stored before the device is registered, so that fail() also closes this descriptor
            // if the next step goes wrong.
            d->fds.insert(interfaceNumber, fd);
        }
        uhid_event event{};
        event.type = UHID_CREATE2;
        auto copy = [](__u8* to, size_t size, const QString& text) {
            // One byte is held back, and the event starts out zeroed, so the text always ends in a
            // zero. A longer text is cut.
            const QByteArray bytes = text.toUtf8().left(qsizetype(size) - 1);
            std::memcpy(to, bytes.constData(), size_t(bytes.size()));
        };
        copy(event.u.create2.name, sizeof event.u.create2.name, d->spec.product);
        copy(event.u.create2.phys, sizeof event.u.create2.phys, phys(interfaceNumber));
        copy(event.u.create2.uniq, sizeof event.u.create2.uniq, d->uniq);
        event.u.create2.rd_size = quint16(descriptor.size());
        event.u.create2.bus = kBusUsb;
        event.u.create2.vendor = d->spec.vendorId;
        event.u.create2.product = d->spec.productId;
        event.u.create2.version = d->spec.release;
        std::memcpy(event.u.create2.rd_data, descriptor.constData(), size_t(descriptor.size()));
        if (!Impl::send(fd, event))
            return fail(
                QStringLiteral("UHID_CREATE2: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    }
    d->stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (d->stopFd < 0)
        return fail(QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    QMap<int, int> devices;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // The reader gets a copy taken here; events the kernel sends before it runs wait in the
        // descriptors.
        devices = d->fds;
        d->states = QList<detail::CollectionState>(d->spec.collections.size());
    }
    // The reader waits in poll(): the event descriptor wakes it.
    d->reader.start([impl = d.get(), devices, stop = d->stopFd] { impl->run(devices, stop); },
                    [stop = d->stopFd] {
                        // An eventfd takes an 8-byte number, and a non-zero one makes it readable,
                        // which ends the poll() in run().
                        const quint64 one = 1;
                        [[maybe_unused]] const ssize_t n = ::write(stop, &one, sizeof one);
                    });
    return true;
}

void UhidKeyboard::destroy() {
    // Comes before the lock, because handle() may need the mutex to finish its current event, and
    // before the closing, because a closed descriptor number could be reused while the reader
    // still polls it. create() also calls this on a new object, where stopFd is -1 and the map is
    // empty.
    d->reader.stop();
    if (d->stopFd >= 0) {
        ::close(d->stopFd);
        d->stopFd = -1;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    for (int fd : std::as_const(d->fds)) {
        uhid_event event{};
        event.type = UHID_DESTROY;
        Impl::send(fd, event);
        ::close(fd);
    }
    d->fds.clear();
}

bool UhidKeyboard::isCreated() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Tells only that descriptors are held; the hidraw nodes may appear later, which
    // waitUntilPresent() checks.
    return !d->fds.isEmpty();
}

QString UhidKeyboard::hidrawNode(int interfaceNumber) const {
    const QDir classDir(QStringLiteral("/sys/class/hidraw"));
    const QByteArray wantedUniq = d->uniq.toUtf8();
    const QByteArray wantedPhys = phys(interfaceNumber).toUtf8();
    for (const QString& node : classDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray uevent =
            readSmallFile(classDir.filePath(node) + QStringLiteral("/device/uevent"));
        // Both values are needed: uniq tells keyboards apart and phys the interfaces of one
        // keyboard. The /dev entry is tested as well, since the sysfs one can be there first.
        if (ueventValue(uevent, "HID_UNIQ") == wantedUniq &&
            ueventValue(uevent, "HID_PHYS") == wantedPhys &&
            QFile::exists(QStringLiteral("/dev/") + node))
            return QStringLiteral("/dev/") + node;
    }
    return {};
}

bool UhidKeyboard::waitUntilPresent(int timeoutMs) const {
    // The nodes are looked up at least once, even with a timeout of 0. The steady clock keeps
    // changes of the system time out of the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool all = true;
        for (int interfaceNumber : interfaceNumbers())
            all = all && !hidrawNode(interfaceNumber).isEmpty();
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

QList<ReceivedReport> UhidKeyboard::reports() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->reports;
}

QList<ReceivedReport> UhidKeyboard::takeReports() {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Fetches and empties the list under one lock, so a report arriving meanwhile is neither lost
    // nor returned twice.
    return std::exchange(d->reports, {});
}

void UhidKeyboard::clearReports() {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->reports.clear();
}

bool UhidKeyboard::waitForReports(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(d->mutex);
    // Counts the reports held now, including earlier ones, so take or clear them first to wait for
    // new ones. As the list is capped at 4096, a higher count always runs into the timeout.
    return d->reportsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return d->reports.size() >= count; });
}

KeyboardCounters UhidKeyboard::counters() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Totals over the object's life: neither clearReports() nor create() resets them.
    return d->counters;
}

} // namespace korvelin::vkbd
