#include "app/SystemdNotify.h"

#include "core/Log.h"

#include <algorithm>
#include <cstdint>

#if KORVELIN_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace korvelin {

SystemdNotify::SystemdNotify(QObject* parent) : QObject(parent) {
    // A stopped or stuck GUI thread sends nothing: the manager's watchdog then restarts it.
    connect(&m_ping, &QTimer::timeout, this, [] {
#if KORVELIN_WITH_SYSTEMD
        sd_notify(0, "WATCHDOG=1");
#endif
    });
}

void SystemdNotify::ready() {
#if KORVELIN_WITH_SYSTEMD
    // 0: the variables stay, every later ping needs NOTIFY_SOCKET again.
    const int sent = sd_notify(0, "READY=1");
    if (sent < 0) {
        writeLog(QStringLiteral("the service manager cannot be told that Korvelin is ready "
                                "(error %1)")
                     .arg(-sent));
        return;
    }
    std::uint64_t usec = 0;
    if (sent == 0 || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    // Half the interval leaves a missed turn of the event loop room before the manager acts.
    const std::uint64_t halfMs = usec / 2000;
    m_ping.setInterval(int(std::clamp<std::uint64_t>(halfMs, 1, 3600 * 1000)));
    m_ping.start();
#endif
}

} // namespace korvelin
