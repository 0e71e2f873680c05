// Off X11, Qt can show a tray icon only to a StatusNotifierItem host that runs when the icon
// is made; without one it would wait for an X11 tray, which it cannot do there, and say so on
// standard error (as Korvelin did on every start under GNOME Shell without a tray).
#include "TestSupport.h"
#include "app/TrayIcon.h"
#include "core/AppConstants.h"

#include <QApplication>
#include <QTest>

using namespace testsupport;

class TestTrayVisibility : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { korvelin::initResources(); }

    // The test's own session bus has no StatusNotifierWatcher, and the platform is not xcb.
    void iconIsNotShownWithoutAHost() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(QGuiApplication::platformName() != QLatin1String("xcb"));
        StderrCapture capture;
        {
            TrayIcon tray;
            tray.setIcon(korvelin::kTrayIconPath);
            tray.setToolTip(korvelin::kVersionText);
            tray.setVisible(true);
            QCoreApplication::processEvents();
            QVERIFY(!tray.trayIcon()->isVisible());
        }
        QCOMPARE(capture.finish(), QByteArray());
    }
};

QTEST_MAIN(TestTrayVisibility)
#include "tst_trayvisibility.moc"
