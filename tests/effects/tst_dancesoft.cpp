// Dance Soft: a bar per keyboard column, its height from one band.

#include "EffectTestKit.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudio_Dance_Soft.h"

#include <QtTest>

using namespace effecttest;

namespace {

// Height of the generated columns and the length at which their bars wrap: 7 keys show as 7 - 6 =
// 1.
constexpr int kColumnKeys = 6;

// Column c, key i (bottom first) is LED 6c + i.
QList<int> columnKeys(int column) {
    QList<int> offsets;
    for (int i = 0; i < kColumnKeys; ++i)
        offsets.append(ledOffset(kColumnKeys * column + i));
    return offsets;
}

// Each string becomes one entry of the Key_Rows section, and the effect reads each entry as one
// column, bottom key first. An empty string is allowed and gives an empty column.
std::unique_ptr<QAudio_Dance_Soft> effectWith(const QStringList& columns) {
    auto effect = std::make_unique<QAudio_Dance_Soft>();
    LayoutFixture fixture(section(QStringLiteral("Key_Rows"), columns));
    effect->loadLayoutFrom(*fixture.open());
    return effect;
}

std::unique_ptr<QAudio_Dance_Soft> loadedEffect(int columns) {
    QStringList entries;
    for (int c = 0; c < columns; ++c)
        entries.append(joinOffsets(columnKeys(c)));
    return effectWith(entries);
}

// Columns that hold places only: heights are computed, nothing is painted.
std::unique_ptr<QAudio_Dance_Soft> keylessEffect(int columns, int places) {
    // A place of -1 counts toward the column's length, and so toward the wrap, but has no LED to
    // paint.
    QStringList gaps;
    for (int i = 0; i < places; ++i)
        gaps.append(QStringLiteral("-1"));
    return effectWith(QStringList(columns, gaps.join(QLatin1Char(','))));
}

// Each value equals its own index, so a stretched list shows directly which band went to which
// column.
QList<float> range(int count) {
    QList<float> values;
    for (int i = 0; i < count; ++i)
        values.append(float(i));
    return values;
}

} // namespace

class TestDanceSoft : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }

    void stretchesBands_data();
    void stretchesBands();
    void columnsShowTheStretchedBands();
    void barFromBand_data();
    void barFromBand();
    void barFallsOneKeyPerFrame();
    void keyColours_data();
    void keyColours();
    void placesWithoutKeysKeepTheirPlace();
    void silenceAndMissingColumns();
    void columnsPastThirtyStayDark();
    void loadsTheModelsColumns();
};

void TestDanceSoft::stretchesBands_data() {
    QTest::addColumn<int>("bandCount");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QList<float>>("order");
    QList<float> stretched = range(17);
    // Two columns more than bands: bands 0 to 16 are used once, then comes the last band, 19, and
    // after it bands 17 and 18 twice each. That makes 17 + 1 + 4 = 22 columns.
    stretched << 19 << 17 << 17 << 18 << 18;
    QTest::newRow("20 bands, 22 columns") << 20 << 22 << stretched;
    QTest::newRow("20 bands, 20 columns") << 20 << 20 << range(20);
    // With fewer columns than bands the surplus is cut from the end: bands 18 and 19 are not
    // shown.
    QTest::newRow("20 bands, 18 columns") << 20 << 18 << range(18);
    // The same pattern as for 22 columns, with no single band left over: 3 - 2 - 1 = 0, so the
    // last band comes first and the other two follow in pairs.
    QTest::newRow("3 bands, 5 columns") << 3 << 5 << QList<float>{2, 0, 0, 1, 1};
    QList<float> widest{19};
    for (int i = 0; i < 19; ++i)
        widest << float(i) << float(i);
    // The widest case of that pattern. With one more column, 20 - 20 - 1 single bands would be a
    // negative count, so 40 columns need the even spread.
    QTest::newRow("20 bands, 39 columns") << 20 << 39 << widest;
    // From twice as many columns as bands on, the bands are spread evenly.
    QList<float> doubled;
    for (int i = 0; i < 20; ++i)
        doubled << float(i) << float(i);
    QTest::newRow("20 bands, 40 columns") << 20 << 40 << doubled;
    QTest::newRow("1 band, 2 columns") << 1 << 2 << QList<float>{0, 0};
    // Column c takes band c * 4 / 10, rounded down: columns 0 to 2 give band 0, columns 3 and 4
    // give band 1, and columns 5 to 7 give band 2.
    QTest::newRow("4 bands, 10 columns") << 4 << 10 << QList<float>{0, 0, 0, 1, 1, 2, 2, 2, 3, 3};
}

