// Dazzling Rock: rings of keys around a centre, as many as the level reaches.

#include "EffectTestKit.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudion_Dazzling_Rock.h"

#include <QtTest>

using namespace effecttest;

namespace {

// One band is enough to mark the frame as having sound. The number of rings follows the level
// argument, which the tests vary instead.
const float kBands[1] = {1.0f};

// Ring 0 is LED 0 alone; ring a (a >= 1) holds LEDs 2a - 1 and 2a.
QList<int> ringKeys(int ring) {
    // No LED belongs to two rings, so the colour of a key identifies its ring: ring 3, for
    // example, holds LEDs 5 and 6.
    if (ring == 0)
        return {ledOffset(0)};
    return {ledOffset(2 * ring - 1), ledOffset(2 * ring)};
}

// With a count of 0 the section has no entries, which the "no rings" case uses.
QString ringsSection(int count) {
    QStringList entries;
    for (int a = 0; a < count; ++a)
        entries.append(joinOffsets(ringKeys(a)));
    return section(QStringLiteral("Dazzling_rock"), entries);
}

std::unique_ptr<QAudion_Dazzling_Rock> loadedEffect(int rings) {
    auto effect = std::make_unique<QAudion_Dazzling_Rock>();
    LayoutFixture fixture(ringsSection(rings));
    effect->loadLayoutFrom(*fixture.open());
    return effect;
}

// How many rings a frame shows: rings are drawn from the centre outward.
int ringsShown(const QByteArray& frame, int rings) {
    // The result is the outermost lit ring plus one. A dark ring further in does not lower it, so
    // the colour tests check the inner rings themselves.
    int shown = 0;
    for (int a = 0; a < rings; ++a) {
        if (!litKeys(frame, ringKeys(a)).isEmpty())
            shown = a + 1;
    }
    return shown;
}

} // namespace

class TestDazzlingRock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }

    void ringCountsStepTowardTheLevel_data();
    void ringCountsStepTowardTheLevel();
    void loneCentreBlinksAndIsNeverWhite();
    void outerRingIsWhite();
    void multicolourRingsFollowTheWheel();
    void wirelessRingsShareOneColour();
    void radiusBeyondTheRingsHasNoWhiteRing();
    void silenceBlanksTheKeyboard();
    void notLoadedSendsNothing();
    void loadsTheModelsRings_data();
    void loadsTheModelsRings();
    void reloadStartsFromTheCentre();
};

void TestDazzlingRock::ringCountsStepTowardTheLevel_data() {
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<int>("rings");
    QTest::addColumn<float>("level");
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<int>("pauses");
    // The radius grows while it is not above the target and shrinks otherwise. With a target of
    // 3.7 it passes 3, reaches 4, steps back to 3 and goes on swinging between the two, with one
    // pause per step back.
    QTest::newRow("cable 3.7, 11 rings")
        << false << 11 << 3.7f << QList<int>{1, 2, 3, 4, 3, 4, 3} << 2;
    // The level wraps at the ring count, 14.7 - 11 = 3.7, so the steps match the row above. One
    // frame fewer means one pause fewer.
    QTest::newRow("cable 14.7 wraps to 3.7")
        << false << 11 << 14.7f << QList<int>{1, 2, 3, 4, 3, 4} << 1;
    // 11 rings count as 5 on a wireless keyboard: 7.0 has the target 2.
    QTest::newRow("wireless 7.0, modulus 5")
        << true << 11 << 7.0f << QList<int>{1, 2, 3, 2, 3} << 1;
    // The modulus of 5 limits the target, not the radius: at radius 4 and target 4.0 the two are
    // equal, which still counts as growing, so five rings appear before the step back.
    QTest::newRow("wireless 4.0 stays below 5")
        << true << 11 << 4.0f << QList<int>{1, 2, 3, 4, 5, 4} << 1;
    // Each second frame falls back to radius 0 and shows nothing.
    QTest::newRow("target 0.5") << false << 11 << 0.5f << QList<int>{1, 0, 1, 0} << 2;
    // No rings: a modulus of 0 leaves the level as it is.
    QTest::newRow("no rings") << false << 0 << 2.0f << QList<int>{0, 0, 0} << 0;
}

void TestDazzlingRock::ringCountsStepTowardTheLevel() {
    QFETCH(bool, wireless);
    QFETCH(int, rings);
    QFETCH(float, level);
    QFETCH(QList<int>, shown);
    QFETCH(int, pauses);

    auto effect = loadedEffect(rings);
    // The effect keeps the count as a quint8, so the expected value is converted to the same type.
    QCOMPARE(effect->ringCount, quint8(rings));
    Recorder recorder;
    auto device = offlineRecord(wireless);
    QList<int> counts;
    // The calls build on each other, since each frame moves the radius left by the one before by
    // one step.
    for (int n = 0; n < shown.size(); ++n) {
        effect->render(kBands, 1, recorder.on(device), level);
        QCOMPARE(recorder.frames.size(), 1);
        counts.append(ringsShown(recorder.takeFrame(), rings));
    }
    QCOMPARE(counts, shown);
    // Every shrinking step waits 5 ms.
    QCOMPARE(recorder.pauses, QList<int>(pauses, 5));
}

