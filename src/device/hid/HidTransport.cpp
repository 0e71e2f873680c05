#include "device/hid/HidTransport.h"

#include "core/Log.h"

namespace korvelin {

QString hidPermissionMessage(const QString& path) {
    return QStringLiteral("No permission to open the keyboard at %1: install the udev rule "
                          "70-korvelin.rules with the keyboard's vendor id (README, Install), "
                          "then plug the keyboard in again")
        .arg(path);
}

void HidTransport::setPermissionNotice(std::function<void(const QString& message)> notice) {
    std::lock_guard<std::mutex> lock(m_permissionMutex);
    m_permissionNotice = std::move(notice);
}

void HidTransport::reportPermissionDenied(const QString& path) {
    std::function<void(const QString&)> notice;
    {
        std::lock_guard<std::mutex> lock(m_permissionMutex);
        // Searches repeat; one line per node is enough for the log.
        if (m_permissionReported.contains(path))
            return;
        m_permissionReported.insert(path);
        notice = m_permissionNotice;
    }
    const QString message = hidPermissionMessage(path);
    writeLog(message);
    if (notice)
        notice(message);
}

} // namespace korvelin
