// Clouds Rise And Snow Fly: one bar per keyboard row, its length from one band value.

#include "EffectTestKit.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudion_Clouds_Rise_And_Snow_Fly.h"

#include <QtTest>

using namespace effecttest;

namespace {

// Test rows are this long, so bars wrap at 18 keys: a length of 25 shows as 25 - 18 = 7. The
// expected values in barFromBand_data depend on it.
constexpr int kRowKeys = 18;

// Row r, key i is LED 18r + i.
QList<int> rowKeys(int row, int keys = kRowKeys) {
    QList<int> offsets;
    for (int i = 0; i < keys; ++i)
        offsets.append(ledOffset(kRowKeys * row + i));
    return offsets;
}

// Loads the effect from a generated section with one Key_Columns entry per row, so a test knows
// the LED behind each key without needing a keyboard model.
std::unique_ptr<QAudion_Clouds_Rise_And_Snow_Fly> loadedEffect(int rows) {
    QStringList entries;
    for (int r = 0; r < rows; ++r)
        entries.append(joinOffsets(rowKeys(r)));
    auto effect = std::make_unique<QAudion_Clouds_Rise_And_Snow_Fly>();
    LayoutFixture fixture(section(QStringLiteral("Key_Columns"), entries));
    effect->loadLayoutFrom(*fixture.open());
    return effect;
}

// Lit keys of a row from the left; -1 marks the gap after the bar (it must be dark).
int barLength(const QByteArray& frame, int row) {
    const QList<int> lit = litKeys(frame, rowKeys(row));
    // The lit keys must match the row's own keys position by position. With keys 0, 1 and 3 lit,
    // index 2 holds key 3 where key 2 is due, and the result is -1.
    for (int i = 0; i < lit.size(); ++i) {
        if (lit.at(i) != rowKeys(row).at(i))
            return -1;
    }
    return int(lit.size());
}

} // namespace

// Qt Test finds the private slots by name: X_data fills a table, and X then runs once for each row
// in it. Values streamed into a row must follow the order and types of the columns, and QFETCH
// must use the same names.
class TestCloudsRiseAndSnowFly : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }

    void barFromBand_data();
    void barFromBand();
    void barFallsOneKeyPerFrame();
    void rowsSampleTheBands_data();
    void rowsSampleTheBands();
    void rowColoursAndWheel_data();
    void rowColoursAndWheel();
    void silenceAndUnloadedSendNothing();
    void noRowsSendsBlackFrames();
    void rowsPastThirtyStayDark();
    void loadsTheModelsRows();
};

// A band of 1.0 is worth ten keys. The lit column counts the halved end key as well, and a length
// with a fraction lights the started key in full: 9.5 gives ten keys.
void TestCloudsRiseAndSnowFly::barFromBand_data() {
    QTest::addColumn<float>("band");
    QTest::addColumn<float>("previous");
    QTest::addColumn<int>("lit");
    QTest::addColumn<bool>("halfEnd");
    // 25 keys wrap to 7 on an 18-key row; a whole-numbered bar halves its end key.
    QTest::newRow("2.5 wraps to 7") << 2.5f << 0.0f << 7 << true;
    // 18.4 wraps to 0.4: one key, at full colour.
    QTest::newRow("1.84 wraps to 0.4") << 1.84f << 0.0f << 1 << false;
    QTest::newRow("0.95") << 0.95f << 0.0f << 10 << false;
    // The target of 3 keys lies below the old bar of 10, so the bar drops one key to 9 and does
    // not go straight to 3.
    QTest::newRow("falls by one") << 0.3f << 10.0f << 9 << true;
    // The target is 9.5, only half a key below the old bar, yet the bar drops a whole key and ends
    // up at 9, under its target.
    QTest::newRow("within one key still falls") << 0.95f << 10.0f << 9 << true;
    // Rising has no such limit: the bar goes from 3 to 12 keys in one frame.
    QTest::newRow("jumps to 12") << 1.2f << 3.0f << 12 << true;
    QTest::newRow("1000 keys wrap to 10") << 100.0f << 0.0f << 10 << true;
    // One key less than 30 is 29, still longer than the row. The cut applies to the stored length
    // too, since the test expects barLengths[0] to be 18 afterwards.
    QTest::newRow("old bar past the row is cut") << 0.0f << 30.0f << 18 << true;
}

