// SystemdNotify through the real sd_notify, against a notification socket of the test's own.
#include "NotifySocket.h"
#include "app/SystemdNotify.h"

#include <QTest>

#include <unistd.h>

using namespace testsupport;

namespace {
// Sets the manager's variables for one case and takes them away again.
class ManagerEnvironment {
public:
    ManagerEnvironment(const QString& socket, const QByteArray& usec, const QByteArray& pid) {
        set("NOTIFY_SOCKET", QFile::encodeName(socket));
        set("WATCHDOG_USEC", usec);
        set("WATCHDOG_PID", pid);
    }
    ~ManagerEnvironment() {
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
            qunsetenv(name);
    }

private:
    static void set(const char* name, const QByteArray& value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
};
} // namespace

class TestSystemdNotify : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readyThenWatchdog_data() {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");
        QTest::addColumn<int>("intervalMs");
        const QByteArray ours = QByteArray::number(qint64(::getpid()));
        QTest::newRow("no watchdog") << QByteArray() << QByteArray() << 0;
        QTest::newRow("watchdog for this process") << QByteArray("400000") << ours << 200;
        QTest::newRow("watchdog, no pid named") << QByteArray("400000") << QByteArray() << 200;
        // A child that inherited the variables (a browser the tray opened) must stay quiet.
        QTest::newRow("watchdog for another process")
            << QByteArray("400000") << QByteArray::number(qint64(::getppid())) << 0;
    }
    void readyThenWatchdog() {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        QFETCH(int, intervalMs);
        NotifySocket manager;
        QVERIFY(manager.isOpen());
        ManagerEnvironment env(manager.path(), usec, pid);

        korvelin::SystemdNotify notify;
        QVERIFY(manager.collect(100).isEmpty()); // nothing before ready()
        notify.ready();
        QCOMPARE(manager.next(1000).text, QByteArray("READY=1"));
        QCOMPARE(notify.pingIntervalMs(), intervalMs);

        const QList<NotifySocket::Message> pings = manager.collect(1100);
        if (intervalMs == 0) {
            QCOMPARE(pings.size(), 0);
            return;
        }
        // Five turns of 200 ms in 1.1 s; a loaded machine may lose one at either end.
        QVERIFY2(pings.size() >= 4 && pings.size() <= 6, qPrintable(QString::number(pings.size())));
        for (const NotifySocket::Message& ping : pings)
            QCOMPARE(ping.text, QByteArray("WATCHDOG=1"));
    }

    void noManagerNoMessages() {
        qunsetenv("NOTIFY_SOCKET");
        qputenv("WATCHDOG_USEC", "400000");
        korvelin::SystemdNotify notify;
        notify.ready();
        QCOMPARE(notify.pingIntervalMs(), 0);
        qunsetenv("WATCHDOG_USEC");
    }
};

QTEST_GUILESS_MAIN(TestSystemdNotify)
#include "tst_systemdnotify.moc"
