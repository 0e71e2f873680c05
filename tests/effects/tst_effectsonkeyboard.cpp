// The six effects drive an emulated keyboard: what the keyboard decodes from the reports it
// receives must be the frame the page was shown, and must light the keys the effect names.

#include "EffectTestKit.h"
#include "TestSupport.h"
#include "core/AppConstants.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "effects/EffectFactory.h"

#include "device/hid/virtual/VirtualKeyboard.h"
#include <QtTest>

using namespace effecttest;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;

namespace {

// The keyboard's lighting collection: the 520-byte feature report on a cable keyboard, the
// 20-byte output report on a wireless receiver. Null when there is none.
HidDevicePtr openLightingCollection(korvelin::HidTransport& transport,
                                    korvelin::vkbd::VirtualKeyboardServer& keyboards, int keyboard,
                                    bool wireless) {
    for (const QString& path : keyboards.collectionPaths(keyboard)) {
        HidDevicePtr record = korvelin::hidOpenPath(transport, path);
        if (!record)
            continue;
        if (wireless ? record->outputReportLength == 20 : record->featureReportLength == 520) {
            // As the device manager leaves them for this model.
            record->reportId = wireless ? 0 : 6;
            record->linkKind =
                wireless ? HidDeviceRecord::kLinkWireless : HidDeviceRecord::kLinkCable;
            return record;
        }
        korvelin::hidClose(record.get());
    }
    return nullptr;
}

Rgb ledOf(const korvelin::vkbd::Rgb& c) {
    return {c.r, c.g, c.b};
}

} // namespace

class TestEffectsOnKeyboard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }
    void lightsTheKeyboard_data();
    void lightsTheKeyboard();
};

void TestEffectsOnKeyboard::lightsTheKeyboard_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<QColor>("fixed"); // invalid: multicolour
    QTest::addColumn<float>("band");
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("kind");
    // LED number, red, green, blue; repeated.
    QTest::addColumn<QList<int>>("leds");

    const int cableFrame = int(ReportKind::CableFrame);
    const int groups = int(ReportKind::ColourGroups);
    const int single = int(ReportKind::SingleColour);
    const QColor multi;

    // Layout 0300000000a4 throughout. LEDs past 127 stay black in the Light Field Change's
    // frame, but a single-colour frame shows LED 0's colour everywhere.
    QTest::newRow("Light Field Change, cable")
        << 171 << false << multi << 1.0f << 5.0f << 1 << 1 << cableFrame
        << QList<int>{0, 0, 1, 63, 127, 0, 1, 63};
    QTest::newRow("Light Field Change, wireless")
        << 171 << true << multi << 1.0f << 5.0f << 1 << 1 << single
        << QList<int>{0, 0, 1, 63, 100, 0, 1, 63};
    // Centre (LED 45) in wheel entry 1 after one turn, ring 1 (LED 38) white, ring 2 dark.
    QTest::newRow("Dazzling Rock, cable")
        << 169 << false << multi << 1.0f << 3.7f << 2 << 2 << cableFrame
        << QList<int>{45, 0, 17, 255, 38, 255, 255, 255, 26, 0, 0, 0};
    // The wheel turns by 50 per frame on a wireless keyboard.
    QTest::newRow("Dazzling Rock, wireless")
        << 169 << true << multi << 1.0f << 3.7f << 2 << 2 << groups
        << QList<int>{45, 106, 255, 0, 38, 255, 255, 255, 26, 0, 0, 0};
    // Row 0 (LEDs 0, 6, 12, 18 lit, 24 dark) in wheel entry 0, row 1 (LED 1) in entry 1.
    QTest::newRow("Clouds Rise And Snow Fly, cable")
        << 170 << false << multi << 0.35f << 1.0f << 1 << 1 << cableFrame
        << QList<int>{0, 0, 5, 255, 18, 0, 5, 255, 24, 0, 0, 0, 1, 0, 17, 255};
    QTest::newRow("Clouds Rise And Snow Fly, wireless")
        << 170 << true << multi << 0.35f << 1.0f << 1 << 1 << groups
        << QList<int>{0, 0, 5, 255, 18, 0, 5, 255, 24, 0, 0, 0, 1, 0, 5, 255};
    // The 32nd frame shows the second pattern: group 0 (LEDs 0..9, 11) red, group 1
    // (LEDs 10, 12..15, 17) grey. The black frames before it reach a cable keyboard only.
    QTest::newRow("Blooming Passion, cable")
        << 173 << false << QColor(255, 0, 0) << 1.0f << 10.0f << 32 << 32 << cableFrame
        << QList<int>{0, 255, 0, 0, 11, 255, 0, 0, 10, 90, 90, 90, 17, 90, 90, 90, 18, 0, 0, 0};
    QTest::newRow("Blooming Passion, wireless")
        << 173 << true << QColor(255, 0, 0) << 1.0f << 12.0f << 32 << 1 << groups
        << QList<int>{0, 255, 0, 0, 11, 255, 0, 0, 10, 90, 90, 90, 17, 90, 90, 90, 18, 0, 0, 0};
    // Column 0, bottom up: LEDs 5, 4, 3, 2, 1 lit (wheel entries 0, 2, 4, .. on a cable
    // keyboard), LED 0 dark.
    QTest::newRow("Dance Soft, cable")
        << 168 << false << multi << 0.9f << 1.0f << 1 << 1 << cableFrame
        << QList<int>{5, 0, 5, 255, 4, 0, 29, 255, 1, 0, 137, 255, 0, 0, 0, 0};
    QTest::newRow("Dance Soft, wireless")
        << 168 << true << multi << 0.9f << 1.0f << 1 << 1 << groups
        << QList<int>{5, 0, 5, 255, 4, 0, 5, 255, 1, 0, 5, 255, 0, 0, 0, 0};
    // The middle wave starts on row 2 of column 0 (LED 3), row 3 of column 1 (LED 8).
    QTest::newRow("Sine, cable") << 174 << false << QColor(0, 255, 0) << 1.0f << 3.0f << 1 << 1
                                 << cableFrame
                                 << QList<int>{3, 0, 255, 0, 8, 0, 255, 0, 5, 0, 0, 0};
    // Three step frames; the last has row 3 at columns 0..2 (column 0: LED 2) and row 2 at
    // 4..7 (column 4: LED 27), column 3 (LEDs 20, 21) dark.
    QTest::newRow("Sine, wireless")
        << 174 << true << QColor(0, 255, 0) << 1.0f << 1.0f << 1 << 3 << groups
        << QList<int>{2, 0, 255, 0, 27, 0, 255, 0, 20, 0, 0, 0, 21, 0, 0, 0};
}

