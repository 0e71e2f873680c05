#pragma once
// A virtual keyboard served on a socket in a fresh folder, with a HID transport to it for
// the lifetime of the fixture. Whatever is handed the transport must go before the fixture.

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
    korvelin::VirtualHidTransport transport{socketPath()};

    VirtualKeyboardFixture() { keyboards.start(socketPath()); }
    ~VirtualKeyboardFixture() { keyboards.stop(); }
    QString socketPath() const { return dir.filePath(QStringLiteral("vkbd.sock")); }

    // The fixture keeps a reference to every record it opened, so tests may hold plain
    // pointers for its lifetime.
    HidDeviceRecord* open(int keyboard, int collection) {
        HidDevicePtr record =
            korvelin::hidOpenPath(transport, keyboards.collectionPaths(keyboard).value(collection));
        opened.push_back(record);
        return record.get();
    }
    std::vector<HidDevicePtr> opened;
};

} // namespace testsupport