void TestCloudsRiseAndSnowFly::barFromBand() {
    QFETCH(float, band);
    QFETCH(float, previous);
    QFETCH(int, lit);
    QFETCH(bool, halfEnd);

    auto effect = loadedEffect(1);
    effect->setColour(QColor(255, 100, 7));
    effect->setColorTyp(0);
    // Stands in for the bar left by an earlier frame, which decides whether this frame rises or
    // falls.
    effect->barLengths[0] = previous;
    Recorder recorder;
    auto cable = offlineRecord(false);
    const float bands[1] = {band};
    // The level is 0 here and the bar still appears, because its length comes from the band.
    effect->render(bands, 1, recorder.on(cable), 0.0f);
    QCOMPARE(recorder.frames.size(), 1);
    const QByteArray frame = recorder.takeFrame();
    QCOMPARE(barLength(frame, 0), lit);
    for (int i = 0; i < lit; ++i) {
        const bool half = halfEnd && i == lit - 1;
        // Halving truncates each channel: 255 gives 127, 100 gives 50 and 7 gives 3.
        const Rgb expected = half ? Rgb{127, 50, 3} : Rgb{255, 100, 7};
        QCOMPARE(keyColour(frame, rowKeys(0).at(i)), expected);
    }
    // A whole-numbered length can be compared exactly. One with a fraction carries float error
    // from the wrap, so it is only held between its neighbours: one lit key means more than 0 and
    // less than 1.
    if (halfEnd)
        QCOMPARE(effect->barLengths[0], float(lit));
    else
        QVERIFY(effect->barLengths[0] > float(lit - 1) && effect->barLengths[0] < float(lit));
}

void TestCloudsRiseAndSnowFly::barFallsOneKeyPerFrame() {
    auto effect = loadedEffect(1);
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect->barLengths[0] = 10.0f;
    const float bands[1] = {0.3f};
    QList<int> lengths;
    for (int n = 0; n < 9; ++n) {
        effect->render(bands, 1, recorder.on(cable), 0.0f);
        lengths.append(barLength(recorder.takeFrame(), 0));
    }
    // From 10 the bar loses one key per frame until it reaches the target of 0.3 * 10 = 3. Once
    // equal to the target it stays there, which the repeated 3 shows.
    QCOMPARE(lengths, (QList<int>{9, 8, 7, 6, 5, 4, 3, 3, 3}));
}

void TestCloudsRiseAndSnowFly::rowsSampleTheBands_data() {
    QTest::addColumn<int>("bandCount");
    QTest::addColumn<QList<int>>("lengths");
    // Band i gives a bar of i + 1 keys; 6 rows of 20 bands take bands 0, 2, 5, 8, 11, 14.
    QTest::newRow("20 bands") << 20 << QList<int>{1, 3, 6, 9, 12, 15};
    // The step is 12 / 6 = 2 and row r takes band 2r - 1, with row 0 held at band 0. That gives
    // bands 0, 1, 3, 5, 7, 9 and so one key more in each length.
    QTest::newRow("12 bands") << 12 << QList<int>{1, 2, 4, 6, 8, 10};
    // Fewer bands than rows: a step of 0, every row follows band 0.
    QTest::newRow("4 bands") << 4 << QList<int>{1, 1, 1, 1, 1, 1};
}

