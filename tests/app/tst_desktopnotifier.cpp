// Notifications through org.freedesktop.Notifications: what goes on the wire, once per
// cause, the owner's buttons back to their cause, and the hand-back where no service runs.
// A notification service of the test's own on the test's session bus.
#include "NotificationDaemon.h"
#include "TestSupport.h"
#include "app/DesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QSignalSpy>
#include <QTest>

using korvelin::DesktopNotifier;
using testsupport::NotificationDaemon;

// Runs a DesktopNotifier against a notification service on the session bus and compares both ends:
// the calls the service recorded and the signals the notifier emitted. The service must be up
// before the first notify, since a notifier that finds none hands its text back instead. A
// notifier lives for one test row, so the causes it has told do not carry over to the next.
// Traffic on the bus is asynchronous, so the tests poll for what must arrive, then wait a fixed
// time before asserting that nothing more came.
class TestDesktopNotifier : public QObject {
    Q_OBJECT

    static QString busAddress() { return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"); }

private Q_SLOTS:
    // A skip in initTestCase skips the whole class, so the tests below need not check for the bus
    // themselves.
    void initTestCase() {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus");
    }

    void notifyGoesOnTheWireAsTheProtocolHasIt() {
        NotificationDaemon daemon;
        QString error;
        QVERIFY2(daemon.start(busAddress(), &error), qPrintable(error));
        DesktopNotifier notifier;
        // Two keys with one label: by the protocol "default" is a click on the notification
        // itself, while "allow-keyboard" is a button of its own.
        QVERIFY(notifier.notify(
            "cause", "Korvelin", "No permission to open \"K87\"",
            DesktopNotifier::Urgency::Critical,
            {{"default", "Allow keyboard access"}, {"allow-keyboard", "Allow keyboard access"}}));
        // notify returns before the call has reached the service, so first() may be used only once
        // this has passed.
        QTRY_COMPARE(daemon.notifyCalls().size(), 1);
        const QVariantList args = daemon.notifyCalls().first().args;
        QCOMPARE(args.size(), 8);
        QCOMPARE(args[0].toString(), QStringLiteral("Korvelin"));
        // The type is checked beside the value because toUInt would convert another number type
        // too. An id of 0 replaces no earlier notification.
        QCOMPARE(args[1].metaType(), QMetaType::fromType<uint>());
        QCOMPARE(args[1].toUInt(), 0u);
        QCOMPARE(args[2].toString(), QStringLiteral("korvelin"));
        QCOMPARE(args[3].toString(), QStringLiteral("Korvelin"));
        QCOMPARE(args[4].toString(), QStringLiteral("No permission to open \"K87\""));
        // Actions travel as one flat list of key and label in turn, so two actions make four
        // strings.
        QCOMPARE(args[5].toStringList(), QStringList({"default", "Allow keyboard access",
                                                      "allow-keyboard", "Allow keyboard access"}));
        // A map can come off the bus still packed as a QDBusArgument, which qdbus_cast unpacks.
        // QVariantMap sorts its keys, so the order compared next does not depend on the sender.
        const QVariantMap hints = qdbus_cast<QVariantMap>(args[6]);
        QCOMPARE(hints.keys(), QStringList({"desktop-entry", "urgency"}));
        QCOMPARE(hints["urgency"].metaType(), QMetaType::fromType<uchar>()); // D-Bus "y"
        QCOMPARE(hints["urgency"].value<uchar>(), uchar(2));
        QCOMPARE(hints["desktop-entry"].toString(), QStringLiteral("korvelin"));
        QCOMPARE(args[7].metaType(), QMetaType::fromType<int>());
        // -1 leaves the time on screen to the service.
        QCOMPARE(args[7].toInt(), -1);
    }

    // Searches and daily checks repeat their cause: the owner is told once per cause.
    void eachCauseIsToldOnce() {
        NotificationDaemon daemon;
        QString error;
        QVERIFY2(daemon.start(busAddress(), &error), qPrintable(error));
        DesktopNotifier notifier;
        QVERIFY(notifier.notify("keyboard refused 1a2c:9d3e:01", "Korvelin", "first",
                                DesktopNotifier::Urgency::Normal));
        // The cause alone decides: a new text under a known cause is still dropped, and notify
        // says so with false.
        QVERIFY(!notifier.notify("keyboard refused 1a2c:9d3e:01", "Korvelin", "again",
                                 DesktopNotifier::Urgency::Normal));
        // Differs from the first cause in one digit (9d3f, not 9d3e), which is enough to count as
        // new.
        QVERIFY(notifier.notify("keyboard refused 1a2c:9d3f:01", "Korvelin", "other",
                                DesktopNotifier::Urgency::Normal));
        QTRY_COMPARE(daemon.notifyCalls().size(), 2);
        QTest::qWait(100);
        QCOMPARE(daemon.notifyCalls().size(), 2);
        QCOMPARE(daemon.notifyCalls()[0].args[4].toString(), QStringLiteral("first"));
        QCOMPARE(daemon.notifyCalls()[1].args[4].toString(), QStringLiteral("other"));
    }

    // A button reaches the cause of its notification; others' ids and closed ones do not.
    void actionsReachTheirCause() {
        NotificationDaemon daemon;
        QString error;
        QVERIFY2(daemon.start(busAddress(), &error), qPrintable(error));
        DesktopNotifier notifier;
        // The spy must be connected before any action is invoked, as it records only what is
        // emitted from then on.
        QSignalSpy invoked(&notifier, &DesktopNotifier::actionInvoked);
        notifier.notify("first", "Korvelin", "1", DesktopNotifier::Urgency::Normal, {{"go", "Go"}});
        notifier.notify("second", "Korvelin", "2", DesktopNotifier::Urgency::Normal,
                        {{"go", "Go"}});
        QTRY_COMPARE(daemon.notifyCalls().size(), 2);
        QTest::qWait(50); // the replies with the ids come back

        // The service numbers its notifications from 1, so id 2 belongs to "second" and the signal
        // carries that cause with the key "go".
        daemon.invokeAction(2, "go");
        QTRY_COMPARE(invoked.size(), 1);
        QCOMPARE(invoked[0], QVariantList({"second", "go"}));
        daemon.invokeAction(7, "go"); // another program's
        daemon.close(1, 2);
        daemon.invokeAction(1, "go"); // gone from the screen
        // Sent after the two that must be ignored, so its arrival means those were passed over:
        // the count goes from 1 to 2, not to 4. It also shows that id 2 still leads to its cause
        // after an earlier action.
        daemon.invokeAction(2, "default");
        QTRY_COMPARE(invoked.size(), 2);
        QTest::qWait(100);
        QCOMPARE(invoked.size(), 2);
        QCOMPARE(invoked[1], QVariantList({"second", "default"}));

        // A service that started anew counts from 1 again: its id 2 is another program's.
        daemon.stop();
        NotificationDaemon restarted;
        QVERIFY2(restarted.start(busAddress(), &error), qPrintable(error));
        // Id 2 stood for "second" until the old service went. If the notifier kept it, this would
        // give a third signal.
        restarted.invokeAction(2, "go");
        QTest::qWait(100);
        QCOMPARE(invoked.size(), 2);
    }

    // Withdrawn while on screen, or before the service has named it: closed by its id.
    void withdrawClosesTheNotification_data() {
        QTest::addColumn<bool>("beforeReply");
        QTest::newRow("on screen") << false;
        QTest::newRow("before the service answered") << true;
    }
    void withdrawClosesTheNotification() {
        QFETCH(bool, beforeReply);
        NotificationDaemon daemon;
        QString error;
        QVERIFY2(daemon.start(busAddress(), &error), qPrintable(error));
        DesktopNotifier notifier;
        // Takes id 1, so "cause" gets id 2 and closing the wrong notification would show in the
        // argument.
        notifier.notify("other", "Korvelin", "stays", DesktopNotifier::Urgency::Normal);
        notifier.notify("cause", "Korvelin", "goes", DesktopNotifier::Urgency::Normal);
        // Without this wait the event loop has not yet delivered a reply, so withdraw meets a
        // notification whose id is unknown and the closing has to follow once the id is there.
        if (!beforeReply) {
            QTRY_COMPARE(daemon.notifyCalls().size(), 2);
            QTest::qWait(50);
        }
        notifier.withdraw("cause");
        // calls() counts every recorded call: two notifications and one closing make three, with
        // the closing at index 2.
        QTRY_COMPARE(daemon.calls().size(), 3);
        QCOMPARE(daemon.calls()[2].member, QStringLiteral("CloseNotification"));
        QCOMPARE(daemon.calls()[2].args, QVariantList({2u}));
        // Withdrawing does not forget the cause: telling it again is still refused.
        QVERIFY(!notifier.notify("cause", "Korvelin", "goes", DesktopNotifier::Urgency::Normal));
    }

    // No service on the bus, or no bus: handed back once, with what it would have said.
    void withoutServiceItIsHandedBack_data() {
        QTest::addColumn<bool>("bus");
        QTest::newRow("bus without a service") << true;
        QTest::newRow("no bus") << false;
    }
    void withoutServiceItIsHandedBack() {
        QFETCH(bool, bus);
        const QString name = "no-bus";
        // Nothing listens at the path of the second row, so connectToBus returns a connection that
        // is not connected.
        DesktopNotifier notifier(
            bus ? QDBusConnection::sessionBus()
                : QDBusConnection::connectToBus("unix:path=/nonexistent", name));
        QSignalSpy handedBack(&notifier, &DesktopNotifier::notDelivered);
        // True means only that the cause is new. That nothing could be delivered is told later, by
        // the signal.
        QVERIFY(notifier.notify("cause", "Korvelin", "text", DesktopNotifier::Urgency::Critical));
        QVERIFY(!notifier.notify("cause", "Korvelin", "text", DesktopNotifier::Urgency::Critical));
        QTRY_COMPARE(handedBack.size(), 1);
        QCOMPARE(handedBack[0].value(0).toString(), QStringLiteral("cause"));
        QCOMPARE(handedBack[0].value(1).toString(), QStringLiteral("Korvelin"));
        QCOMPARE(handedBack[0].value(2).toString(), QStringLiteral("text"));
        QCOMPARE(handedBack[0].value(3).value<DesktopNotifier::Urgency>(),
                 DesktopNotifier::Urgency::Critical);
        // Time for a second hand-back, which the repeated notify above must not cause.
        QTest::qWait(100);
        QCOMPARE(handedBack.size(), 1);
        // Named connections are kept for the whole process until removed. The session bus goes by
        // another name and stays connected.
        QDBusConnection::disconnectFromBus(name);
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
