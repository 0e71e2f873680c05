// A keyboard node the user may not open reaches the tray's tool tip through the transport
// the lighting stack works on, as start-up wires it; without a screen the desktop's hooks log
// and notify an update offer instead of waiting in a box no one can answer.
#include "DeniedTransport.h"
#include "NotificationDaemon.h"
#include "TestSupport.h"
#include "app/DesktopHooks.h"
#include "app/DesktopNotifier.h"
#include "app/LayerWiring.h"
#include "app/LightingStack.h"
#include "app/TrayIcon.h"
#include "app/UpdateOffer.h"
#include "app/VisibleDisplay.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "device/hid/HidTransport.h"
#include "server/OriginPolicy.h"
#include "update/QProcessWorkThread.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace korvelin;

using testsupport::DeniedTransport;

class TestLayerWiring : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void permissionNoticeReachesTheTray() {
        initResources();
        testsupport::TempHome home;
        home.dataFolder();
        SettingsStore settings(programDataFolder());
        TrayIcon tray;
        tray.setToolTip(kVersionText);
        DeniedTransport transport;
        LightingStack stack(transport, makeLoopbackSource(), settings);
        connectLayers(stack, nullptr, &tray);

        // A node of unknown ids: its fix in the tool tip, nothing to allow.
        transport.reportPermissionDenied({QStringLiteral("/dev/hidraw3"), 0, 0, -1, {}});
        QTRY_COMPARE(tray.trayIcon()->toolTip(),
                     QStringLiteral("1.0.0.5\nNo permission to open the keyboard at /dev/hidraw3: "
                                    "plug it in again, or see the README (Install) for its udev "
                                    "rule"));
        const auto allow = [&tray] {
            for (QAction* action : tray.menu()->actions())
                if (action->text().startsWith("Allow keyboard access"))
                    return action;
            return static_cast<QAction*>(nullptr);
        };
        QVERIFY(!allow());

        // A named keyboard: the tool tip names it, and the menu offers to allow it.
        transport.reportPermissionDenied(
            {QStringLiteral("/dev/hidraw4"), 0x1a2c, 0x9d3e, 1, "K87"});
        QTRY_VERIFY(allow() && allow()->isVisible());
        QCOMPARE(allow()->text(), QStringLiteral("Allow keyboard access (1a2c:9d3e:01)…"));
        QCOMPARE(tray.trayIcon()->toolTip(),
                 QStringLiteral("1.0.0.5\nNo permission to open the keyboard \"K87\" (1a2c:9d3e, "
                                "interface 1) at /dev/hidraw4: choose \"Allow keyboard access\" "
                                "in Korvelin's tray menu, or run: korvelin --allow-keyboard "
                                "1a2c:9d3e:01"));
    }

    // Without a tray and without a notification service the keyboard is still named, in the
    // log and on standard error.
    void refusedKeyboardWithoutTrayOrServiceIsNamed() {
        initResources();
        testsupport::TempHome home;
        home.dataFolder();
        SettingsStore settings(programDataFolder());
        TrayIcon tray; // never shown: no tray here
        QSignalSpy handedBack(tray.notifier(), &DesktopNotifier::notDelivered);
        DeniedTransport transport;
        LightingStack stack(transport, makeLoopbackSource(), settings);
        connectLayers(stack, nullptr, &tray);
        testsupport::StderrCapture capture;
        transport.reportPermissionDenied(
            {QStringLiteral("/dev/hidraw4"), 0x1a2c, 0x9d3e, 1, "K87"});
        QTRY_COMPARE(handedBack.size(), 1);
        const QByteArray line =
            "No permission to open the keyboard \"K87\" (1a2c:9d3e, interface 1) at /dev/hidraw4: "
            "choose \"Allow keyboard access\" in Korvelin's tray menu, or run: korvelin "
            "--allow-keyboard 1a2c:9d3e:01";
        QCOMPARE(capture.finish(), "korvelin: " + line + "\n");
        QCOMPARE(home.readLog().count(line + "   "), 1);
        QCOMPARE(handedBack[0].value(2).toByteArray(), line);
    }

    void updateOfferWithoutScreenIsLoggedAndNotified() {
        if (hasVisibleDisplay())
            QSKIP("a screen is there: the offer is asked in a box");
        initResources();
        testsupport::TempHome home;
        home.dataFolder();
        SettingsStore settings(programDataFolder());
        OriginPolicy origins{OriginSettings(settings)};
        testsupport::NotificationDaemon daemon;
        QString error;
        QVERIFY2(daemon.start(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), &error),
                 qPrintable(error));
        DesktopNotifier notifier;
        const UiHooks hooks = desktopHooks(origins, &notifier);
        UpdateOffer updates(UpdateSettings(settings), hooks);
        updates.worker()->setInstalledProgram(home.path() + QStringLiteral("/korvelin"));
        // A box that did come up would wait for ever: close it, and fail.
        bool boxShown = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&boxShown] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                boxShown = true;
                box->close();
            }
        });
        closer.start(200);
        QFile::remove(home.logPath());
        QMetaObject::invokeMethod(&updates, "on_SysTemUpdata", Q_ARG(bool, true),
                                  Q_ARG(QString, "1.0.0.6|https://localhost/x.bin"));
        QVERIFY(!boxShown);
        QVERIFY(!updates.worker()->isRunning()); // taken as a No
        const QByteArray log = home.readLog();
        QCOMPARE(log.count("WebSocketServer: update offer not shown (no screen): "
                           "Korvelin_v1-0-0-5 发现新的版本: v1.0.0.6   "),
                 1);
        QCOMPARE(log.count("update offer"), 1);
        // Told once, though the daily check finds the same version again.
        QMetaObject::invokeMethod(&updates, "on_SysTemUpdata", Q_ARG(bool, true),
                                  Q_ARG(QString, "1.0.0.6|https://localhost/x.bin"));
        QTRY_COMPARE(daemon.notifyCalls().size(), 1);
        QTest::qWait(100);
        QCOMPARE(daemon.notifyCalls().size(), 1);
        const QVariantList args = daemon.notifyCalls().first().args;
        QCOMPARE(args[3].toString(), QStringLiteral("Korvelin"));
        QCOMPARE(args[4].toString(), QStringLiteral("Korvelin_v1-0-0-5 发现新的版本: v1.0.0.6"));
        QCOMPARE(args[5].toStringList(), QStringList());
    }
};

QTEST_MAIN(TestLayerWiring)
#include "tst_layerwiring.moc"
