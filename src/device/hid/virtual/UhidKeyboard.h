#pragma once
// A Tovix keyboard played to the Linux kernel through /dev/uhid: every interface of the
// keyboard becomes a kernel HID device (and so a /dev/hidrawN node and udev events), with
// a report descriptor whose report ids and lengths are those of the real keyboard. It
// answers and decodes with the same keyboard model as the socket keyboard, so both behave
// alike; only the road to Korvelin differs (hidraw and udev instead of a socket).
//
// Use (needs /dev/uhid, normally root):
//
//     korvelin::vkbd::UhidKeyboard keyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
//     QVERIFY(keyboard.create(&error));
//     QVERIFY(keyboard.waitUntilPresent(3000));
//     ... drive Korvelin on hidraw ...
//     keyboard.waitForReports(1, 2000); keyboard.reports().last().frame();
//     keyboard.destroy(); // unplugged: the nodes go away
//
// Threads: one reader thread per created keyboard answers the kernel; every public call is
// safe from any other thread.

#include "device/hid/virtual/VirtualKeyboard.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

namespace korvelin::vkbd {

// Report ids a collection's reports carry on the kernel road. `numbered` is false only for a
// boot keyboard alone in its interface.
struct CollectionReportIds {
    bool numbered = true;
    quint8 inputOutput = 0; // id of its input and output reports
    QList<quint8> feature;  // ids of its feature reports
};
CollectionReportIds reportIdsOf(const KeyboardSpec& keyboard, int collection);

// The collection of an interface that a report the host sends goes to: the one whose id it
// carries (`firstByte`), else the one that has reports of that kind at all; -1 for none.
int collectionForReport(const KeyboardSpec& keyboard, int interfaceNumber, quint8 firstByte,
                        bool feature);

// The report descriptor of one interface (the collections with that interface number), so
// that the capabilities count of every collection gives its spec's lengths.
QByteArray interfaceReportDescriptor(const KeyboardSpec& keyboard, int interfaceNumber);

class UhidKeyboard {
public:
    // `port` tells keyboards apart in their phys text ("usb-0000:00:14.0-<port>/input<N>").
    explicit UhidKeyboard(KeyboardSpec spec, int port = 1);
    ~UhidKeyboard(); // destroys the devices
    UhidKeyboard(const UhidKeyboard&) = delete;
    UhidKeyboard& operator=(const UhidKeyboard&) = delete;

    // Whether /dev/uhid can be opened here; the reason in *why when not.
    static bool available(QString* why = nullptr);

    const KeyboardSpec& spec() const;
    QList<int> interfaceNumbers() const;
    QString phys(int interfaceNumber) const;
    QString uniq() const;

    // Plugs the keyboard in: one kernel HID device per interface. False with a reason when
    // the kernel refuses (nothing is left half created).
    bool create(QString* error = nullptr);
    // Unplugs it; the hidraw nodes go away. Harmless when not created.
    void destroy();
    bool isCreated() const;

    // The hidraw node ("/dev/hidraw3") of one interface, found in sysfs by its uniq and phys;
    // empty while the kernel has not made it yet.
    QString hidrawNode(int interfaceNumber) const;
    // Waits until every interface has its hidraw node.
    bool waitUntilPresent(int timeoutMs) const;

    // Decoded lighting reports, oldest first (collection = the interface's index).
    QList<ReceivedReport> reports() const;
    QList<ReceivedReport> takeReports();
    void clearReports();
    bool waitForReports(int count, int timeoutMs) const;
    // opened/closed count the kernel's open and close of the devices (a hidraw user).
    KeyboardCounters counters() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace korvelin::vkbd
