#pragma once
// The seam under device arrival and removal. A backend reports every keyboard or mouse
// collection that comes or goes with the vendor and product id it carries; the device
// manager decides what that means for the current keyboard.

#include <QObject>

namespace korvelin {

class HotplugSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HotplugSource() override;

    // Starts watching on the calling (GUI) thread. False when the backend cannot watch;
    // the program then runs without hot-plug handling.
    virtual bool start() = 0;

Q_SIGNALS:
    void deviceChanged(bool arrived, quint16 vid, quint16 pid);
};

} // namespace korvelin