void TestDazzlingRock::loneCentreBlinksAndIsNeverWhite() {
    auto effect = loadedEffect(11);
    effect->setColour(QColor(100, 200, 50));
    effect->setColorTyp(0);
    Recorder recorder;
    auto cable = offlineRecord(false);
    for (int n = 0; n < 6; ++n) {
        const bool blinkBefore = effect->blink;
        effect->render(kBands, 1, recorder.on(cable), 0.5f);
        const QByteArray frame = recorder.takeFrame();
        // blink flips in each frame, also in those that show no ring. The radius alternates at the
        // same pace, so the frames with a lit centre find blink in the same state and show the
        // same dimmed colour.
        QCOMPARE(effect->blink, !blinkBefore);
        if (n % 2 == 0) {
            // 30 % of the colour, truncated.
            QCOMPARE(keyColour(frame, ledOffset(0)), (Rgb{30, 60, 15}));
            // The two marker bytes at the start are present when a ring is drawn and absent from
            // the black frame in the other branch.
            QCOMPARE(quint8(frame.at(0)), quint8(0xAB));
            QCOMPARE(quint8(frame.at(1)), quint8(0xBA));
        } else {
            // Radius 0: an all-black frame without the marker.
            QCOMPARE(frame, QByteArray(520, '\0'));
        }
    }
}

void TestDazzlingRock::outerRingIsWhite() {
    auto effect = loadedEffect(11);
    effect->setColour(QColor(100, 200, 50));
    effect->setColorTyp(0);
    Recorder recorder;
    auto cable = offlineRecord(false);
    // Set directly to skip the growth from 0. The next render adds one step, so three rings are
    // drawn.
    effect->radius = 2.0;
    effect->render(kBands, 1, recorder.on(cable), 3.5f);
    QCOMPARE(effect->radius, 3.0);
    const QByteArray frame = recorder.takeFrame();
    QCOMPARE(keyColour(frame, ledOffset(0)), (Rgb{100, 200, 50}));
    for (int key : ringKeys(1))
        QCOMPARE(keyColour(frame, key), (Rgb{100, 200, 50}));
    // With three rings shown, ring 2 is the outermost and takes white instead of the chosen
    // colour. Ring 3 must still be dark.
    for (int key : ringKeys(2))
        QCOMPARE(keyColour(frame, key), (Rgb{255, 255, 255}));
    QVERIFY(litKeys(frame, ringKeys(3)).isEmpty());
    // The page sees the marker; the keyboard's copy carries the report header instead.
    QCOMPARE(quint8(frame.at(0)), quint8(0xAB));
    QCOMPARE(quint8(frame.at(1)), quint8(0xBA));
}

void TestDazzlingRock::multicolourRingsFollowTheWheel() {
    auto effect = loadedEffect(11);
    Recorder recorder;
    auto cable = offlineRecord(false);
    // A copy of the wheel before it turns, so that both frames can be checked against the same
    // order.
    const QList<QColor> original = effect->wheel;
    effect->radius = 3.0;
    effect->render(kBands, 1, recorder.on(cable), 4.5f); // 4 rings, ring 3 white
    QByteArray frame = recorder.takeFrame();
    for (int a = 0; a < 3; ++a) {
        for (int key : ringKeys(a))
            QCOMPARE(keyColour(frame, key), rgb(original.at(a)));
    }
    QCOMPARE(keyColour(frame, ringKeys(3).first()), (Rgb{255, 255, 255}));
    // One entry per frame: ring a now has the colour ring a + 1 had.
    QCOMPARE(effect->wheelColour(0), original.at(1));
    // The radius goes from 4 to 5, not to 9.9, because a frame moves it by one step. Ring 3, white
    // before, now has a wheel colour.
    effect->render(kBands, 1, recorder.on(cable), 9.9f); // 5 rings
    frame = recorder.takeFrame();
    QCOMPARE(keyColour(frame, ringKeys(4).first()), (Rgb{255, 255, 255}));
    for (int a = 0; a < 4; ++a)
        QCOMPARE(keyColour(frame, ringKeys(a).first()), rgb(original.at(a + 1)));
}

void TestDazzlingRock::wirelessRingsShareOneColour() {
    auto effect = loadedEffect(11);
    Recorder recorder;
    auto wireless = offlineRecord(true);
    const QList<QColor> original = effect->wheel;
    effect->radius = 2.0;
    // 3.5 is below the wireless modulus of 5, so the level is used as it is and the radius grows
    // from 2 to 3.
    effect->render(kBands, 1, recorder.on(wireless), 3.5f); // 3 rings
    const QByteArray frame = recorder.takeFrame();
    for (int a = 0; a < 2; ++a) {
        for (int key : ringKeys(a))
            QCOMPARE(keyColour(frame, key), rgb(original.at(0)));
    }
    QCOMPARE(keyColour(frame, ringKeys(2).first()), (Rgb{255, 255, 255}));
    // The wheel turns 50 entries per frame on a wireless keyboard, against one on a cable.
    QCOMPARE(effect->wheelColour(0), original.at(50));
}

