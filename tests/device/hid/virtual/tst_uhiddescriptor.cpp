// The report descriptors the uhid keyboard gives the kernel: read back with Korvelin's own
// reader, every interface yields the lengths and report ids the device layer expects.
#include "device/hid/ReportDescriptor.h"
#include "device/hid/virtual/UhidKeyboard.h"

#include <QTest>

using korvelin::parseReportDescriptor;
using korvelin::vkbd::KeyboardSpec;

// Builds the descriptor of each interface from a KeyboardSpec and reads it back with
// parseReportDescriptor(), so writer and reader are checked against each other. The table fixes
// the lengths of the whole node, the loop compares each collection with the spec it came from, and
// a second test looks at the report ids alone.
class TestUhidDescriptor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lengthsOfEveryInterface_data() {
        QTest::addColumn<bool>("wireless");
        QTest::addColumn<int>("interfaceNumber");
        QTest::addColumn<QList<quint32>>("lengths"); // input, output, feature of the node
        QTest::addColumn<bool>("usesReportIds");
        QTest::newRow("cable boot keyboard") << false << 0 << QList<quint32>{9, 2, 0} << false;
        QTest::newRow("cable lighting") << false << 1 << QList<quint32>{64, 64, 520} << true;
        QTest::newRow("wireless boot keyboard") << true << 0 << QList<quint32>{9, 2, 0} << false;
        // The receiver has no feature reports, so everything goes through its 20-byte input and
        // output reports.
        QTest::newRow("wireless receiver") << true << 1 << QList<quint32>{20, 20, 0} << true;
    }
    void lengthsOfEveryInterface() {
        QFETCH(bool, wireless);
        QFETCH(int, interfaceNumber);
        QFETCH(QList<quint32>, lengths);
        QFETCH(bool, usesReportIds);
        const KeyboardSpec spec = wireless ? KeyboardSpec::wireless(QStringLiteral("0300000000bd"))
                                           : KeyboardSpec::cable(QStringLiteral("0a0000000038"));
        const auto info =
            parseReportDescriptor(korvelin::vkbd::interfaceReportDescriptor(spec, interfaceNumber));
        // Checked first, since the lengths below mean little if the reader did not get through the
        // whole descriptor.
        QVERIFY(info.complete);
        QCOMPARE(info.usesReportIds, usesReportIds);
        QCOMPARE(info.lengths.input, lengths[0]);
        QCOMPARE(info.lengths.output, lengths[1]);
        QCOMPARE(info.lengths.feature, lengths[2]);

        // Each top-level collection on its own matches its spec.
        QList<korvelin::vkbd::CollectionSpec> collections;
        // The spec lists the collections of all interfaces while the descriptor covers one.
        // Filtering keeps their order, which the comparison by index needs.
        for (const auto& c : spec.collections) {
            if (c.interfaceNumber == interfaceNumber)
                collections.append(c);
        }
        // A failed comparison leaves the test, so the loop never indexes past the shorter list.
        QCOMPARE(info.collections.size(), collections.size());
        for (int i = 0; i < collections.size(); ++i) {
            QCOMPARE(info.collections[i].usagePage, collections[i].usagePage);
            QCOMPARE(info.collections[i].usage, collections[i].usage);
            QCOMPARE(info.collections[i].lengths.input, collections[i].inputLength);
            QCOMPARE(info.collections[i].lengths.output, collections[i].outputLength);
            QCOMPARE(info.collections[i].lengths.feature, collections[i].featureLength);
        }
    }

    // The ids are the ones in byte 0 of the keyboard's reports.
    void reportIds() {
        const KeyboardSpec cable = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        // The index counts through the keyboard's whole collection list, not within an interface:
        // 2 is the cable keyboard's lighting collection on interface 1.
        const auto lighting = korvelin::vkbd::reportIdsOf(cable, 2);
        QVERIFY(lighting.numbered);
        QCOMPARE(lighting.inputOutput, quint8(9));
        // Feature reports use two ids here, and 9 is shared with input and output, so the id alone
        // does not tell the kind of report.
        QCOMPARE(lighting.feature, (QList<quint8>{6, 9}));
        QVERIFY(!korvelin::vkbd::reportIdsOf(cable, 0).numbered);

        const KeyboardSpec wireless = KeyboardSpec::wireless(QStringLiteral("0300000000bd"));
        // The same 0x13 starts the receiver's 20-byte reports.
        QCOMPARE(korvelin::vkbd::reportIdsOf(wireless, 1).inputOutput, quint8(0x13));
        QVERIFY(korvelin::vkbd::reportIdsOf(wireless, 1).feature.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUhidDescriptor)
#include "tst_uhiddescriptor.moc"
