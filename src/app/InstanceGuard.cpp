#include "app/InstanceGuard.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace korvelin {

InstanceGuard::InstanceGuard() = default;

InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::take(const QString& name) {
    if (m_server)
        return false;
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::ReadWrite);
    if (probe.waitForConnected(500))
        return false;

    // A crashed copy leaves its socket file behind on Unix; nobody answered, so it is stale.
    QLocalServer::removeServer(name);
    auto server = std::make_unique<QLocalServer>();
    if (!server->listen(name))
        return false;
    QLocalServer* raw = server.get();
    // Accepted connections are closed before the event loop could read from them: a peer
    // that keeps sending only meets a closed socket.
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw] {
        while (QLocalSocket* connection = raw->nextPendingConnection()) {
            connection->abort();
            delete connection;
        }
    });
    m_server = std::move(server);
    return true;
}

} // namespace korvelin
