#pragma once
// A Tovix keyboard as a real USB device inside the test guest: a configfs gadget whose one
// FunctionFS function this process serves, plugged into a dummy_hcd controller, so that the
// kernel's usbhid binds its interfaces as it binds the hardware. Interface 0 is the boot
// keyboard; interface 1 the lighting collections (a cable keyboard's 520-byte feature report
// on ep0, a receiver's 20-byte reports on interrupt IN and OUT endpoints). The answers and
// the decoding are the virtual keyboard's model, as for the socket and uhid keyboards.
//
// UsbKeyboardFunction is the part without files: the descriptor blocks and what every
// control request gets. UsbGadgetKeyboard puts it on the bus.

#include "KernelKeyboard.h"
#include "device/hid/virtual/KeyboardModel.h"

#include <QByteArray>
#include <QList>
#include <memory>
#include <optional>

namespace testsupport {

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
    explicit UsbKeyboardFunction(korvelin::vkbd::KeyboardSpec spec);

    const korvelin::vkbd::KeyboardSpec& spec() const { return m_spec; }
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

    QList<korvelin::vkbd::ReceivedReport>& reports() { return m_reports; }
    const QList<korvelin::vkbd::ReceivedReport>& reports() const { return m_reports; }
    const korvelin::vkbd::KeyboardCounters& counters() const { return m_counters; }
    // Output reports the host set on the boot keyboard (its lock lights).
    int typingOutputReports() const { return m_typingOutputs; }
    // After an unplug: a colour-group run broken off does not carry on.
    void resetStates();

private:
    QList<QByteArray> outputReport(int interfaceNumber, const QByteArray& data);
    QList<QByteArray> apply(int collection, const korvelin::vkbd::detail::Outcome& outcome);

    korvelin::vkbd::KeyboardSpec m_spec;
    QList<korvelin::vkbd::detail::CollectionState> m_states;
    QList<korvelin::vkbd::ReceivedReport> m_reports;
    korvelin::vkbd::KeyboardCounters m_counters;
    int m_typingOutputs = 0;
};

class UsbGadgetKeyboard : public KernelKeyboard {
public:
    // `port` names the gadget and its serial number; the controller is the first free one.
    UsbGadgetKeyboard(korvelin::vkbd::KeyboardSpec spec, int port);
    ~UsbGadgetKeyboard() override; // unplugs it and takes the gadget apart

    // configfs, FunctionFS and a dummy_hcd controller are there; the reason when not.
    static bool available(QString* why);

    const korvelin::vkbd::KeyboardSpec& spec() const override;
    bool plug(QString* error) override;
    bool unplug(HeldRequest during = HeldRequest::None, int timeoutMs = 0) override;
    QString hidrawNode(int interfaceNumber) const override;
    QList<korvelin::vkbd::ReceivedReport> reports() const override;
    void clearReports() override;
    korvelin::vkbd::KeyboardCounters counters() const override;
    bool seesOpens() const override { return false; }

    // Leaves the next such request unanswered, as a keyboard that hangs: the host gives up
    // after its own time-out (5 s for a control transfer) and carries on.
    void ignoreNext(HeldRequest request);
    // Requests left unanswered so far.
    int ignoredRequests() const;

    QString serial() const;
    QString controller() const; // "dummy_udc.N" once plugged
    int typingOutputReports() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