void TestDazzlingRock::radiusBeyondTheRingsHasNoWhiteRing() {
    auto effect = loadedEffect(3);
    effect->setColorTyp(0);
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect->radius = 5.0;
    effect->render(kBands, 1, recorder.on(cable), 1.0f);
    // The level of 1.0 is below the radius, so it shrinks by one step. It is not cut to the three
    // rings of the layout.
    QCOMPARE(effect->radius, 4.0);
    const QByteArray frame = recorder.takeFrame();
    // White would belong to ring 3, which this layout does not have, so the three existing rings
    // show the fixed colour.
    for (int a = 0; a < 3; ++a) {
        for (int key : ringKeys(a))
            QCOMPARE(keyColour(frame, key), (Rgb{255, 0, 0}));
    }
}

// Which keyboard a blank may go to is the draw thread's rule; the effect blanks its sink.
void TestDazzlingRock::silenceBlanksTheKeyboard() {
    auto effect = loadedEffect(11);
    Recorder recorder;
    auto cable = offlineRecord(false);
    // Brings the radius to 1 first, so the test can see that silence does not change it.
    effect->render(kBands, 1, recorder.on(cable), 1.0f);
    // Drops the first frame; the count below then covers the silent call alone.
    recorder.frames.clear();
    effect->render(nullptr, 0, recorder.on(cable), 1.0f);
    QCOMPARE(recorder.frames.size(), 1);
    // The blank frame is black in all 520 bytes, so it carries no marker either.
    QCOMPARE(recorder.takeFrame(), QByteArray(520, '\0'));
    QCOMPARE(effect->radius, 1.0);
}

void TestDazzlingRock::notLoadedSendsNothing() {
    auto effect = korvelin::createEffect(169); // no keyboard model
    QVERIFY(effect);
    QCOMPARE(effect->effectType(), 169);
    QVERIFY(!effect->loaded);
    Recorder recorder;
    auto cable = offlineRecord(false);
    // Bands and a level are both given, so the missing layout is the reason that no frame is sent.
    effect->render(kBands, 1, recorder.on(cable), 3.0f);
    QVERIFY(recorder.frames.isEmpty());
}

void TestDazzlingRock::loadsTheModelsRings_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("rings");
    QTest::addColumn<int>("centre");
    // A centre of -1 means that the key of ring 0 is not compared for this model.
    QTest::newRow("a4") << QStringLiteral("0300000000a4") << 11 << -1;
    // Declares 12 rings but has no 12th entry: that ring is empty.
    QTest::newRow("bd") << QStringLiteral("0300000000bd") << 12 << -1;
    QTest::newRow("0a...38") << QStringLiteral("0a0000000038") << 12 << 143;
}

void TestDazzlingRock::loadsTheModelsRings() {
    QFETCH(QString, code);
    QFETCH(int, rings);
    QFETCH(int, centre);
    auto effect = korvelin::createEffect(169, {code});
    auto* rock = qobject_cast<QAudion_Dazzling_Rock*>(effect.get());
    QVERIFY(rock);
    QVERIFY(rock->loaded);
    QCOMPARE(rock->ringCount, quint8(rings));
    // The list is as long as the declared count even if an entry is missing, so a ring index below
    // ringCount is valid in it.
    QCOMPARE(rock->rings.size(), rings);
    QCOMPARE(rock->layouts.size(), 1);
    QCOMPARE(rock->rings.first().size(), 1);
    if (centre >= 0)
        QCOMPARE(int(rock->rings.first().first()), centre);
    QCOMPARE(rock->wheel.size(), 128);
    // The missing 12th entry must appear as an empty ring and not shorten the list.
    if (code.endsWith(QLatin1String("bd")))
        QVERIFY(rock->rings.last().isEmpty());
}

void TestDazzlingRock::reloadStartsFromTheCentre() {
    auto effect = korvelin::createEffect(169, {QStringLiteral("0300000000a4")});
    auto* rock = qobject_cast<QAudion_Dazzling_Rock*>(effect.get());
    QVERIFY(rock);
    rock->radius = 4.0;
    // Turns the wheel away from its loaded position before the layout is read again.
    rock->rotateWheel(7);
    rock->reloadLayout(QStringLiteral("0300000000cd"));
    // The reload sets the radius back to 0, so the rings of the new model grow from the centre
    // again.
    QCOMPARE(rock->radius, 0.0);
    QCOMPARE(rock->ringCount, quint8(9));
    QCOMPARE(rock->layouts.size(), 1);
    // Still 128 colours: the reload does not append a second set to the wheel.
    QCOMPARE(rock->wheel.size(), 128);
    QCOMPARE(rock->wheelColour(0), QColor(0, 5, 255));
}

// Runs the tests without a GUI application. The moc file included after it holds the meta-object
// code for the Q_OBJECT class declared in this source file.
QTEST_GUILESS_MAIN(TestDazzlingRock)
#include "tst_dazzlingrock.moc"
