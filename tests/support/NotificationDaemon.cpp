/*
 * Plays the desktop's notification service on a bus of the test's choice. start() opens a named
 * connection and puts this object and the service name on it; from then on handleMessage records
 * each call on the interface and answers it, while invokeAction and close send signals over the
 * same connection. That connection is looked up by m_connectionName, so signals need a successful
 * start() before them and no stop() in between.
 */
#include "NotificationDaemon.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUuid>

namespace testsupport {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

NotificationDaemon::~NotificationDaemon() {
    stop();
}

bool NotificationDaemon::start(const QString& busAddress, QString* error) {
    // A fresh name for each start, because Qt hands back the existing connection when a name is
    // already in use.
    m_connectionName = QStringLiteral("notification-daemon-") + QUuid::createUuid().toString();
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, m_connectionName);
    if (!bus.isConnected()) {
        *error = QStringLiteral("no bus at ") + busAddress;
        return false;
    }
    // The object goes up before the name, so a client that sees the service appear finds something
    // to answer it.
    if (!bus.registerVirtualObject(kPath, this) || !bus.registerService(kService)) {
        *error = QStringLiteral("cannot serve ") + kService + QStringLiteral(": ") +
                 bus.lastError().message();
        return false;
    }
    return true;
}

void NotificationDaemon::stop() {
    // An empty name means not started or already stopped, which lets the destructor call this
    // after an explicit stop().
    if (m_connectionName.isEmpty())
        return;
    {
        // The handle lives in its own scope so that it is released before the connection is closed
        // by name.
        QDBusConnection bus(m_connectionName);
        bus.unregisterService(kService);
        bus.unregisterObject(kPath);
    }
    QDBusConnection::disconnectFromBus(m_connectionName);
    m_connectionName.clear();
}

QList<NotificationDaemon::Call> NotificationDaemon::notifyCalls() const {
    QList<Call> notify;
    for (const Call& call : m_calls)
        if (call.member == QLatin1String("Notify"))
            notify << call;
    return notify;
}

void NotificationDaemon::invokeAction(uint id, const QString& action) {
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
    signal << id << action;
    QDBusConnection(m_connectionName).send(signal);
}

void NotificationDaemon::close(uint id, uint reason) {
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("NotificationClosed"));
    signal << id << reason;
    QDBusConnection(m_connectionName).send(signal);
}

QString NotificationDaemon::introspect(const QString&) const {
    return QStringLiteral("<interface name=\"org.freedesktop.Notifications\">"
                          "<method name=\"Notify\"/><method name=\"CloseNotification\"/>"
                          "<method name=\"GetCapabilities\"/></interface>");
}

bool NotificationDaemon::handleMessage(const QDBusMessage& message,
                                       const QDBusConnection& connection) {
    if (message.interface() != kInterface)
        return false;
    // Recorded before the member is looked at, so calls that are refused below are in the list
    // too.
    m_calls << Call{message.member(), message.arguments()};
    if (message.member() == QLatin1String("Notify")) {
        connection.send(message.createReply(QVariant::fromValue(++m_lastId)));
    } else if (message.member() == QLatin1String("CloseNotification")) {
        connection.send(message.createReply());
        // The reply goes out before the signal. Reason 3 is the specification's value for a
        // notification closed by this call.
        close(message.arguments().value(0).toUInt(), 3);
    } else if (message.member() == QLatin1String("GetCapabilities")) {
        connection.send(message.createReply(
            QVariant::fromValue(QStringList{QStringLiteral("actions"), QStringLiteral("body")})));
    } else {
        return false;
    }
    return true;
}

} // namespace testsupport
