/*
 * Sends each cause to the desktop's notification service at most once and follows what becomes of
 * it. A cause enters m_told for good, moves into m_shown once the service has answered with an id,
 * and leaves m_shown when that service reports it closed or withdraw() takes it down. The bus
 * signals carry ids, not causes, so m_shown translates between the two. A withdrawal that
 * overtakes the answer waits in m_withdrawWhenShown until the id arrives. Without a bus, or when
 * the call fails, notDelivered hands the text back to the caller's side.
 */
#include "app/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace korvelin {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A service that takes longer than this is taken for none.
constexpr int kReplyMs = 10000;
} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus) {
    // Without a bus there is nothing to subscribe to; notify() makes the same test and hands its
    // notification back.
    if (!m_bus.isConnected())
        return;
    // From any sender: the service's owner may change while Korvelin runs.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() {
    if (!m_bus.isConnected())
        return;
    // The arguments must match those of the constructor's connect call, because QtDBus finds the
    // subscription by them.
    m_bus.disconnect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
    m_bus.disconnect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onClosed(uint, uint)));
}

bool DesktopNotifier::notify(const QString& cause, const QString& summary, const QString& body,
                             Urgency urgency, const QList<Action>& actions) {
    if (m_told.contains(cause))
        return false;
    // Entered before the outcome is known, so a repeat during a pending call is dropped too, and a
    // failed delivery is not tried again for that cause.
    m_told.insert(cause);
    if (!m_bus.isConnected()) {
        // Told after the caller's turn, as an answer from the bus would be.
        QMetaObject::invokeMethod(
            this,
            [this, cause, summary, body, urgency] {
                Q_EMIT notDelivered(cause, summary, body, urgency);
            },
            Qt::QueuedConnection);
        return true;
    }
    QStringList flatActions;
    // Notify takes keys and labels alternately in one list: {default, Open} and {later, Later}
    // become default, Open, later, Later.
    for (const Action& action : actions)
        flatActions << action.key << action.label;
    // The desktop entry lets GNOME name and group them as Korvelin's.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(urgency))},
                            {QStringLiteral("desktop-entry"), QStringLiteral("korvelin")}};
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The 0 asks for a new notification instead of replacing an earlier one, and the -1 leaves the
    // display time to the service.
    call << QStringLiteral("Korvelin") << uint(0) << QStringLiteral("korvelin") << summary << body
         << flatActions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kReplyMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, cause, summary, body, urgency](QDBusPendingCallWatcher* finished) {
                // The watcher is still emitting finished here, so its deletion has to wait for the
                // event loop.
                finished->deleteLater();
                // A reply that does not carry a uint counts as an error as well.
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    m_withdrawWhenShown.remove(cause);
                    Q_EMIT notDelivered(cause, summary, body, urgency);
                    return;
                }
                const uint id = reply.value();
                // remove() tests and clears the mark in one step. The notification is already out,
                // so it is closed by its fresh id and never enters m_shown.
                if (m_withdrawWhenShown.remove(cause)) {
                    m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                              QStringLiteral("CloseNotification"))
                                   << id,
                               QDBus::NoBlock);
                    return;
                }
                m_shown.insert(id, {cause, finished->reply().service()});
            });
    return true;
}

void DesktopNotifier::withdraw(const QString& cause) {
    if (!m_told.contains(cause))
        return;
    // The map is keyed by id, so the cause has to be searched for; being sent only once, it has at
    // most one entry.
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it) {
        if (it.value().cause != cause)
            continue;
        QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                            QStringLiteral("CloseNotification"));
        close << it.key();
        m_bus.call(close, QDBus::NoBlock);
        m_shown.erase(it);
        return;
    }
    m_withdrawWhenShown.insert(cause);
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
    // The service tells every client of others' notifications too, and one that started
    // anew counts its ids from the start again: only our id from the service that gave it.
    const auto it = m_shown.constFind(id);
    if (it != m_shown.constEnd() && it->service == message().service())
        Q_EMIT actionInvoked(it->cause, action);
}

void DesktopNotifier::onClosed(uint id, uint) {
    // The reason is not looked at: however the notification went, its id is of no more use.
    const auto it = m_shown.find(id);
    if (it != m_shown.end() && it->service == message().service())
        m_shown.erase(it);
}

} // namespace korvelin