void TestDanceSoft::stretchesBands() {
    QFETCH(int, bandCount);
    QFETCH(int, columns);
    QFETCH(QList<float>, order);
    const QList<float> bands = range(bandCount);
    QCOMPARE(QAudio_Dance_Soft::stretchBands(bands.constData(), bandCount, columns), order);
}

void TestDanceSoft::columnsShowTheStretchedBands() {
    // Columns of 200 places: no wrap; a height is five times the band.
    auto effect = keylessEffect(22, 200);
    auto cable = offlineRecord(false);
    Recorder recorder;
    float bands[20];
    for (int i = 0; i < 20; ++i)
        bands[i] = float(i);
    effect->render(bands, 20, recorder.on(cable), 0.0f);
    QCOMPARE(recorder.frames.size(), 1);
    // Only the first 22 heights belong to the columns of this layout.
    QList<float> heights(std::begin(effect->heights), std::begin(effect->heights) + 22);
    QList<float> expected;
    // Ties render to stretchBands: each height must be five times the band that the static method
    // assigns to the same column. The highest, 19 * 5 = 95, stays well below 200 places.
    for (float band : QAudio_Dance_Soft::stretchBands(bands, 20, 22))
        expected.append(band * 5.0f);
    QCOMPARE(heights, expected);
    // Column 17 shows band 19 and not band 17, so this fails if render takes the bands in plain
    // order.
    QCOMPARE(heights.at(17), 95.0f);
}

// A band of 1.0 is worth five keys. The halfKey column is the index of the halved top key, or -1
// when the height has a fraction and each lit key has the full colour.
void TestDanceSoft::barFromBand_data() {
    QTest::addColumn<float>("band");
    QTest::addColumn<float>("previous");
    QTest::addColumn<int>("lit");
    QTest::addColumn<int>("halfKey");
    QTest::addColumn<float>("height");
    QTest::newRow("0.9: 4.5 keys") << 0.9f << 0.0f << 5 << -1 << 4.5f;
    QTest::newRow("1.0: 5 keys, top half") << 1.0f << 0.0f << 5 << 4 << 5.0f;
    QTest::newRow("1.4: 7 wraps to 1") << 1.4f << 0.0f << 1 << 0 << 1.0f;
    // The wrap comes before the comparison with the old bar: 7 becomes 1, which is below 4.5, so
    // the bar falls to 3.5. The unwrapped 7 would have made it rise.
    QTest::newRow("1.4 under a higher bar") << 1.4f << 4.5f << 4 << -1 << 3.5f;
    QTest::newRow("0.4 under 4.5") << 0.4f << 4.5f << 4 << -1 << 3.5f;
    QTest::newRow("rises at once") << 1.0f << 1.0f << 5 << 4 << 5.0f;
}

