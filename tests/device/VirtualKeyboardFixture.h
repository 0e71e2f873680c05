#pragma once
// A virtual keyboard served on a socket in a fresh folder, installed as Korvelin's HID
// transport for the lifetime of the fixture.

#include "device/HidDeviceRecord.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QTemporaryDir>
#include <memory>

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

    HidDeviceRecord* open(int keyboard, int collection) {
        return korvelin::hidOpenPath(keyboards.collectionPaths(keyboard).value(collection));
    }
};

} // namespace testsupport
