// The USB keyboard of the kernel guest without the bus: its FunctionFS blocks byte for byte
// and what each control request usbhid and hidraw send gets. A fault here would otherwise
// show only as a guest in which no hidraw node appears.
#include "UsbGadgetKeyboard.h"
#include "device/ReportPackets.h"
#include "device/hid/virtual/UhidKeyboard.h"

#include <QTest>

using korvelin::vkbd::ControlReply;
using korvelin::vkbd::ControlRequest;
using korvelin::vkbd::interfaceReportDescriptor;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::ReportKind;
using korvelin::vkbd::UsbKeyboardFunction;

Q_DECLARE_METATYPE(ControlReply::Kind)

namespace {

const QString kCode = QStringLiteral("0a0000000038");

QByteArray le16(int value) {
    QByteArray b;
    b.append(char(value & 0xFF)).append(char(value >> 8));
    return b;
}

KeyboardSpec specOf(const QString& name) {
    return name == "receiver" ? KeyboardSpec::wireless(QStringLiteral("0300000000bd"))
                              : KeyboardSpec::cable(kCode);
}

// A 520-byte lighting frame with report id 9 and a colour on LED 0.
QByteArray frame() {
    QByteArray f(520, '\0');
    f.replace(0, 8, QByteArray::fromHex("0908000001007a01"));
    f[8] = char(0x12);
    f[9] = char(0x34);
    f[10] = char(0x56);
    return f;
}

} // namespace

class TestUsbGadgetKeyboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Interface, HID and endpoint descriptors for both speeds: the boot keyboard with its 8-byte
    // IN endpoint, the lighting interface with a 64-byte IN (and the receiver's OUT) endpoint.
    void descriptorBlock_data() {
        QTest::addColumn<QString>("keyboard");
        QTest::addColumn<QByteArray>("fullSpeed");
        QTest::addColumn<QByteArray>("highSpeed");
        for (const char* name : {"cable", "receiver"}) {
            const int lighting = int(interfaceReportDescriptor(specOf(name), 1).size());
            const bool receiver = QString(name) == "receiver";
            auto speed = [&](char bootInterval, char interval) {
                return QByteArray::fromHex("090400000103010101") + // boot keyboard, 1 endpoint
                       QByteArray::fromHex("092111010001223f00") + // its 63-byte descriptor
                       QByteArray::fromHex("070581030800") + bootInterval +
                       QByteArray::fromHex(receiver ? "090401000203000002" : "090401000103000002") +
                       QByteArray::fromHex("09211101000122") + le16(lighting) +
                       QByteArray::fromHex("070582034000") + interval +
                       (receiver ? QByteArray::fromHex("070503034000") + interval : QByteArray());
            };
            QTest::newRow(name) << QString(name) << speed(10, 1) << speed(7, 4);
        }
    }
    void descriptorBlock() {
        QFETCH(QString, keyboard);
        QFETCH(QByteArray, fullSpeed);
        QFETCH(QByteArray, highSpeed);
        const UsbKeyboardFunction function(specOf(keyboard));
        const int count = keyboard == "receiver" ? 7 : 6;
        const QByteArray expected = QByteArray::fromHex("03000000") +
                                    le16(20 + 2 * fullSpeed.size()) + le16(0) +
                                    QByteArray::fromHex("03000000") + le16(count) + le16(0) +
                                    le16(count) + le16(0) + fullSpeed + highSpeed;
        QCOMPARE(function.descriptorBlock().toHex(' '), expected.toHex(' '));
        QCOMPARE(function.stringsBlock(), QByteArray::fromHex("02000000") + le16(16 + 2 + 14) +
                                              le16(0) +
                                              QByteArray::fromHex("02000000010000000904") +
                                              QByteArray("Keys\0Lighting\0", 14));
    }

    // The control requests of enumeration and of hidraw's ioctls, as ep0 delivers them, and
    // what each gets.
    void controlRequests_data() {
        QTest::addColumn<QString>("keyboard");
        QTest::addColumn<QByteArray>("setup"); // bmRequestType bRequest wValue wIndex wLength
        QTest::addColumn<ControlReply::Kind>("kind");
        QTest::addColumn<QByteArray>("answer");
        const QByteArray boot = interfaceReportDescriptor(specOf("cable"), 0);
        const QByteArray lighting = interfaceReportDescriptor(specOf("cable"), 1);
        auto row = [](const char* name, const char* keyboard, const char* setup,
                      ControlReply::Kind kind, const QByteArray& answer = {}) {
            QTest::newRow(name) << QString(keyboard) << QByteArray::fromHex(setup) << kind
                                << answer;
        };
        row("set idle", "cable", "210a000000000000", ControlReply::Ack);
        row("set idle, lighting", "cable", "210a000001000000", ControlReply::Ack);
        row("set protocol", "cable", "210b000000000000", ControlReply::Ack);
        row("boot report descriptor", "cable", "8106002200003f00", ControlReply::Answer, boot);
        row("lighting report descriptor", "cable", "8106002201000001", ControlReply::Answer,
            lighting);
        row("report descriptor cut to wLength", "cable", "8106002201001000", ControlReply::Answer,
            lighting.left(16));
        row("HID descriptor", "cable", "8106002101000900", ControlReply::Answer,
            QByteArray::fromHex("09211101000122") + le16(int(lighting.size())));
        row("string descriptor", "cable", "8106000301000400", ControlReply::Stall);
        row("get idle", "cable", "a102000001000100", ControlReply::Answer, QByteArray(1, '\0'));
        row("get protocol", "cable", "a103000000000100", ControlReply::Answer, QByteArray(1, '\1'));
        row("set feature 9", "cable", "2109090301000802", ControlReply::Take);
        row("set output 9", "cable", "2109090201004000", ControlReply::Take);
        row("boot keyboard's lock lights", "cable", "2109000200000100", ControlReply::Take);
        row("feature on the typing interface", "cable", "2109090300000802", ControlReply::Stall);
        row("get feature 5", "cable", "a101050301000802", ControlReply::Stall);
        row("get input report", "cable", "a101090101004000", ControlReply::Stall);
        row("set report without data", "cable", "2109090301000000", ControlReply::Stall);
        row("no interface 2", "cable", "210a000002000000", ControlReply::Stall);
        row("vendor request", "cable", "c101000001000100", ControlReply::Stall);
        row("receiver feature", "receiver", "a101130301001400", ControlReply::Stall);
        row("receiver output on ep0", "receiver", "2109130201001400", ControlReply::Take);
    }
    void controlRequests() {
        QFETCH(QString, keyboard);
        QFETCH(QByteArray, setup);
        QFETCH(ControlReply::Kind, kind);
        QFETCH(QByteArray, answer);
        QCOMPARE(setup.size(), 8);
        const auto u16 = [&](int at) {
            return quint16(quint8(setup[at]) | quint8(setup[at + 1]) << 8);
        };
        UsbKeyboardFunction function(specOf(keyboard));
        const ControlReply reply =
            function.setup({quint8(setup[0]), quint8(setup[1]), u16(2), u16(4), u16(6)});
        QCOMPARE(reply.kind, kind);
        QCOMPARE(reply.data.toHex(), answer.toHex());
    }

    // The code query over SET_REPORT and GET_REPORT of feature report 9, a frame after it, a
    // 64-byte query answered on the IN endpoint, and the kernel's lock lights on the boot
    // keyboard, which reach no lighting collection.
    void cableConversation() {
        UsbKeyboardFunction function(specOf("cable"));
        const ControlRequest setFeature{0x21, 0x09, 0x0309, 1, 520};
        QCOMPARE(function.setup(setFeature).kind, ControlReply::Take);
        QVERIFY(function.received(setFeature, korvelin::buildFeatureCodeQuery(9)).isEmpty());
        const ControlReply got = function.setup({0xA1, 0x01, 0x0309, 1, 520});
        QCOMPARE(got.kind, ControlReply::Answer);
        QByteArray expected = korvelin::buildFeatureCodeQuery(9);
        expected.replace(8, 6, QByteArray::fromHex(kCode.toLatin1()));
        QCOMPARE(got.data.toHex(), expected.toHex());
        QCOMPARE(function.setup({0xA1, 0x01, 0x0309, 1, 64}).data.toHex(),
                 expected.left(64).toHex());

        QVERIFY(function.received(setFeature, frame()).isEmpty());
        QCOMPARE(function.reports().size(), 1);
        QCOMPARE(function.reports().first().kind, ReportKind::CableFrame);
        QCOMPARE(function.reports().first().raw.first().toHex(), frame().toHex());
        // A report whose first byte is not the id of wValue is not what hidraw sends.
        QByteArray wrongId = frame();
        wrongId[0] = 6;
        QVERIFY(function.received(setFeature, wrongId).isEmpty());
        QCOMPARE(function.reports().size(), 1);

        const QList<QByteArray> inputs =
            function.received({0x21, 0x09, 0x0209, 1, 64}, korvelin::buildLongCodeQuery(9));
        QCOMPARE(inputs.size(), 1);
        QCOMPARE(inputs.first().size(), 64);
        QCOMPARE(inputs.first().left(13).toHex(), QByteArray("09820100010006") + kCode.toLatin1());

        QVERIFY(function.received({0x21, 0x09, 0x0200, 0, 1}, QByteArray(1, '\x02')).isEmpty());
        QCOMPARE(function.typingOutputReports(), 1);
        QCOMPARE(function.typingInterfaceRequests(), 0);
        // A lighting report sent to the typing interface is refused, and counted.
        QCOMPARE(function.setup({0x21, 0x09, 0x0309, 0, 520}).kind, ControlReply::Stall);
        QCOMPARE(function.setup({0xA1, 0x01, 0x0309, 0, 520}).kind, ControlReply::Stall);
        QCOMPARE(function.setup({0x21, 0x09, 0x0209, 0, 64}).kind, ControlReply::Take);
        QCOMPARE(function.typingInterfaceRequests(), 3);
        const auto c = function.counters();
        QCOMPARE(c.codeQueries, 2);
        QCOMPARE(c.outputReports, 1);
        QCOMPARE(c.featureReports, 5);
        QCOMPARE(c.malformed, 1);
    }

    // The receiver's code query and colour groups on its interrupt OUT endpoint.
    void receiverOnItsEndpoints() {
        UsbKeyboardFunction function(specOf("receiver"));
        const QList<QByteArray> inputs =
            function.receivedOnEndpoint(1, korvelin::buildWirelessCodeQuery());
        QCOMPARE(inputs.size(), 1);
        QCOMPARE(inputs.first().toHex(),
                 QByteArray("1305010000") + "0300000000bd" + QByteArray(16, '0') + "d9");
        // LEDs 3 and 7 red, in one chunk: 0x13 0x88 count 1, index 0, 0x10 + 6 bytes.
        QByteArray chunk = QByteArray::fromHex("1388010016ff0000020307");
        chunk.resize(19, '\0');
        unsigned sum = 0;
        for (char b : chunk)
            sum += quint8(b);
        chunk.append(char(sum & 0xFF));
        QVERIFY(function.receivedOnEndpoint(1, chunk).isEmpty());
        QCOMPARE(function.reports().size(), 1);
        QCOMPARE(function.reports().first().kind, ReportKind::ColourGroups);
        QCOMPARE(function.reports().first().raw, QList<QByteArray>{chunk});
        QCOMPARE(function.counters().malformed, 0);
    }
};

QTEST_GUILESS_MAIN(TestUsbGadgetKeyboard)
#include "tst_usbgadgetkeyboard.moc"
