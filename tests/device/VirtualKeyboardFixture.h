#pragma once
// A virtual keyboard served on a socket in a fresh folder, installed as Korvelin's HID
// transport for the lifetime of the fixture.

#include "device/HidDeviceRecord.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace testsupport {

struct VirtualKeyboardFixture {
    QTemporaryDir dir;
    korvelin::vkbd::VirtualKeyboardServer keyboards;

    VirtualKeyboardFixture() {
        keyboards.start(socketPath());
        korvelin::setHidTransport(std::make_unique<korvelin::VirtualHidTransport>(socketPath()));
    }
    ~VirtualKeyboardFixture() {
        keyboards.stop();
        // Later cases must not reach this socket by accident.
        korvelin::setHidTransport(std::make_unique<korvelin::VirtualHidTransport>(QString()));
    }
    QString socketPath() const { return dir.filePath(QStringLiteral("vkbd.sock")); }

    // The fixture keeps a reference to every record it opened, so tests may hold plain
    // pointers for its lifetime.
    HidDeviceRecord* open(int keyboard, int collection) {
        HidDevicePtr record =
            korvelin::hidOpenPath(keyboards.collectionPaths(keyboard).value(collection));
        opened.push_back(record);
        return record.get();
    }
    std::vector<HidDevicePtr> opened;
};

} // namespace testsupport
