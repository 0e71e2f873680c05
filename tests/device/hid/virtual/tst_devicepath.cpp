// Interface paths: instance number, vendor and product id, interface number; the ids in
// an arrival or removal event's interface name.

#include "device/hid/virtual/DevicePath.h"

#include <QTest>

using namespace korvelin;

namespace {
// Checks the parsers that read numbers out of interface paths and event names, without a device or
// a socket. Each slot ending in _data fills a table, and Qt Test then runs the slot of the same
// name once per row. This path is the well-formed sample: the parts between # signs hold the ids
// and interface, then the instance fields, then the class. Rows alter one detail of it or use a
// short made-up path to reach a single edge.
const QString kPath = QStringLiteral("\\\\?\\hid#vid_1209&pid_0007&mi_01&col02#7&2f1c3d4&0&0001#{"
                                     "4d1e55b2-f16f-11cf-88cb-001111000030}");

// Stretches the sample to exactly this many characters. The filler goes behind the brace in the
// last part, so ids, interface and instance number stay readable and only the length can change
// the result.
QString longPath(int length) {
    QString path = kPath;
    path.insert(path.indexOf(QLatin1Char('{')) + 1,
                QString(length - path.size(), QLatin1Char('a')));
    return path;
}
} // namespace

class TestDevicePath : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void instanceNumber_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<quint32>("expected");
        // The number is the second field of the third part: 7&2f1c3d4&0&0001 gives 0x2f1c3d4.
        QTest::newRow("windows interface path") << kPath << quint32(0x2f1c3d4);
        // Two collections of one interface differ in the col field and the last instance field,
        // yet must give the same number. The copy is needed because replace() changes the string
        // it is called on.
        QTest::newRow("other collection, same interface")
            << QString(kPath)
                   .replace(QStringLiteral("col02"), QStringLiteral("col01"))
                   .replace(QStringLiteral("0&0001#"), QStringLiteral("0&0000#"))
            << quint32(0x2f1c3d4);
        // Zero is the answer for a path without a usable number, here and in the rows below.
        QTest::newRow("no third part")
            << QStringLiteral("\\\\?\\hid#vid_1209&pid_0007") << quint32(0);
        QTest::newRow("third part without &") << QStringLiteral("a#b#c#d") << quint32(0);
        // One bad digit rejects the whole field; the readable start 2f1 is not used.
        QTest::newRow("field not hexadecimal") << QStringLiteral("a#b#7&2f1x&0#d") << quint32(0);
        QTest::newRow("empty field") << QStringLiteral("a#b#7&&0#d") << quint32(0);
        QTest::newRow("upper-case hex") << QStringLiteral("a#b#7&ABCDEF&0#d") << quint32(0xabcdef);
        // Nine hexadecimal digits do not fit, and the result is 0 rather than the low 32 bits,
        // 0x23456789.
        QTest::newRow("too large for 32 bits")
            << QStringLiteral("a#b#7&123456789&0#d") << quint32(0);
        QTest::newRow("hidraw node") << QStringLiteral("/dev/hidraw3") << quint32(0);
        QTest::newRow("empty") << QString() << quint32(0);
        // The longest path that is still read; one more character makes it count as unreadable,
        // although its content is just as good.
        QTest::newRow("511 characters") << longPath(511) << quint32(0x2f1c3d4);
        QTest::newRow("512 characters") << longPath(512) << quint32(0);
        QTest::newRow("4000 characters") << longPath(4000) << quint32(0);
    }
    void instanceNumber() {
        QFETCH(QString, path);
        QFETCH(quint32, expected);
        QCOMPARE(instanceNumberFromPath(path), expected);
    }

    void ids_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::newRow("windows interface path") << kPath << true << 0x1209 << 0x0007;
        // The first part holds valid ids of its own, so the result shows that reading starts
        // behind the first # sign.
        QTest::newRow("first part is skipped")
            << QStringLiteral("vid_1111&pid_2222#vid_3333&pid_4444#x") << true << 0x3333 << 0x4444;
        // An empty vid_ spoils its whole part, so pid_9999 is not paired with the vendor id of the
        // next one. The digits themselves may be in either case.
        QTest::newRow("vid_ without digits: part skipped, next part used")
            << QStringLiteral("x#vid_&pid_9999#vid_00aB&pid_0Cd1#y") << true << 0x00ab << 0x0cd1;
        // Extra digits are cut off here, 123456 giving 0x1234, whereas idsFromInterfaceName()
        // turns an id that is too wide into 0.
        QTest::newRow("at most four digits")
            << QStringLiteral("x#vid_123456&pid_abcdef") << true << 0x1234 << 0xabcd;
        QTest::newRow("ids in separate parts")
            << QStringLiteral("x#vid_12#pid_34") << true << 0x12 << 0x34;
        // A vendor id of zero counts as not found, even though its digits are valid.
        QTest::newRow("zero vendor id") << QStringLiteral("x#vid_0000&pid_0007") << false << 0 << 0;
        QTest::newRow("no pid") << QStringLiteral("x#vid_1209&mi_00") << false << 0 << 0;
        QTest::newRow("upper-case marker is not read")
            << QStringLiteral("x#VID_1209&PID_0007") << false << 0 << 0;
        QTest::newRow("512 characters") << longPath(512) << false << 0 << 0;
        QTest::newRow("511 characters") << longPath(511) << true << 0x1209 << 0x0007;
    }
    void ids() {
        QFETCH(QString, path);
        QFETCH(bool, ok);
        QFETCH(int, vid);
        QFETCH(int, pid);
        // A value no row expects, so an output written on a failed parse shows up below.
        quint16 v = 0xEEEE;
        quint16 p = 0xEEEE;
        QCOMPARE(idsFromPath(path, &v, &p), ok);
        if (ok) {
            QCOMPARE(int(v), vid);
            QCOMPARE(int(p), pid);
        } else {
            QCOMPARE(int(v), 0xEEEE); // untouched on failure
        }
    }

    void interfaceNumber() {
        QCOMPARE(interfaceNumberFromPath(kPath), 1);
        // The number is hexadecimal, 0a giving 10, and the marker is accepted in upper case,
        // unlike vid_ and pid_ in idsFromPath().
        QCOMPARE(interfaceNumberFromPath(QStringLiteral("x#vid_1&pid_2&MI_0a#y")), 10);
        QCOMPARE(interfaceNumberFromPath(QStringLiteral("x#vid_1&pid_2#y")), -1);
        QCOMPARE(interfaceNumberFromPath(QStringLiteral("x#vid_1&pid_2&mi_#y")), -1);
    }

    void interfaceNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::newRow("keyboard collection")
            << "\\\\?\\HID#VID_1209&PID_0007&MI_01&Col02#7&2f1c3d4&0&0001#{884b96c3-56ef-11d1-bc8c-"
               "00a0c91405dd}"
            << true << 0x1209 << 0x0007;
        QTest::newRow("lower case")
            << "\\\\?\\hid#vid_258a&pid_002a&mi_00#8&1&0&0000#{x}" << true << 0x258a << 0x002a;
        // Success here means that the name has the right shape, not that the ids are usable:
        // unreadable digits give true with both ids 0.
        QTest::newRow("ids not hexadecimal") << "\\\\?\\HID#VID_XYZ&PID_12G4#x" << true << 0 << 0;
        // Each id is judged by itself: the vendor id overflows to 0 while the product id is still
        // read as 1.
        QTest::newRow("id wider than 16 bits")
            << "\\\\?\\HID#VID_123456&PID_0001&MI_00#x" << true << 0 << 1;
        QTest::newRow("no ampersand") << "\\\\?\\ROOT#SYSTEM#0000" << false << 0 << 0;
        QTest::newRow("no underscore") << "\\\\?\\ACPI#PNP0303&abc#4&1" << false << 0 << 0;
        QTest::newRow("empty") << "" << false << 0 << 0;
    }
    void interfaceNames() {
        QFETCH(QString, name);
        // Starting from 0xFFFF shows that the rows expecting 0 really had a 0 written.
        quint16 vid = 0xFFFF;
        quint16 pid = 0xFFFF;
        const bool parsed = idsFromInterfaceName(name, &vid, &pid);
        QTEST(parsed, "parsed");
        if (parsed) {
            QTEST(int(vid), "vid");
            QTEST(int(pid), "pid");
        }
    }
};

QTEST_GUILESS_MAIN(TestDevicePath)
#include "tst_devicepath.moc"
