#pragma once
// A dbus-daemon of the test's own: a "system" bus (for a mock logind) or a session bus, on a
// socket in a temporary folder, open to this user only. Ended when the object goes.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

class PrivateBus {
public:
    enum class Kind { System, Session };
    ~PrivateBus();

    // Starts the daemon and waits for its address; false with a reason when it cannot.
    bool start(Kind kind, QString* error);
    // "unix:path=...,guid=..." once started.
    QString address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

// A python3 D-Bus mock (python3-dbusmock) on `busAddress`, e.g. {"--template", "logind"} or
// {NAME, PATH, INTERFACE}; killed when destroyed.
class DbusMock {
public:
    ~DbusMock();
    // Starts it and waits until `serviceName` is owned on the bus.
    bool start(const QString& busAddress, bool systemBus, const QStringList& arguments,
               const QString& serviceName, QString* error);

private:
    QProcess m_process;
};

// Whether python3 with dbusmock (and dbus-daemon) can be run here.
bool dbusMockAvailable(QString* why);

} // namespace testsupport
