// Report lengths from report descriptors, counted as the Windows capabilities query counts
// them, and the sysfs facts of a hidraw node.

#include "device/hid/HidrawTransport.h"
#include "device/hid/ReportDescriptor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace korvelin;

namespace {

// Whitespace in the tables is only for reading. Adjacent string literals join with no space
// between them, which does no harm here because the spaces are removed before decoding.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The USB HID class definition's boot keyboard (appendix B.1): no report ids.
const char* const kBootKeyboard =
    "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01"
    "95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 65 05 07"
    "19 00 29 65 81 00 C0";

// A gaming keyboard's first interface: keyboard (id 1), consumer keys (id 2), system
// control (id 3).
const char* const kThreeReportIds =
    "05 01 09 06 A1 01 85 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08"
    "81 01 95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 26 FF"
    "00 05 07 19 00 2A FF 00 81 00 C0"
    "05 0C 09 01 A1 01 85 02 15 00 26 3C 02 19 00 2A 3C 02 75 10 95 01 81 00 C0"
    "05 01 09 80 A1 01 85 03 19 81 29 83 15 00 25 01 75 01 95 03 81 02 95 05 81 01 C0";

// Lighting interface of a cable keyboard: vendor page, feature reports 6 and 9 of 519
// bytes, input and output report 9 of 63 bytes.
const char* const kVendorLighting =
    "06 00 FF 09 01 A1 01"
    "85 06 09 02 15 00 26 FF 00 75 08 96 07 02 B1 02"
    "85 09 09 03 75 08 95 3F 81 02 09 04 75 08 95 3F 91 02 09 05 96 07 02 B1 02"
    "C0";

// Wireless receiver's vendor collection: report 0x13, 19 bytes each way.
const char* const kWirelessReceiver =
    "06 00 FF 09 01 A1 01 85 13 09 01 15 00 26 FF 00 75 08 95 13 81 02 09 02 95 13 91 02 C0";

// Long items (0xFE size tag data...) carry nothing we count and must be stepped over.
const char* const kWithLongItems =
    "06 00 FF 09 01 A1 01 FE 03 10 AA BB CC 75 08 95 1F 81 02 FE 00 20 95 07 B1 02 C0";

// Push and pop of the global state.
const char* const kPushPop = "05 01 09 00 A1 01 75 08 95 04 A4 95 10 81 02 B4 91 02 C0";

// A report count and size that would overflow naive arithmetic.
const char* const kHuge = "06 00 FF 09 01 A1 01 77 FF FF FF FF 97 FF FF FF FF 81 02 C0";

} // namespace

Q_DECLARE_METATYPE(korvelin::HidReportLengths)

