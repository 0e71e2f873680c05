#include "app/InstanceGuard.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace korvelin {

bool singleInstanceGuard(const QString& name) {
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::ReadWrite);
    if (probe.waitForConnected(500))
        return false;

    // A crashed copy leaves its socket file behind on Unix; nobody answered, so it is stale.
    QLocalServer::removeServer(name);
    auto* server = new QLocalServer(nullptr); // kept for the life of the process, never read
    if (server->listen(name))
        return true;
    delete server;
    return false;
}

} // namespace korvelin
