// Light Field Change: one wheel colour over the whole keyboard, brightness from the level.

#include "EffectTestKit.h"
#include "effects/EffectFactory.h"
#include "effects/QAudion_Light_Field_Change.h"

#include <QtTest>

using namespace effecttest;

namespace {
// Renders the effect into a recording sink and checks the 520-byte frames, the pauses and the
// state left behind. A render with a band paints the keyboard in the first wheel colour, scaled by
// the level, then steps a counter that now and then turns the wheel. A render without bands sends
// a blank instead. Each case that renders builds its own effect and recorder, so wheel and counter
// start fresh.
const float kBands[1] = {1.0f};
}

class TestLightFieldChange : public QObject {
    Q_OBJECT
private slots:
    void brightnessFollowsLevel_data();
    void brightnessFollowsLevel();
    void silenceSendsBlankAndPauses();
    void noDeviceDoesNothing();
    void wheelTurnsEvery256Frames();
    void setColourMovesTheCounter();
    void wirelessFrameIsSingleColour();
    void factoryMakesIt();
};

// The level is taken modulo 4 and divided by 4, and each channel times that share is cut to a
// whole number. Level 5.0 wraps to 1.0, so (0, 5, 255) gives 0, 1.25 and 63.75, sent as 0, 1 and
// 63.
void TestLightFieldChange::brightnessFollowsLevel_data() {
    QTest::addColumn<float>("level");
    QTest::addColumn<QColor>("wheelColour");
    QTest::addColumn<int>("red");
    QTest::addColumn<int>("green");
    QTest::addColumn<int>("blue");
    QTest::newRow("5.0 wraps to 1") << 5.0f << QColor(0, 5, 255) << 0 << 1 << 63;
    QTest::newRow("1.0") << 1.0f << QColor(0, 5, 255) << 0 << 1 << 63;
    QTest::newRow("2.0") << 2.0f << QColor(0, 5, 255) << 0 << 2 << 127;
    QTest::newRow("0.5") << 0.5f << QColor(0, 5, 255) << 0 << 0 << 31;
    QTest::newRow("4.0 wraps to 0: black") << 4.0f << QColor(0, 5, 255) << 0 << 0 << 0;
    QTest::newRow("3.99 white") << 3.99f << QColor(255, 255, 255) << 254 << 254 << 254;
    QTest::newRow("9.0 wraps twice") << 9.0f << QColor(255, 255, 255) << 63 << 63 << 63;
}

void TestLightFieldChange::brightnessFollowsLevel() {
    QFETCH(float, level);
    QFETCH(QColor, wheelColour);
    QFETCH(int, red);
    QFETCH(int, green);
    QFETCH(int, blue);

    QAudion_Light_Field_Change effect;
    Recorder recorder;
    // A frame takes wheel entry 0 for all its keys, so replacing that entry sets the colour under
    // test.
    effect.wheel[0] = wheelColour;
    auto cable = offlineRecord(false);
    effect.render(kBands, 1, recorder.on(cable), level);

    // A black frame is sent like any other.
    QCOMPARE(recorder.frames.size(), 1);
    const QByteArray frame = recorder.takeFrame();
    QCOMPARE(frame.size(), 520);
    for (int led = 0; led < 128; ++led)
        QCOMPARE(keyColour(frame, ledOffset(led)), (Rgb{red, green, blue}));
    // LED 128 and up stay black; only the single-colour marker is set past them.
    for (int i = ledOffset(128); i < 519; ++i)
        QCOMPARE(frame.at(i), '\0');
    QCOMPARE(quint8(frame.at(519)), quint8(0xFF));
    for (int i = 0; i < 8; ++i)
        QCOMPARE(frame.at(i), '\0');
    QVERIFY(recorder.pauses.isEmpty());
}

