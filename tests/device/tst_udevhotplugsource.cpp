#include "device/HotplugSource.h"
#include "device/hid/UdevHotplugSource.h"

#include <QSignalSpy>
#include <QTest>

using korvelin::HotplugSource;
using korvelin::UdevHotplugSource;

class TestUdevHotplugSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void udevHidId_data() {
        QTest::addColumn<QByteArray>("hidId");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::newRow("usb") << QByteArray("0003:00001209:00000007") << true << 0x1209 << 7;
        QTest::newRow("bluetooth")
            << QByteArray("0005:0000258A:0000002A") << true << 0x258a << 0x2a;
        // 0x11209 does not fit in 16 bits, so the text is refused and not cut down to 0x1209.
        QTest::newRow("too wide") << QByteArray("0003:00011209:00000007") << false << 0 << 0;
        QTest::newRow("two fields") << QByteArray("0003:00001209") << false << 0 << 0;
        QTest::newRow("not hex") << QByteArray("0003:zz:00000007") << false << 0 << 0;
    }
    void udevHidId() {
        QFETCH(QByteArray, hidId);
        quint16 vid = 0;
        quint16 pid = 0;
        QTEST(UdevHotplugSource::idsFromHidId(hidId, &vid, &pid), "ok");
        QFETCH(bool, ok);
        // The ids are compared only after success; what they hold after a refusal is left open.
        if (ok) {
            QTEST(int(vid), "vid");
            QTEST(int(pid), "pid");
        }
    }

    void udevMonitorStartsWithoutPolling() {
        UdevHotplugSource source;
        // A container may have no udev; then the program runs without hot-plug handling.
        if (!source.start())
            QSKIP("no udev netlink socket here");
        QSignalSpy spy(&source, &HotplugSource::deviceChanged);
        // Gives the event loop 50 ms in which a false change could arrive.
        QTest::qWait(50);
        QCOMPARE(spy.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestUdevHotplugSource)
#include "tst_udevhotplugsource.moc"
