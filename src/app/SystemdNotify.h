#pragma once
// Tells the systemd user manager that runs korvelin.service that Korvelin is up, and keeps
// telling it that the GUI thread's event loop turns. Outside a unit (no NOTIFY_SOCKET), or
// in a build without libsystemd, nothing is sent.

#include <QObject>
#include <QTimer>

namespace korvelin {

class SystemdNotify : public QObject {
    Q_OBJECT
public:
    explicit SystemdNotify(QObject* parent = nullptr);

    // READY=1; then WATCHDOG=1 from this thread's event loop at half the manager's interval,
    // when the manager watches this process (WATCHDOG_USEC, and WATCHDOG_PID if set, is ours).
    void ready();
    // The pace of the watchdog pings; 0 while none are sent.
    int pingIntervalMs() const { return m_ping.isActive() ? m_ping.interval() : 0; }

private:
    QTimer m_ping;
};

} // namespace korvelin
