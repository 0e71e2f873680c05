#pragma once
// A keyboard that the guest's kernel sees, on either road: played through /dev/uhid (a HID
// device without a USB parent), or as a USB gadget on dummy_hcd that the kernel's usbhid
// binds (UsbGadgetKeyboard). The kernel tests run each case on both roads through this face.

#include "UsbGadgetKeyboard.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QList>
#include <QString>
#include <memory>

namespace testsupport {

enum class KernelRoad { Uhid, Usb };

// A request the host sends while the keyboard is unplugged under it (USB only; on uhid the
// keyboard goes at once).
using korvelin::vkbd::HeldRequest;

class KernelKeyboard {
public:
    virtual ~KernelKeyboard() = default;

    virtual const korvelin::vkbd::KeyboardSpec& spec() const = 0;
    QList<int> interfaceNumbers() const;
    // The interface of the 520-byte feature or the 20-byte reports.
    int lightingInterface() const;

    // Plugs it in (the first time it is made); false with a reason.
    virtual bool plug(QString* error) = 0;
    // Unplugs it; its hidraw nodes go. With `during`, only once the host has sent that
    // request and waits for its answer (false when none came within `timeoutMs`).
    virtual bool unplug(HeldRequest during = HeldRequest::None, int timeoutMs = 0) = 0;

    // "/dev/hidrawN" of one interface; empty while the kernel has not made it.
    virtual QString hidrawNode(int interfaceNumber) const = 0;
    bool waitUntilPresent(int timeoutMs) const;
    bool waitUntilGone(int timeoutMs) const;

    // Lighting reports decoded by the keyboard model, oldest first.
    virtual QList<korvelin::vkbd::ReceivedReport> reports() const = 0;
    virtual void clearReports() = 0;
    virtual korvelin::vkbd::KeyboardCounters counters() const = 0;
    // Whether counters().opened follows the host's opens (a USB function cannot see them).
    virtual bool seesOpens() const = 0;
    // Reports set or asked for on the typing interface beyond the kernel's lock lights; -1
    // where the road cannot tell (uhid counts such writes as malformed instead).
    virtual int typingInterfaceRequests() const = 0;
};

QString roadName(KernelRoad road);
// Whether this kernel has the road; the reason in *why when not.
bool kernelRoadAvailable(KernelRoad road, QString* why);
// `port` tells keyboards of one test apart.
std::unique_ptr<KernelKeyboard> makeKernelKeyboard(KernelRoad road,
                                                   korvelin::vkbd::KeyboardSpec spec, int port);

} // namespace testsupport