void TestLightFieldChange::silenceSendsBlankAndPauses() {
    QAudion_Light_Field_Change effect;
    Recorder recorder;
    auto cable = offlineRecord(false);
    // Null bands with a count of 0 mean silence, whatever the level. This blank leaves byte 519 at
    // 0 as well, whereas the black frame at level 4.0 still carries 0xFF there.
    effect.render(nullptr, 0, recorder.on(cable), 5.0f);
    QCOMPARE(recorder.frames.size(), 1);
    QCOMPARE(recorder.takeFrame(), QByteArray(520, '\0'));
    QCOMPARE(recorder.pauses, QList<int>{10});
    // Silence leaves the counter alone.
    QCOMPARE(effect.colour[0].load(), quint8(255));
}

// No frame is drawn without a keyboard (the draw thread's rule); a sink without one lets
// nothing out.
void TestLightFieldChange::noDeviceDoesNothing() {
    QAudion_Light_Field_Change effect;
    Recorder recorder;
    effect.render(kBands, 1, recorder.on(nullptr), 5.0f);
    effect.render(nullptr, 0, recorder.on(nullptr), 5.0f);
    QVERIFY(recorder.frames.isEmpty());
}

// The counter is one byte that starts at 255 and wraps. Frame 1 moves it to 0, frame 2 finds the 0
// and turns the wheel, and the next zeros come 256 frames apart, at 258 and 514.
void TestLightFieldChange::wheelTurnsEvery256Frames() {
    QAudion_Light_Field_Change effect;
    Recorder recorder;
    auto cable = offlineRecord(false);
    // This copy keeps the unturned order: after the third turn, entry 0 must equal original entry
    // 90.
    const QList<QColor> original = effect.wheel;
    QList<int> turns;
    for (int n = 1; n <= 515; ++n) {
        const QColor before = effect.wheelColour(0);
        effect.render(kBands, 1, recorder.on(cable), 5.0f);
        if (effect.wheelColour(0) != before) {
            turns.append(n);
            // By 30 entries each time.
            QCOMPARE(effect.wheelColour(0), original.at((30 * turns.size()) % 128));
        }
        recorder.frames.clear();
    }
    QCOMPARE(turns, (QList<int>{2, 258, 514}));
    QCOMPARE(effect.wheel.size(), 128);
}

void TestLightFieldChange::setColourMovesTheCounter() {
    QAudion_Light_Field_Change effect;
    Recorder recorder;
    auto cable = offlineRecord(false);
    const QColor entry30 = effect.wheelColour(30);
    // The red part, 0, lands in the counter, so the very next render turns the wheel, not the
    // second one, and leaves the counter at 1.
    effect.setColour(QColor(0, 10, 20));
    effect.render(kBands, 1, recorder.on(cable), 5.0f);
    QCOMPARE(effect.wheelColour(0), entry30);
    QCOMPARE(effect.colour[0].load(), quint8(1));
    // The frame was drawn before the turn, in the old first colour.
    QCOMPARE(keyColour(recorder.takeFrame(), ledOffset(0)), (Rgb{0, 1, 63}));
}

void TestLightFieldChange::wirelessFrameIsSingleColour() {
    QAudion_Light_Field_Change effect;
    Recorder recorder;
    auto wireless = offlineRecord(true);
    effect.render(kBands, 1, recorder.on(wireless), 2.0f);
    const QByteArray frame = recorder.takeFrame();
    QCOMPARE(keyColour(frame, ledOffset(0)), (Rgb{0, 2, 127}));
    QCOMPARE(quint8(frame.at(519)), quint8(0xFF));
}

void TestLightFieldChange::factoryMakesIt() {
    auto effect = korvelin::createEffect(171);
    QVERIFY(effect);
    QVERIFY(qobject_cast<QAudion_Light_Field_Change*>(effect.get()));
    QCOMPARE(effect->effectType(), 171);
    QCOMPARE(effect->wheel.size(), 128);
}

QTEST_GUILESS_MAIN(TestLightFieldChange)
#include "tst_lightfieldchange.moc"