void TestCloudsRiseAndSnowFly::rowsSampleTheBands() {
    QFETCH(int, bandCount);
    QFETCH(QList<int>, lengths);
    auto effect = loadedEffect(6);
    Recorder recorder;
    auto cable = offlineRecord(false);
    float bands[20];
    // The array is filled to 20 whatever the row's band count is; render learns the count from its
    // second argument.
    for (int i = 0; i < 20; ++i)
        bands[i] = float(i + 1) * 0.1f;
    effect->render(bands, quint8(bandCount), recorder.on(cable), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    QList<int> shown;
    for (int r = 0; r < 6; ++r)
        shown.append(barLength(frame, r));
    QCOMPARE(shown, lengths);
}

void TestCloudsRiseAndSnowFly::rowColoursAndWheel_data() {
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<bool>("multicolour");
    QTest::addColumn<QList<int>>("rowEntries"); // wheel entry per row, -1: the fixed colour
    QTest::addColumn<int>("turn");
    QTest::newRow("cable multicolour") << false << true << QList<int>{0, 1, 2, 3, 4, 5} << 1;
    // On a wireless keyboard the rows share wheel entry 0, and the wheel turns 50 entries per
    // frame instead of one.
    QTest::newRow("wireless multicolour") << true << true << QList<int>{0, 0, 0, 0, 0, 0} << 50;
    QTest::newRow("fixed colour") << false << false << QList<int>{-1, -1, -1, -1, -1, -1} << 0;
}

void TestCloudsRiseAndSnowFly::rowColoursAndWheel() {
    QFETCH(bool, wireless);
    QFETCH(bool, multicolour);
    QFETCH(QList<int>, rowEntries);
    QFETCH(int, turn);
    auto effect = loadedEffect(6);
    effect->setColorTyp(multicolour ? 1 : 0);
    Recorder recorder;
    auto device = offlineRecord(wireless);
    // Copied before rendering, because render turns the wheel and the expected colours refer to
    // its earlier order.
    const QList<QColor> original = effect->wheel;
    float bands[20];
    std::fill(std::begin(bands), std::end(bands), 0.35f); // 3.5 keys, no half key
    effect->render(bands, 20, recorder.on(device), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    for (int r = 0; r < 6; ++r) {
        const Rgb expected =
            rowEntries.at(r) < 0 ? Rgb{255, 0, 0} : rgb(original.at(rowEntries.at(r)));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(keyColour(frame, rowKeys(r).at(i)), expected);
    }
    // With the fixed colour the turn is 0: the wheel stands still while it is not in use.
    QCOMPARE(effect->wheelColour(0), original.at(turn));
}

void TestCloudsRiseAndSnowFly::silenceAndUnloadedSendNothing() {
    auto effect = loadedEffect(1);
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect->barLengths[0] = 5.0f;
    // No bands means no frame at all, and the bar keeps its length for when sound returns.
    effect->render(nullptr, 0, recorder.on(cable), 3.0f);
    QVERIFY(recorder.frames.isEmpty());
    QCOMPARE(effect->barLengths[0], 5.0f);

    QAudion_Clouds_Rise_And_Snow_Fly unloaded;
    Recorder unloadedRecorder;
    const float bands[1] = {1.0f};
    unloaded.render(bands, 1, unloadedRecorder.on(cable), 3.0f);
    QVERIFY(unloadedRecorder.frames.isEmpty());
}

void TestCloudsRiseAndSnowFly::noRowsSendsBlackFrames() {
    QAudion_Clouds_Rise_And_Snow_Fly effect;
    LayoutFixture fixture(QStringLiteral("[DeviceConfig]\nAudionCount=7\n"));
    effect.loadLayoutFrom(*fixture.open());
    // A layout without row entries still counts as loaded. That is what separates this case from
    // the unloaded effect, which sends nothing.
    QVERIFY(effect.loaded);
    QVERIFY(effect.rows.isEmpty());
    Recorder recorder;
    auto cable = offlineRecord(false);
    // Read before rendering: the wheel turns by one even when there is no row to paint, so this
    // colour must move to entry 0.
    const QColor second = effect.wheelColour(1);
    const float bands[1] = {1.0f};
    effect.render(bands, 1, recorder.on(cable), 3.0f);
    QCOMPARE(recorder.takeFrame(), QByteArray(520, '\0'));
    QCOMPARE(effect.wheelColour(0), second);
}

void TestCloudsRiseAndSnowFly::rowsPastThirtyStayDark() {
    // 32 rows of one key each: LED r for row r.
    QStringList entries;
    for (int r = 0; r < 32; ++r)
        entries.append(QString::number(ledOffset(r)));
    QAudion_Clouds_Rise_And_Snow_Fly effect;
    LayoutFixture fixture(section(QStringLiteral("Key_Columns"), entries));
    effect.loadLayoutFrom(*fixture.open());
    // Loading keeps all 32 rows; the limit of 30 applies when the frame is drawn.
    QCOMPARE(effect.rows.size(), 32);
    effect.setColorTyp(0);
    Recorder recorder;
    auto cable = offlineRecord(false);
    float bands[20];
    // 0.05 * 10 = 0.5 stays below the single key of these rows, so nothing wraps and the key is
    // lit in full colour.
    std::fill(std::begin(bands), std::end(bands), 0.05f); // half a key
    effect.render(bands, 20, recorder.on(cable), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    for (int r = 0; r < 32; ++r) {
        const Rgb expected = r < 30 ? Rgb{255, 0, 0} : Rgb{0, 0, 0};
        QCOMPARE(keyColour(frame, ledOffset(r)), expected);
    }
}

void TestCloudsRiseAndSnowFly::loadsTheModelsRows() {
    auto effect = korvelin::createEffect(170, {QStringLiteral("0300000000a4")});
    // The pointer is borrowed from effect, which stays the owner. The cast gives null if the
    // factory built another class, hence the check before its first use.
    auto* clouds = qobject_cast<QAudion_Clouds_Rise_And_Snow_Fly*>(effect.get());
    QVERIFY(clouds);
    QCOMPARE(clouds->effectType(), 170);
    QVERIFY(clouds->loaded);
    QCOMPARE(clouds->rows.size(), 6);
    QCOMPARE(clouds->rows.first(), (QList<qint16>{8, 26, 44, 62, 80, 98, 116, 134, 152, 170, 188,
                                                  206, 224, 242, 278, 296, 314, 332}));
    // Places without a key are dropped: the fourth row lists 18 places, 17 keys.
    QCOMPARE(clouds->rows.at(3).size(), 17);
    QCOMPARE(clouds->wheel.size(), 128);

    // A device change re-reads the rows; the bars carry over.
    clouds->barLengths[2] = 4.0f;
    // The new model has five rows instead of six. The counts of one layout and 128 wheel colours
    // show that a reload replaces the old data and does not add to it.
    clouds->reloadLayout(QStringLiteral("0300000003ce"));
    QCOMPARE(clouds->rows.size(), 5);
    QCOMPARE(clouds->layouts.size(), 1);
    QCOMPARE(clouds->wheel.size(), 128);
    QCOMPARE(clouds->barLengths[2], 4.0f);
}

QTEST_GUILESS_MAIN(TestCloudsRiseAndSnowFly)
#include "tst_cloudsriseandsnowfly.moc"
