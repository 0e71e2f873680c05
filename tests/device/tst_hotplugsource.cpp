/*
 * Checks how vendor and product ids are taken out of device texts and how hot-plug events become
 * deviceChanged signals. Interface names and udev id strings go straight to their parsers, while
 * JSON lines are handed to the virtual source one at a time with a spy counting the signals, so
 * none of these tests needs a running peer. The two parsers treat a bad id differently: an
 * interface name of the right shape is accepted with that id as 0, a udev string is refused. The
 * last test starts the real udev monitor, or is skipped where it cannot start.
 */
#include "device/HotplugSource.h"
#include "device/hid/UdevHotplugSource.h"
#include "device/hid/VirtualHotplugSource.h"

#include <QSignalSpy>
#include <QTest>

class TestHotplugSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void interfaceNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::newRow("keyboard collection")
            << "\\\\?\\HID#VID_1209&PID_0007&MI_01&Col02#7&2f1c3d4&0&0001#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}"
            << true << 0x1209 << 0x0007;
        QTest::newRow("lower case") << "\\\\?\\hid#vid_258a&pid_002a&mi_00#8&1&0&0000#{x}" << true
                                    << 0x258a << 0x002a;
        // The shape decides success, not the digits. An id that cannot be read whole becomes 0;
        // 12G4 is not cut down to 0x12.
        QTest::newRow("ids not hexadecimal") << "\\\\?\\HID#VID_XYZ&PID_12G4#x" << true << 0 << 0;
        // 0x123456 does not fit 16 bits and gives 0, not its low half 0x3456. The product id
        // beside it is still read as 1.
        QTest::newRow("id wider than 16 bits") << "\\\\?\\HID#VID_123456&PID_0001&MI_00#x" << true << 0 << 1;
        QTest::newRow("no ampersand") << "\\\\?\\ROOT#SYSTEM#0000" << false << 0 << 0;
        QTest::newRow("no underscore") << "\\\\?\\ACPI#PNP0303&abc#4&1" << false << 0 << 0;
        QTest::newRow("empty") << "" << false << 0 << 0;
    }
    void interfaceNames() {
        QFETCH(QString, name);
        // Both start at 0xFFFF, so a row that expects 0 proves that the parser wrote the 0 itself.
        quint16 vid = 0xFFFF;
        quint16 pid = 0xFFFF;
        const bool parsed = korvelin::idsFromInterfaceName(name, &vid, &pid);
        QTEST(parsed, "parsed");
        if (parsed) {
            QTEST(int(vid), "vid");
            QTEST(int(pid), "pid");
        }
    }

    void virtualEvents_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("arrived");
        // The backslashes are escaped twice, once for C++ and once for JSON, so the parsed name
        // starts with two backslashes and a question mark. The GUID at its end differs from the
        // accepted class GUIDs, which shows that the filter looks at classGuid alone.
        const QByteArray name = "\\\\\\\\?\\\\hid#vid_1209&pid_0007&mi_01&col02#7&2f1c3d4&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        QTest::newRow("keyboard arrival")
            << "{\"event\":\"arrival\",\"name\":\"" + name + "\",\"classGuid\":\"{884B96C3-56EF-11D1-BC8C-00A0C91405DD}\"}"
            << 1 << true;
        QTest::newRow("mouse removal, lower-case guid")
            << "{\"event\":\"removal\",\"name\":\"" + name + "\",\"classGuid\":\"{378de44c-56ef-11d1-bc8c-00a0c91405dd}\"}"
            << 1 << false;
        // The name carries good ids, so the class GUID is the only reason why no signal comes.
        QTest::newRow("other class")
            << "{\"event\":\"arrival\",\"name\":\"" + name + "\",\"classGuid\":\"{4D1E55B2-F16F-11CF-88CB-001111000030}\"}"
            << 0 << false;
        QTest::newRow("reply, not an event") << QByteArray("{\"id\":1}") << 0 << false;
        QTest::newRow("garbage") << QByteArray("\x01\x02not json") << 0 << false;
        QTest::newRow("name without ids")
            << QByteArray("{\"event\":\"arrival\",\"name\":\"x\",\"classGuid\":\"{884B96C3-56EF-11D1-BC8C-00A0C91405DD}\"}")
            << 0 << false;
    }
    void virtualEvents() {
        QFETCH(QByteArray, line);
        QFETCH(int, count);
        // The source is never started, so the path need not exist; handleLine does the whole work
        // on the line it is given.
        VirtualHotplugSource source(QStringLiteral("/nonexistent"));
        QSignalSpy spy(&source, &HotplugSource::deviceChanged);
        source.handleLine(line);
        QCOMPARE(spy.size(), count);
        if (count) {
            QTEST(spy.at(0).at(0).toBool(), "arrived");
            QCOMPARE(spy.at(0).at(1).value<quint16>(), quint16(0x1209));
            QCOMPARE(spy.at(0).at(2).value<quint16>(), quint16(0x0007));
        }
    }

    void udevHidId_data() {
        QTest::addColumn<QByteArray>("hidId");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::newRow("usb") << QByteArray("0003:00001209:00000007") << true << 0x1209 << 7;
        QTest::newRow("bluetooth") << QByteArray("0005:0000258A:0000002A") << true << 0x258a << 0x2a;
        // 0x11209 has 17 bits, and the string is refused as a whole.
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
        // The wait runs the event loop, so a source that announced devices already present would
        // be caught here.
        QTest::qWait(50);
        QCOMPARE(spy.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHotplugSource)
#include "tst_hotplugsource.moc"
