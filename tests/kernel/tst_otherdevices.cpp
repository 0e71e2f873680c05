// Other HID devices beside a keyboard on the hidraw road: a security key (FIDO usage page,
// 64-byte reports) and a mouse, served through /dev/uhid next to a Tovix keyboard. A page
// that gives numeric ids makes korvelin search every HID device the user may open; it must
// light the keyboard and send the others nothing. CTest runs this inside a QEMU guest
// (tools/kernel-guest/run.sh); anywhere without /dev/uhid it skips.
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/hid/HidrawTransport.h"
#include "device/hid/virtual/UhidKeyboard.h"

#include <QJsonObject>
#include <QTest>

using namespace testsupport;
using korvelin::vkbd::CollectionSpec;
using korvelin::vkbd::KeyboardCounters;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::UhidKeyboard;

namespace {

constexpr int kGuestMs = 30000; // the guest runs CPU-bound code 10-20x slower

const QString kCableCode = QStringLiteral("0a0000000038");
const QString kWirelessCode = QStringLiteral("0300000000bd");

// Would answer a code query as the keyboard does, were it ever asked.
KeyboardSpec securityKey() {
    KeyboardSpec spec;
    spec.code = kCableCode;
    spec.vendorId = 0x1050;
    spec.productId = 0x0407;
    spec.product = QStringLiteral("Security Key");
    spec.collections = {CollectionSpec{0, 1, 0xF1D0, 0x0001, 64, 64, 0, 0}};
    return spec;
}

KeyboardSpec mouse() {
    KeyboardSpec spec;
    spec.vendorId = 0x046d;
    spec.productId = 0xc077;
    spec.product = QStringLiteral("Optical Mouse");
    spec.collections = {CollectionSpec{0, 1, 0x0001, 0x0002, 5, 0, 0, 0}};
    return spec;
}

} // namespace

class TestOtherDevices : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_wav;

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (!UhidKeyboard::available(&why))
            QSKIP(qPrintable(why));
        m_wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(m_wav));
    }

    void onlyTheKeyboardIsLit_data() {
        QTest::addColumn<bool>("wireless");
        QTest::newRow("cable") << false;
        QTest::newRow("wireless") << true;
    }
    void onlyTheKeyboardIsLit() {
        QFETCH(bool, wireless);
        // Made first, so a search over every node meets them before the keyboard.
        UhidKeyboard key(securityKey(), 6);
        UhidKeyboard pointer(mouse(), 7);
        UhidKeyboard keyboard(
            wireless ? KeyboardSpec::wireless(kWirelessCode) : KeyboardSpec::cable(kCableCode), 8);
        QString error;
        for (UhidKeyboard* device : {&key, &pointer, &keyboard}) {
            QVERIFY2(device->create(&error), qPrintable(error));
            QVERIFY(device->waitUntilPresent(5000));
        }

        // What the enumeration decides from the descriptors in sysfs, before opening.
        korvelin::HidrawTransport transport;
        QVERIFY(transport.init());
        const QString lightingNode = keyboard.hidrawNode(1);
        QMap<QString, korvelin::HidLightingFit> fits;
        for (const korvelin::HidDeviceInfo& info : transport.enumerate(0, 0))
            fits.insert(info.path, info.lighting);
        QCOMPARE(fits.value(lightingNode), korvelin::HidLightingFit::Fits);
        for (const QString& node :
             {key.hidrawNode(0), pointer.hidrawNode(0), keyboard.hidrawNode(0)})
            QCOMPARE(fits.value(node), korvelin::HidLightingFit::Refused);

        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({"--audio-file", m_wav}, port, kGuestMs),
                 korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port, kGuestMs));
        // Numeric ids are read as 0: every HID node is listed.
        const QString code = wireless ? kWirelessCode : kCableCode;
        const QJsonObject data{{"Uuid", "0x" + code},
                               {"ConnectType", wireless ? "Wireless" : "USB"},
                               {"Vid", 4617},
                               {"Pid", wireless ? 8 : 7}};
        page.send(commandText(1, "ChangeDevice", data));
        QCOMPARE(page.nextText(kGuestMs), statusText(1, "ChangeDevice", 0));
        page.send(commandText(2, "ChangeEffect", QJsonObject{{"Mode", 172}}));
        QCOMPARE(page.nextText(kGuestMs), statusText(2, "ChangeEffect", 0));
        QVERIFY2(QTest::qWaitFor([&] { return keyboard.reports().size() >= 3; }, kGuestMs),
                 "the keyboard was not lit");

        for (const UhidKeyboard* other : {&key, &pointer}) {
            const KeyboardCounters counters = other->counters();
            QCOMPARE(counters.outputReports, 0);
            QCOMPARE(counters.featureReports, 0);
            QCOMPARE(counters.codeQueries, 0);
            QCOMPARE(counters.reports, 0);
        }
        // Nothing else in the guest opens a security key's node.
        QCOMPARE(key.counters().opened, 0);
        QCOMPARE(keyboard.counters().malformed, 0);
    }
};

QTEST_MAIN(TestOtherDevices)
#include "tst_otherdevices.moc"