void TestDanceSoft::barFromBand() {
    QFETCH(float, band);
    QFETCH(float, previous);
    QFETCH(int, lit);
    QFETCH(int, halfKey);
    QFETCH(float, height);
    auto effect = loadedEffect(1);
    effect->setColour(QColor(201, 100, 3));
    effect->setColorTyp(0);
    effect->heights[0] = previous;
    Recorder recorder;
    auto cable = offlineRecord(false);
    const float bands[1] = {band};
    effect->render(bands, 1, recorder.on(cable), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    for (int i = 0; i < kColumnKeys; ++i) {
        Rgb expected{0, 0, 0};
        // Tested first because the halved key also lies below lit. With halfKey at -1 this branch
        // is not taken.
        if (i == halfKey)
            expected = {100, 50, 1};
        else if (i < lit)
            expected = {201, 100, 3};
        QCOMPARE(keyColour(frame, columnKeys(0).at(i)), expected);
    }
    QCOMPARE(effect->heights[0], height);
}

void TestDanceSoft::barFallsOneKeyPerFrame() {
    auto effect = loadedEffect(1);
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect->heights[0] = 4.5f;
    const float first[1] = {0.4f};
    const float quiet[1] = {0.0f};
    QList<float> heights;
    QList<int> lit;
    for (int n = 0; n < 6; ++n) {
        // The target is 2 keys in the first frame and 0 afterwards, yet the bar falls by one key
        // each time: the speed does not depend on the distance.
        effect->render(n == 0 ? first : quiet, 1, recorder.on(cable), 0.0f);
        heights.append(effect->heights[0]);
        lit.append(int(litKeys(recorder.takeFrame(), columnKeys(0)).size()));
    }
    // The last step would go from 0.5 to -0.5, so the height stops at 0 and stays there.
    QCOMPARE(heights, (QList<float>{3.5f, 2.5f, 1.5f, 0.5f, 0.0f, 0.0f}));
    QCOMPARE(lit, (QList<int>{4, 3, 2, 1, 0, 0}));
}

void TestDanceSoft::keyColours_data() {
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<bool>("multicolour");
    QTest::addColumn<QList<int>>("entries"); // wheel entry per key 0..3; -1: fixed colour
    QTest::addColumn<int>("turn");
    // Every height level has its own colour, two wheel entries apart.
    QTest::newRow("cable multicolour") << false << true << QList<int>{0, 2, 4, 6} << 1;
    // The keys share entry 0, but the wheel still turns by one entry per frame, as it does on a
    // cable.
    QTest::newRow("wireless multicolour") << true << true << QList<int>{0, 0, 0, 0} << 1;
    QTest::newRow("fixed colour") << false << false << QList<int>{-1, -1, -1, -1} << 0;
}

void TestDanceSoft::keyColours() {
    QFETCH(bool, wireless);
    QFETCH(bool, multicolour);
    QFETCH(QList<int>, entries);
    QFETCH(int, turn);
    auto effect = loadedEffect(2);
    effect->setColour(QColor(9, 8, 7));
    effect->setColorTyp(multicolour ? 1 : 0);
    const QList<QColor> original = effect->wheel;
    Recorder recorder;
    auto device = offlineRecord(wireless);
    // As many bands as columns, so each column shows its own band and no stretching takes part.
    const float bands[2] = {0.9f, 0.9f}; // 4.5 keys: five lit, none halved
    effect->render(bands, 2, recorder.on(device), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    for (int c = 0; c < 2; ++c) {
        // The same entries are expected in both columns, because a key's colour follows its height
        // and not its column. Of the five lit keys the lower four are compared.
        for (int i = 0; i < 4; ++i) {
            const Rgb expected = entries.at(i) < 0 ? Rgb{9, 8, 7} : rgb(original.at(entries.at(i)));
            QCOMPARE(keyColour(frame, columnKeys(c).at(i)), expected);
        }
    }
    QCOMPARE(effect->wheelColour(0), original.at(turn));
}

void TestDanceSoft::placesWithoutKeysKeepTheirPlace() {
    // A gap and an offset past the frame both stay places without a key, so the keys above
    // them keep their heights.
    auto effect = effectWith({QStringLiteral("8,-1,600,17, 20 ,23"), QString()});
    // Spaces around a number are ignored, and 600 turns into -1 because it lies outside the
    // 520-byte frame. Both gaps stay in the list; without them key 17 would move from the fourth
    // place to the second.
    QCOMPARE(effect->columns.first(), (QList<qint16>{8, -1, -1, 17, 20, 23}));
    effect->setColorTyp(0);
    effect->heights[1] = 2.0f;
    Recorder recorder;
    auto cable = offlineRecord(false);
    const float bands[2] = {1.0f, 1.0f}; // 5 keys, the fifth halved
    effect->render(bands, 2, recorder.on(cable), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    QCOMPARE(keyColour(frame, 8), (Rgb{255, 0, 0}));
    QCOMPARE(keyColour(frame, 17), (Rgb{255, 0, 0}));
    // This key has index 4, the fifth place counting both gaps, so it is the halved top of the
    // bar. Key 23 above it stays dark.
    QCOMPARE(keyColour(frame, 20), (Rgb{127, 0, 0}));
    QCOMPARE(keyColour(frame, 23), (Rgb{0, 0, 0}));
    // Nothing else is written: only the three red bytes are set.
    QCOMPARE(frame.count('\0'), 517);
    // An empty column is skipped and keeps its height.
    QCOMPARE(effect->heights[1], 2.0f);
}

void TestDanceSoft::silenceAndMissingColumns() {
    auto effect = loadedEffect(2);
    effect->heights[0] = 3.0f;
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect->render(nullptr, 0, recorder.on(cable), 2.0f);
    // Silence sends exactly one black frame and leaves the heights as they were, so the bars go on
    // from there afterwards.
    QCOMPARE(recorder.frames, QList<QByteArray>{QByteArray(520, '\0')});
    QCOMPARE(effect->heights[0], 3.0f);

    // Created without a model code, the effect has no columns loaded and sends no frame, even
    // though this call does pass a band.
    auto bare = korvelin::createEffect(168);
    QVERIFY(bare);
    QCOMPARE(bare->effectType(), 168);
    Recorder bareRecorder;
    const float bands[1] = {1.0f};
    bare->render(bands, 1, bareRecorder.on(cable), 2.0f);
    QVERIFY(bareRecorder.frames.isEmpty());
}

void TestDanceSoft::columnsPastThirtyStayDark() {
    // 32 columns of one key: column c is LED c. Five bands are spread over the first 30.
    QStringList entries;
    for (int c = 0; c < 32; ++c)
        entries.append(QString::number(ledOffset(c)));
    auto effect = effectWith(entries);
    effect->setColorTyp(0);
    Recorder recorder;
    auto cable = offlineRecord(false);
    float bands[5];
    // A height of 0.1 * 5 = 0.5 does not wrap in a one-place column and lights its key in full.
    // The bands are equal, so it makes no difference here which one a column gets.
    std::fill(std::begin(bands), std::end(bands), 0.1f); // half a key
    effect->render(bands, 5, recorder.on(cable), 0.0f);
    const QByteArray frame = recorder.takeFrame();
    for (int c = 0; c < 32; ++c) {
        const Rgb expected = c < 30 ? Rgb{255, 0, 0} : Rgb{0, 0, 0};
        QCOMPARE(keyColour(frame, ledOffset(c)), expected);
    }
}

void TestDanceSoft::loadsTheModelsColumns() {
    auto effect = korvelin::createEffect(168, {QStringLiteral("0300000000a4")});
    auto* dance = qobject_cast<QAudio_Dance_Soft*>(effect.get());
    QVERIFY(dance);
    QVERIFY(dance->loaded);
    QCOMPARE(dance->columns.size(), 18);
    QCOMPARE(dance->layouts.size(), 1);
    // The offsets fall by 3 from place to place, and -1 sits where 38 would be. The gap must stay
    // in the list, or the keys after it would light one level too early.
    QCOMPARE(dance->columns.at(1), (QList<qint16>{41, -1, 35, 32, 29, 26}));
    QCOMPARE(dance->wheel.size(), 128);

    // The listed 19th column lies beyond the count and is not read.
    dance->heights[0] = 2.0f;
    // Loads another model into the same object. The columns are replaced, while the height set
    // just before must survive.
    dance->reloadLayout(QStringLiteral("0a0000000038"));
    QCOMPARE(dance->columns.size(), 18);
    QCOMPARE(dance->columns.at(12).size(), 7);
    QCOMPARE(dance->heights[0], 2.0f);
}

QTEST_GUILESS_MAIN(TestDanceSoft)
#include "tst_dancesoft.moc"
