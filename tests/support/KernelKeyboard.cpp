/*
 * Lets a kernel test drive a keyboard through one face, whichever way the kernel gets it:
 * makeKernelKeyboard picks the wrapper for a road, and the wrapper owns the concrete keyboard and
 * forwards to it. The waiting and interface helpers rest only on the virtual spec() and
 * hidrawNode(), so they work alike on both roads. Plug first, then wait for the nodes; after
 * unplugging, wait for them to go.
 */
#include "KernelKeyboard.h"

#include "device/hid/virtual/UhidKeyboard.h"

#include <QTest>
#include <algorithm>

using korvelin::vkbd::KeyboardCounters;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::UhidKeyboard;
using korvelin::vkbd::UsbGadgetKeyboard;

namespace testsupport {

namespace {

class UhidRoad : public KernelKeyboard {
public:
    UhidRoad(KeyboardSpec spec, int port) : m_keyboard(std::move(spec), port) {}
    const KeyboardSpec& spec() const override { return m_keyboard.spec(); }
    bool plug(QString* error) override { return m_keyboard.create(error); }
    // Both arguments are ignored: the keyboard is destroyed at once and the result is true, so a
    // case about a held request has to run on the usb road.
    bool unplug(HeldRequest, int) override {
        m_keyboard.destroy();
        return true;
    }
    QString hidrawNode(int interfaceNumber) const override {
        return m_keyboard.hidrawNode(interfaceNumber);
    }
    QList<ReceivedReport> reports() const override { return m_keyboard.reports(); }
    void clearReports() override { m_keyboard.clearReports(); }
    KeyboardCounters counters() const override { return m_keyboard.counters(); }
    bool seesOpens() const override { return true; }
    int typingInterfaceRequests() const override { return -1; }

private:
    UhidKeyboard m_keyboard;
};

class UsbRoad : public KernelKeyboard {
public:
    UsbRoad(KeyboardSpec spec, int port) : m_keyboard(std::move(spec), port) {}
    const KeyboardSpec& spec() const override { return m_keyboard.spec(); }
    bool plug(QString* error) override { return m_keyboard.plug(error); }
    bool unplug(HeldRequest during, int timeoutMs) override {
        return m_keyboard.unplug(during, timeoutMs);
    }
    QString hidrawNode(int interfaceNumber) const override {
        return m_keyboard.hidrawNode(interfaceNumber);
    }
    QList<ReceivedReport> reports() const override { return m_keyboard.reports(); }
    void clearReports() override { m_keyboard.clearReports(); }
    KeyboardCounters counters() const override { return m_keyboard.counters(); }
    bool seesOpens() const override { return false; } // usbhid's opens do not reach ep0
    int typingInterfaceRequests() const override { return m_keyboard.typingInterfaceRequests(); }

private:
    UsbGadgetKeyboard m_keyboard;
};

} // namespace

// Collections may share an interface, so each number is taken once and the list is sorted:
// collections on interfaces 1, 0, 1 give 0, 1.
QList<int> KernelKeyboard::interfaceNumbers() const {
    QList<int> list;
    for (const auto& c : spec().collections) {
        if (!list.contains(c.interfaceNumber))
            list.append(c.interfaceNumber);
    }
    std::sort(list.begin(), list.end());
    return list;
}

// The first matching collection in the spec's order decides, and either length is enough; -1 when
// none matches.
int KernelKeyboard::lightingInterface() const {
    for (const auto& c : spec().collections) {
        if (c.featureLength == 520 || c.outputLength == 20)
            return c.interfaceNumber;
    }
    return -1;
}

// Polls while the event loop turns, and one interface without a node keeps it waiting. A spec
// without collections counts as present at once, since all_of holds for an empty list.
bool KernelKeyboard::waitUntilPresent(int timeoutMs) const {
    return QTest::qWaitFor(
        [&] {
            const QList<int> interfaces = interfaceNumbers();
            return std::all_of(interfaces.cbegin(), interfaces.cend(),
                               [&](int n) { return !hidrawNode(n).isEmpty(); });
        },
        timeoutMs);
}

// Not the plain opposite of waitUntilPresent: while one node of two is left, neither condition
// holds.
bool KernelKeyboard::waitUntilGone(int timeoutMs) const {
    return QTest::qWaitFor(
        [&] {
            const QList<int> interfaces = interfaceNumbers();
            return std::all_of(interfaces.cbegin(), interfaces.cend(),
                               [&](int n) { return hidrawNode(n).isEmpty(); });
        },
        timeoutMs);
}

QString roadName(KernelRoad road) {
    return road == KernelRoad::Usb ? QStringLiteral("usb") : QStringLiteral("uhid");
}

bool kernelRoadAvailable(KernelRoad road, QString* why) {
    return road == KernelRoad::Usb ? UsbGadgetKeyboard::available(why)
                                   : UhidKeyboard::available(why);
}

std::unique_ptr<KernelKeyboard> makeKernelKeyboard(KernelRoad road, KeyboardSpec spec, int port) {
    if (road == KernelRoad::Usb)
        return std::make_unique<UsbRoad>(std::move(spec), port);
    return std::make_unique<UhidRoad>(std::move(spec), port);
}

} // namespace testsupport
