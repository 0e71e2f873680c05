#pragma once
// A Tovix keyboard as a real USB device inside the test guest: a configfs gadget whose one
// FunctionFS function this process serves, plugged into a dummy_hcd controller, so that the
// kernel's usbhid binds its interfaces as it binds the hardware. Interface 0 is the boot
// keyboard; interface 1 the lighting collections (a cable keyboard's 520-byte feature report
// on ep0, a receiver's 20-byte reports on interrupt IN and OUT endpoints). The answers and
// the decoding are the virtual keyboard's model, as for the socket and uhid keyboards.
//
// UsbKeyboardFunction is the part without files: the descriptor blocks and what every
// control request gets. UsbGadgetKeyboard puts it on the bus (root, with configfs mounted
// and libcomposite, usb_f_fs and dummy_hcd loaded, as tools/kernel-guest/run.sh does);
// korvelin-usbkbd plays one by hand. Threads: one for ep0, one for the IN endpoints, one for
// a receiver's OUT endpoint; every public call is safe from any other thread.

#include "device/hid/virtual/KeyboardModel.h"

#include "device/hid/virtual/VirtualKeyboard.h"

#include <QByteArray>
#include <QList>
#include <memory>
#include <optional>

namespace korvelin::vkbd {

// A request of the host that the keyboard holds on to (see UsbGadgetKeyboard::unplug).
enum class HeldRequest { None, SetFeature, GetFeature };

// A SETUP packet as ep0 hands it over (wIndex already the function's interface number).
struct ControlRequest {
    quint8 requestType = 0;
    quint8 request = 0;
    quint16 value = 0;
    quint16 index = 0;
    quint16 length = 0;
};

// What the function does with a request: sends `data` (IN), takes the data stage (OUT with
// data), acknowledges (no data), or stalls it.
struct ControlReply {
    enum Kind { Answer, Take, Ack, Stall } kind = Stall;
    QByteArray data;
};

// One endpoint of the function, in descriptor order (FunctionFS names them ep1, ep2, ...).
struct UsbEndpoint {
    int interfaceNumber = 0;
    bool in = true;
    quint8 address = 0;
    quint16 maxPacket = 64;
};

class UsbKeyboardFunction {
public:
    explicit UsbKeyboardFunction(KeyboardSpec spec);

    const KeyboardSpec& spec() const { return m_spec; }
    QList<int> interfaceNumbers() const;
    QList<UsbEndpoint> endpoints() const;
    // FunctionFS's blocks: full- and high-speed descriptors; the interface names.
    QByteArray descriptorBlock() const;
    QByteArray stringsBlock() const;

    ControlReply setup(const ControlRequest& request);
    // The data stage of a request that setup() took; the input reports the keyboard sends
    // back (to the IN endpoint of `request.index`).
    QList<QByteArray> received(const ControlRequest& request, const QByteArray& data);
    // A report from the interrupt OUT endpoint of an interface.
    QList<QByteArray> receivedOnEndpoint(int interfaceNumber, const QByteArray& data);

    QList<ReceivedReport>& reports() { return m_reports; }
    const QList<ReceivedReport>& reports() const { return m_reports; }
    const KeyboardCounters& counters() const { return m_counters; }
    // Output reports the host set on the boot keyboard (its lock lights).
    int typingOutputReports() const { return m_typingOutputs; }
    // Reports set or asked for on the boot keyboard's interface other than its 1-byte lock
    // lights: what only a program that writes to the typing interface sends.
    int typingInterfaceRequests() const { return m_typingRequests; }
    // After an unplug: a colour-group run broken off does not carry on.
    void resetStates();

private:
    QList<QByteArray> outputReport(int interfaceNumber, const QByteArray& data);
    QList<QByteArray> apply(int collection, const detail::Outcome& outcome);

    KeyboardSpec m_spec;
    QList<detail::CollectionState> m_states;
    QList<ReceivedReport> m_reports;
    KeyboardCounters m_counters;
    int m_typingOutputs = 0;
    int m_typingRequests = 0;
};

class UsbGadgetKeyboard {
public:
    // `port` names the gadget and its serial number; the controller is the first free one.
    UsbGadgetKeyboard(KeyboardSpec spec, int port);
    ~UsbGadgetKeyboard(); // unplugs it and takes the gadget apart

    // configfs, FunctionFS and a dummy_hcd controller are there; the reason when not.
    static bool available(QString* why);

    const KeyboardSpec& spec() const;
    QList<int> interfaceNumbers() const;
    // Plugs it into its controller (made, the first time, with its gadget and function);
    // false with a reason.
    bool plug(QString* error);
    // Unplugs it: the gadget leaves its controller and the hidraw nodes go. With `during`,
    // only once the host has sent that request and waits for its answer (false when none came
    // within `timeoutMs`).
    bool unplug(HeldRequest during = HeldRequest::None, int timeoutMs = 0);
    // "/dev/hidrawN" of one interface, found by the serial number and HID_PHYS's "/inputN";
    // empty while the kernel has not made it.
    QString hidrawNode(int interfaceNumber) const;
    bool waitUntilPresent(int timeoutMs) const;
    // Lighting reports decoded by the keyboard model, oldest first (the newest 4096).
    QList<ReceivedReport> reports() const;
    QList<ReceivedReport> takeReports();
    void clearReports();
    KeyboardCounters counters() const;

    // Leaves the next such request unanswered, as a keyboard that hangs: the host gives up
    // after its own time-out (5 s for a control transfer) and carries on.
    void ignoreNext(HeldRequest request);
    // Requests left unanswered so far.
    int ignoredRequests() const;

    QString serial() const;
    QString controller() const; // "dummy_udc.N" once plugged
    int typingOutputReports() const;
    int typingInterfaceRequests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace korvelin::vkbd
