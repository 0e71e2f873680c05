#include "app/InstanceGuard.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace korvelin {

namespace {
// Only a name nobody is bound to is stale.
bool nobodyListens(const QLocalSocket& probe) {
    return probe.error() == QLocalSocket::ConnectionRefusedError ||
           probe.error() == QLocalSocket::ServerNotFoundError;
}
} // namespace

InstanceGuard::InstanceGuard() = default;

InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::take(const QString& path) {
    m_problem.clear();
    if (m_server)
        return false;
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    if (probe.waitForConnected(500) || probe.state() == QLocalSocket::ConnectingState)
        return false; // a live server holds it, even one too busy to accept in time
    if (!nobodyListens(probe)) {
        m_problem = probe.errorString();
        return false;
    }

    // A crashed copy leaves its socket file behind; nobody is bound to it, so it is stale.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    if (!server->listen(path)) {
        m_problem = server->errorString();
        return false;
    }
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
