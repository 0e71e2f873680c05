#pragma once
// A notification service of the test's own (org.freedesktop.Notifications) on a bus: it
// keeps what it is asked, answers Notify with ids from 1, and sends the signals a desktop's
// service sends when the owner presses a button or a notification goes.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QVariantList>

namespace testsupport {

class NotificationDaemon : public QDBusVirtualObject {
public:
    struct Call {
        QString member;    // "Notify", "CloseNotification", ...
        QVariantList args; // as they came off the wire
    };

    ~NotificationDaemon() override;
    // Takes the service's name on `busAddress`; false with a reason when it cannot.
    bool start(const QString& busAddress, QString* error);
    // Gives the name up: the service is gone from the bus.
    void stop();

    const QList<Call>& calls() const { return m_calls; }
    QList<Call> notifyCalls() const;

    void invokeAction(uint id, const QString& action);
    void close(uint id, uint reason);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QString m_connectionName;
    QList<Call> m_calls;
    uint m_lastId = 0;
};

} // namespace testsupport