class TestReportDescriptor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each expected length is the longest report of that kind in whole bytes, plus one byte for
    // the report id, which is counted even when the descriptor declares no ids. A kind with no
    // items stays 0 rather than 1.
    void lengths_data() {
        QTest::addColumn<QByteArray>("descriptor");
        QTest::addColumn<uint>("input");
        QTest::addColumn<uint>("output");
        QTest::addColumn<uint>("feature");
        QTest::addColumn<bool>("reportIds");
        QTest::addColumn<bool>("complete");
        // Input is 8 one-bit modifiers, 8 constant bits and 6 key bytes: 64 bits, so 8 + 1 = 9.
        // Output is 5 LED bits and 3 padding bits, so 1 + 1 = 2. Constant items count like data
        // items.
        QTest::newRow("boot keyboard, no report ids")
            << hex(kBootKeyboard) << 9u << 2u << 0u << false << true;
        // Lengths are the maximum over the report ids, not their sum: the inputs are 9, 3 and 2
        // bytes, giving 9.
        QTest::newRow("three report ids") << hex(kThreeReportIds) << 9u << 2u << 0u << true << true;
        // The count 96 07 02 is little-endian, 0x0207 = 519, so the feature length is 520. Reports
        // 6 and 9 share that size without being added together.
        QTest::newRow("vendor page, 519-byte feature")
            << hex(kVendorLighting) << 64u << 64u << 520u << true << true;
        QTest::newRow("wireless receiver")
            << hex(kWirelessReceiver) << 20u << 20u << 0u << true << true;
        // FE 03 skips a tag and three data bytes, FE 00 a tag and none. The counts after them,
        // 0x1F and 7, must still be read at the right offset to give 32 and 8.
        QTest::newRow("long items") << hex(kWithLongItems) << 32u << 0u << 8u << false << true;
        // The count is 4 when pushed and 16 for the input item, giving 17. The pop brings back 4
        // for the output item, giving 5; without it the output would also be 17.
        QTest::newRow("push and pop") << hex(kPushPop) << 17u << 5u << 0u << false << true;
        // Size and count are both 0xFFFFFFFF, so the length in bytes exceeds 32 bits and has to
        // clamp at the maximum instead of wrapping to a small value.
        QTest::newRow("saturating sizes") << hex(kHuge) << 0xFFFFFFFFu << 0u << 0u << false << true;
        QTest::newRow("empty") << QByteArray() << 0u << 0u << 0u << false << true;
        // These 22 bytes end with the first input item (81 02) and leave the collection open. The
        // 8 modifier bits already read still count, 1 + 1 = 2, while complete turns false.
        QTest::newRow("cut inside an item")
            << hex(kBootKeyboard).left(22) << 2u << 0u << 0u << false << false;
        // The long item announces 0x10 data bytes but one follows. The three input bytes before it
        // are kept, giving 4.
        QTest::newRow("cut inside a long item")
            << hex("06 00 FF 09 01 A1 01 75 08 95 03 81 02 FE 10 01 AA") << 4u << 0u << 0u << false
            << false;
        // The second C0 has nothing to close. The input item stands outside any collection and
        // still counts: 2 + 1 = 3.
        QTest::newRow("end collection without collection")
            << hex("75 08 95 02 81 02 C0 C0") << 3u << 0u << 0u << false << false;
    }
    // Qt Test runs this once for each row of lengths_data(), pairing the two by name. Lengths are
    // compared even where complete is false, so a broken descriptor must still report what was
    // counted before the break.
    void lengths() {
        QFETCH(QByteArray, descriptor);
        QFETCH(uint, input);
        QFETCH(uint, output);
        QFETCH(uint, feature);
        QFETCH(bool, reportIds);
        QFETCH(bool, complete);
        const ReportDescriptorInfo info = parseReportDescriptor(descriptor);
        QCOMPARE(info.lengths.input, input);
        QCOMPARE(info.lengths.output, output);
        QCOMPARE(info.lengths.feature, feature);
        QCOMPARE(info.usesReportIds, reportIds);
        QCOMPARE(info.complete, complete);
    }

    // The same descriptor gives 9 and 2 as overall lengths; here each top-level collection must
    // keep its own, in descriptor order.
    void topLevelCollections() {
        const ReportDescriptorInfo info = parseReportDescriptor(hex(kThreeReportIds));
        // QCOMPARE leaves the function on a mismatch, so this check also guards the indexing
        // below.
        QCOMPARE(info.collections.size(), 3);
        QCOMPARE(info.collections[0].usagePage, quint16(0x01));
        QCOMPARE(info.collections[0].usage, quint16(0x06));
        QCOMPARE(info.collections[0].lengths.input, 9u);
        QCOMPARE(info.collections[0].lengths.output, 2u);
        QCOMPARE(info.collections[1].usagePage, quint16(0x0C));
        // One 16-bit field is 2 bytes, plus the id byte. The 9 of the collection before must not
        // carry over.
        QCOMPARE(info.collections[1].lengths.input, 3u);
        QCOMPARE(info.collections[1].lengths.output, 0u);
        QCOMPARE(info.collections[2].usage, quint16(0x80));
        QCOMPARE(info.collections[2].lengths.input, 2u);
    }

    // Any byte string parses without a crash or an out-of-bounds read.
    void garbage() {
        // A fixed seed makes a failing input repeatable. The first round has 12345 % 97 = 26
        // bytes; no round exceeds 96.
        quint32 seed = 12345;
        for (int round = 0; round < 2000; ++round) {
            QByteArray bytes(int(seed % 97), '\0');
            for (char& b : bytes) {
                seed = seed * 1103515245u + 12345u;
                // The upper bits are taken because the low bits of such a generator repeat after
                // short periods.
                b = char(seed >> 16);
            }
            parseReportDescriptor(bytes);
        }
    }

    // Builds a small sysfs tree in a temporary directory, so the lookup runs without a device. The
    // directory is removed when root goes out of scope.
    void hidrawNodeFacts() {
        QTemporaryDir root;
        const QString hidDir =
            root.path() +
            QStringLiteral("/devices/pci0000:00/usb1/1-2/1-2:1.1/0003:1209:0007.000A");
        QVERIFY(QDir().mkpath(hidDir));
        QFile descriptor(hidDir + QStringLiteral("/report_descriptor"));
        QVERIFY(descriptor.open(QIODevice::WriteOnly));
        descriptor.write(hex(kVendorLighting));
        // Closing flushes the buffered bytes to disk, where readHidrawNodeFacts() opens the file
        // by path.
        descriptor.close();
        QFile uevent(hidDir + QStringLiteral("/uevent"));
        QVERIFY(uevent.open(QIODevice::WriteOnly));
        uevent.write("DRIVER=hid-generic\nHID_ID=0003:00001209:00000007\nHID_NAME=Tovix\n"
                     "HID_PHYS=usb-0000:00:14.0-2/input1\nMODALIAS=hid:b0003g0001v00001209\n");
        uevent.close();
        QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/class/hidraw/hidraw3")));
        // The first argument is the target, the second the link. As in real sysfs, the node's
        // directory reaches the HID device through this link.
        QVERIFY(QFile::link(hidDir, root.path() + QStringLiteral("/class/hidraw/hidraw3/device")));

        const HidrawNodeFacts facts =
            readHidrawNodeFacts(root.path(), QStringLiteral("/dev/hidraw3"));
        QVERIFY(facts.found);
        QCOMPARE(facts.lengths.input, 64u);
        QCOMPARE(facts.lengths.output, 64u);
        QCOMPARE(facts.lengths.feature, 520u);
        // The instance is the hex suffix .000A of the device directory's name, so 10. The uevent
        // text does not hold it, so the link has to be resolved to find it.
        QCOMPARE(facts.instanceNumber, 0xAu);
        QCOMPARE(facts.vendorId, quint16(0x1209));
        QCOMPARE(facts.productId, quint16(0x0007));
        // The USB directory 1-2:1.1 and the input1 at the end of HID_PHYS agree on interface 1.
        QCOMPARE(facts.interfaceNumber, 1);

        HidrawTransport transport(root.path());
        QCOMPARE(transport.instanceNumber(QStringLiteral("/dev/hidraw3")), 0xAu);

        // Only a hidraw node name is looked up, never a path that climbs out of sysfs.
        QVERIFY(!readHidrawNodeFacts(root.path(), QStringLiteral("/dev/hidraw4")).found);
        // The path starts with a node that exists, so checking the prefix alone would accept it.
        QVERIFY(!readHidrawNodeFacts(root.path(), QStringLiteral("/dev/hidraw3/../../etc")).found);
        QVERIFY(!readHidrawNodeFacts(root.path(), QStringLiteral("../class/hidraw/hidraw3/device"))
                     .found);
        QVERIFY(!readHidrawNodeFacts(root.path(), QString()).found);
    }
};

QTEST_GUILESS_MAIN(TestReportDescriptor)
#include "tst_reportdescriptor.moc"