void TestEffectsOnKeyboard::lightsTheKeyboard() {
    QFETCH(int, code);
    QFETCH(bool, wireless);
    QFETCH(QColor, fixed);
    QFETCH(float, band);
    QFETCH(float, level);
    QFETCH(int, frames);
    QFETCH(int, reports);
    QFETCH(int, kind);
    QFETCH(QList<int>, leds);

    testsupport::TempHome home;
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("vkbd.sock"));
    korvelin::vkbd::VirtualKeyboardServer keyboards;
    QVERIFY(keyboards.start(socket));
    korvelin::VirtualHidTransport transport(socket);
    const QString model = QStringLiteral("0300000000a4");
    const int keyboard = keyboards.addKeyboard(wireless ? KeyboardSpec::wireless(model)
                                                        : KeyboardSpec::cable(model));
    const HidDevicePtr opened = openLightingCollection(transport, keyboards, keyboard, wireless);
    HidDeviceRecord* record = opened.get();
    QVERIFY(record);

    auto effect = korvelin::createEffect(code, {model});
    QVERIFY(effect);
    QCOMPARE(effect->effectType(), code);
    if (fixed.isValid()) {
        effect->setColour(fixed);
        effect->setColorTyp(0);
    }
    Recorder page;
    float bands[20];
    std::fill(std::begin(bands), std::end(bands), band);
    for (int n = 0; n < frames; ++n)
        effect->render(bands, 20, page.on(opened), level);

    QVERIFY(keyboards.waitForReports(reports, 3000));
    const QList<ReceivedReport> received = keyboards.reports();
    QCOMPARE(received.size(), reports);
    QCOMPARE(keyboards.counters(keyboard).malformed, 0);
    const ReceivedReport& last = received.last();
    QCOMPARE(int(last.kind), kind);
    if (!wireless)
        QCOMPARE(last.reportId, quint8(6));
    // Only the Light Field Change sends single-colour frames.
    QCOMPARE(last.singleColour, code == 171);

    // The keyboard received what the page was shown (a single-colour report carries LED 0).
    QVERIFY(!page.frames.isEmpty());
    const QByteArray shown = page.frames.last();
    const int decoded = last.kind == ReportKind::CableFrame     ? 170
                        : last.kind == ReportKind::ColourGroups ? 129
                                                                : 1;
    QCOMPARE(int(last.leds.size()), decoded);
    for (int k = 0; k < decoded; ++k) {
        QVERIFY2(ledOf(last.leds.at(k)) == keyColour(shown, ledOffset(k)),
                 qPrintable(QStringLiteral("LED %1").arg(k)));
    }
    // The keys the effect lights, as the keyboard shows them.
    for (int i = 0; i + 3 < leds.size(); i += 4) {
        const int k = leds.at(i);
        QVERIFY2(ledOf(last.led(k)) == (Rgb{leds.at(i + 1), leds.at(i + 2), leds.at(i + 3)}),
                 qPrintable(QStringLiteral("LED %1").arg(k)));
    }

    korvelin::hidClose(record);
    keyboards.stop();
}

QTEST_GUILESS_MAIN(TestEffectsOnKeyboard)
#include "tst_effectsonkeyboard.moc"
