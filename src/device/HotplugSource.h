#pragma once
// The seam under device arrival and removal. A backend reports every keyboard or mouse
// collection that comes or goes with the vendor and product id it carries; the device
// manager decides what that means for the current keyboard.

#include <QObject>
#include <QString>
#include <memory>

class HotplugSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HotplugSource() override = default;

    // Starts watching on the calling (GUI) thread. False when the backend cannot watch;
    // the program then runs without hot-plug handling.
    virtual bool start() = 0;

Q_SIGNALS:
    void deviceChanged(bool arrived, quint16 vid, quint16 pid);
};

namespace korvelin {

// The backend for this run: the virtual keyboard's events when the HID transport is the
// virtual keyboard at `emulatorSocket`, otherwise udev. Null (hidraw keyboards are not
// followed) in a build without udev.
std::unique_ptr<HotplugSource> createHotplugSource(const QString& emulatorSocket);

} // namespace korvelin
