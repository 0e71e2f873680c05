// A keyboard node the user may not open reaches the tray's tool tip through the transport
// the lighting stack works on, as start-up wires it.
#include "DeniedTransport.h"
#include "TestSupport.h"
#include "app/LayerWiring.h"
#include "app/LightingStack.h"
#include "app/TrayIcon.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "device/hid/HidTransport.h"

#include <QTest>

using namespace korvelin;

using testsupport::DeniedTransport;

class TestLayerWiring : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void permissionNoticeReachesTheTray() {
        initResources();
        testsupport::TempHome home;
        home.dataFolder();
        TrayIcon tray;
        tray.setToolTip(kVersionText);
        DeniedTransport transport;
        LightingStack stack(transport, makeLoopbackSource());
        connectLayers(stack, nullptr, &tray);

        transport.reportPermissionDenied(QStringLiteral("/dev/hidraw3"));
        QTRY_COMPARE(tray.trayIcon()->toolTip(),
                     QStringLiteral("1.0.0.5\nNo permission to open the keyboard at /dev/hidraw3: "
                                    "install the udev rule 70-korvelin.rules with the keyboard's "
                                    "vendor id (README, Install), then plug the keyboard in "
                                    "again"));
    }
};

QTEST_MAIN(TestLayerWiring)
#include "tst_layerwiring.moc"
