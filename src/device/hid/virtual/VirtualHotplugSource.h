#pragma once
// Arrivals and removals from a virtual keyboard: one subscribed connection to its socket,
// whose events carry Windows-style interface names.

#include "device/HotplugSource.h"

class QLocalSocket;

namespace korvelin {

class VirtualHotplugSource : public HotplugSource {
    Q_OBJECT
public:
    explicit VirtualHotplugSource(const QString& socketPath, QObject* parent = nullptr);
    bool start() override;

    // One event line as the virtual keyboard sends it; exposed for tests.
    void handleLine(const QByteArray& line);

private:
    void readEvents();

    QString m_socketPath;
    QLocalSocket* m_socket = nullptr;
    QByteArray m_pending;
};

} // namespace korvelin
