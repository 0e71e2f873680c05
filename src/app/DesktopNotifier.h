#pragma once
// Notifications through the desktop's notification service (org.freedesktop.Notifications):
// GNOME, KDE and mako show them whether or not a tray is there, and their buttons reach
// Korvelin as actions. Each cause is told once; where no service answers, the notification
// is handed back (notDelivered) for the tray's balloon.
//
// GUI thread only. Nothing waits for the service: its answer comes back on the event loop.

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusMessage;

namespace korvelin {

class DesktopNotifier : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    // The hint "urgency" of the notification protocol.
    enum class Urgency : uchar { Low = 0, Normal = 1, Critical = 2 };
    struct Action {
        QString key;   // what ActionInvoked names; "default" is a click on the notification
        QString label; // the button's text
    };

    // On the session bus.
    explicit DesktopNotifier(QObject* parent = nullptr);
    DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // Sends it unless `cause` was told before (searches and daily checks repeat); false then.
    bool notify(const QString& cause, const QString& summary, const QString& body, Urgency urgency,
                const QList<Action>& actions = {});
    // Takes the notification of `cause` off the screen, when it is still there; the cause
    // stays told.
    void withdraw(const QString& cause);

Q_SIGNALS:
    // The owner pressed `action` on the notification of `cause`.
    void actionInvoked(const QString& cause, const QString& action);
    // No notification service took it.
    void notDelivered(const QString& cause, const QString& summary, const QString& body,
                      korvelin::DesktopNotifier::Urgency urgency);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QSet<QString> m_told;
    struct Shown {
        QString cause;
        QString service; // the unique name that gave the id: a service started anew counts afresh
    };
    QHash<uint, Shown> m_shown;        // the service's id -> its notification, while shown
    QSet<QString> m_withdrawWhenShown; // withdrawn before the service gave its id
};

} // namespace korvelin
