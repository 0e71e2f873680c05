// Dynamic Spectrum: keys sampled from the analyser's image, blank pacing and gain steering.

#include "EffectTestKit.h"
#include "audio/SpectrumImageAnalyser.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudio_Dynamic_Spectrum.h"

#include <QtTest>
#include <array>

using namespace effecttest;
using korvelin::SpectrumImageAnalyser;

namespace {

constexpr int kGridRows = 6;
constexpr int kGridColumns = 22;
constexpr qint64 kStart = 1'700'000'000'000;

// Orange at brightness 100: (255 x 255 / 256, 64 x 255 / 256, 0).
constexpr int kOrangeMode = 8;
const Rgb kOrange{254, 63, 0};

// Key (row i, column k) of the test layouts is LED 22i + k.
int gridKey(int i, int k) {
    return ledOffset(kGridColumns * i + k);
}

QString gridRow(int i, int keys = kGridColumns) {
    QList<int> offsets;
    for (int k = 0; k < keys; ++k)
        offsets.append(gridKey(i, k));
    return joinOffsets(offsets);
}

QStringList fullGrid() {
    QStringList rows;
    for (int i = 0; i < kGridRows; ++i)
        rows.append(gridRow(i));
    return rows;
}

// An effect on its own analyser and clock, keys from a layout fixture.
struct Rig {
    explicit Rig(const QStringList& rows) {
        // Without smoothing a pass shows the bars exactly as given.
        analyser->smoothingKind.store(-1);
        effect = std::make_unique<QAudio_Dynamic_Spectrum>(); // no model: reads no keys
        effect->analyser = analyser.get();
        effect->setClock([this] { return time; });
        effect->lastBlankTime = time; // draw at once; tests that want blanks move the clock
        LayoutFixture fixture(section(QStringLiteral("Key_Columns"), rows));
        effect->readKeyTable(*fixture.open());
        recorder = std::make_unique<Recorder>(keyboard);
    }

    // One pass showing bar `heights` (one per group of four image columns) in `mode`.
    // The peaks decay by half before they are shown, so they are set to twice the height.
    void showBars(const std::array<float, 64>& heights, int mode) {
        for (int b = 0; b < 64; ++b)
            std::fill_n(analyser->peakSpectrum.begin() + 4 * b, 4, 2.0f * heights[b]);
        analyser->colourMode.store(mode);
        analyser->runPass();
    }
    void showFullBars(int mode) {
        std::array<float, 64> heights;
        heights.fill(1.0f);
        showBars(heights, mode);
    }

    QByteArray render() {
        effect->render(nullptr, 0, *recorder, 0.0f);
        return recorder->takeFrame();
    }

    std::unique_ptr<SpectrumImageAnalyser> analyser = std::make_unique<SpectrumImageAnalyser>();
    std::unique_ptr<QAudio_Dynamic_Spectrum> effect;
    std::unique_ptr<Recorder> recorder;
    HidDevicePtr keyboard = offlineRecord(false);
    qint64 time = kStart;
};

QByteArray blackFrame() {
    return QByteArray(QAudioEffctBass::kFrameSize, '\0');
}

void paint(QByteArray& frame, int offset, const Rgb& colour) {
    frame[offset] = char(std::get<0>(colour));
    frame[offset + 1] = char(std::get<1>(colour));
    frame[offset + 2] = char(std::get<2>(colour));
}

} // namespace

class TestDynamicSpectrum : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }

    void sampleGrid();
    void keysShowTheirSampledPixels();
    void columnsAreSampledExactly_data();
    void columnsAreSampledExactly();
    void keyTable_data();
    void keyTable();
    void blankPacing_data();
    void blankPacing();
    void gainSteering_data();
    void gainSteering();
    void gainRunsToItsLimits();
    void litThreshold_data();
    void litThreshold();
    void madeByTheFactoryFromTheKeyboardsLayout();
    void withoutKeyboardLayoutNothingIsDrawn();
};

void TestDynamicSpectrum::sampleGrid() {
    Rig rig(fullGrid());
    QCOMPARE(rig.effect->rowCount, 6);
    QCOMPARE(rig.effect->columnCount, 22);
    for (int k = 0; k < kGridColumns; ++k)
        QCOMPARE(rig.effect->columnSamples[k], 11 * k);
    for (int i = 0; i < kGridRows; ++i)
        QCOMPARE(rig.effect->rowSamples[i], 10 * i + 7);
    QCOMPARE(rig.effect->effectType(), 428);
}

// Staircase: the bar under column 11k reaches exactly down from image row 10 (k mod 6) + 7,
// so key row i is lit where i >= k mod 6 (and a grid one row higher would miss the top).
void TestDynamicSpectrum::keysShowTheirSampledPixels() {
    Rig rig(fullGrid());
    std::array<float, 64> heights{};
    for (int k = 0; k < kGridColumns; ++k)
        heights[11 * k / 4] = (57.5f - 10.0f * float(k % 6)) / 64.0f;
    rig.showBars(heights, kOrangeMode);

    // The first render after the clock moves on is a blank: on a cable keyboard a dark frame.
    rig.effect->lastBlankTime = 0;
    QCOMPARE(rig.render(), blackFrame());

    QByteArray expected = blackFrame();
    int lit = 0;
    for (int i = 0; i < kGridRows; ++i) {
        for (int k = 0; k < kGridColumns; ++k) {
            if (i >= k % 6) {
                paint(expected, gridKey(i, k), kOrange);
                ++lit;
            }
        }
    }
    QCOMPARE(lit, 81);
    QCOMPARE(rig.render(), expected);
    // 81 of 132 keys lit is more than half: the gain steps down.
    QCOMPARE(rig.analyser->analysisGain.load(), 440);

    // Band values make no difference.
    const float bands[3] = {5.0f, 1.0f, 2.0f};
    rig.effect->render(bands, 3, *rig.recorder, 40.0f);
    QCOMPARE(rig.recorder->takeFrame(), expected);
}

void TestDynamicSpectrum::columnsAreSampledExactly_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QList<int>>("colour");
    // Mode 18 gives every image column its own hue, 256 - c at hue offset 0:
    // column 0: hue 256, sector 4, f = 16, t = 255 x (15360 - 44 x 255) / 15360 = 68.
    QTest::newRow("k 0, image column 0") << 0 << QList<int>{68, 0, 255};
    // Column 11: hue 245, f = 5, t = 22 (column 10 would give 26, column 12 gives 17).
    QTest::newRow("k 1, image column 11") << 1 << QList<int>{22, 0, 255};
    // Column 22: hue 234, sector 3, f = 54, q = 255 x (15360 - 54 x 255) / 15360 = 26.
    QTest::newRow("k 2, image column 22") << 2 << QList<int>{0, 26, 255};
    // Column 231: hue 25, sector 0, t = 255 x (15360 - 35 x 255) / 15360 = 106.
    QTest::newRow("k 21, image column 231") << 21 << QList<int>{255, 106, 0};
}

void TestDynamicSpectrum::columnsAreSampledExactly() {
    QFETCH(int, column);
    QFETCH(QList<int>, colour);
    Rig rig(fullGrid());
    rig.showFullBars(18);
    const QByteArray frame = rig.render();
    for (int i = 0; i < kGridRows; ++i)
        QCOMPARE(keyColour(frame, gridKey(i, column)), Rgb(colour[0], colour[1], colour[2]));
}

void TestDynamicSpectrum::keyTable_data() {
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("keyCount");
    QTest::addColumn<QList<int>>("lit");

    QList<int> all;
    for (int i = 0; i < kGridRows; ++i) {
        for (int k = 0; k < kGridColumns; ++k)
            all.append(gridKey(i, k));
    }
    QTest::newRow("full grid") << fullGrid() << 132 << all;

    QStringList shortRow = fullGrid();
    shortRow[2] = gridRow(2, 18);
    QList<int> shortLit = all;
    for (int k = 18; k < kGridColumns; ++k)
        shortLit.removeOne(gridKey(2, k));
    QTest::newRow("a row of 18 keys") << shortRow << 128 << shortLit;

    QTest::newRow("four rows") << fullGrid().mid(0, 4) << 88 << all.mid(0, 4 * kGridColumns);

    // -1 and the empty pieces (one inside, one after the trailing comma) hold no key.
    QTest::newRow("gaps") << QStringList{QStringLiteral("8,-1,14,,20,")} << 3
                          << QList<int>{8, 14, 20};

    // Nine rows of 33 keys: the table holds 8 rows of 32; 6 rows of 22 are drawn.
    QStringList wide;
    QList<int> wideLit;
    for (int i = 0; i < 9; ++i) {
        QList<int> offsets(33, ledOffset(i));
        wide.append(joinOffsets(offsets));
        if (i < kGridRows)
            wideLit.append(ledOffset(i));
    }
    QTest::newRow("rows and keys past the table") << wide << 8 * 32 << wideLit;

    QTest::newRow("no rows") << QStringList{} << 0 << QList<int>{};
}

void TestDynamicSpectrum::keyTable() {
    QFETCH(QStringList, rows);
    QFETCH(int, keyCount);
    QFETCH(QList<int>, lit);

    Rig rig(rows);
    QCOMPARE(rig.effect->keyCount, keyCount);
    rig.showFullBars(kOrangeMode);
    QByteArray expected = blackFrame();
    for (int offset : lit)
        paint(expected, offset, kOrange);
    QCOMPARE(rig.render(), expected);
}

void TestDynamicSpectrum::blankPacing_data() {
    QTest::addColumn<QList<qint64>>("times"); // after kStart
    QTest::addColumn<QList<bool>>("blanks");

    // Renders every 50 ms from creation: the first, then the first more than 300 ms after.
    QList<qint64> steady;
    QList<bool> steadyBlanks;
    for (int n = 0; n < 16; ++n) {
        steady.append(50 * n);
        steadyBlanks.append(n % 7 == 0);
    }
    QTest::newRow("every 50 ms") << steady << steadyBlanks;
    QTest::newRow("300 ms is not yet more than 300")
        << QList<qint64>{0, 300, 301, 602} << QList<bool>{true, false, true, true};
    // Set back: within 300 ms of the last blank nothing changes; beyond it a blank, and the
    // new time is the reference.
    QTest::newRow("clock set back") << QList<qint64>{0, 100, -250, -301, -250, -1, 50}
                                    << QList<bool>{true, false, false, true, false, false, true};
    QTest::newRow("clock set back by hours")
        << QList<qint64>{0, -7'200'000, -7'199'950, 0} << QList<bool>{true, true, false, true};
}

void TestDynamicSpectrum::blankPacing() {
    QFETCH(QList<qint64>, times);
    QFETCH(QList<bool>, blanks);

    Rig rig(fullGrid());
    rig.showFullBars(kOrangeMode);
    rig.effect->lastBlankTime = 0; // as created
    // A wireless keyboard shows the page "clear" for a blank.
    auto wireless = offlineRecord(true);
    QList<bool> seen;
    for (qint64 t : times) {
        rig.time = kStart + t;
        rig.effect->render(nullptr, 0, rig.recorder->on(wireless), 0.0f);
        QCOMPARE(rig.recorder->frames.size(), 1);
        const QByteArray frame = rig.recorder->takeFrame();
        seen.append(frame.startsWith("clear"));
        if (!seen.last())
            QCOMPARE(keyColour(frame, gridKey(0, 0)), kOrange);
    }
    QCOMPARE(seen, blanks);
}

void TestDynamicSpectrum::gainSteering_data() {
    QTest::addColumn<int>("gain");
    QTest::addColumn<int>("lit"); // keys of the 10
    QTest::addColumn<int>("expected");

    QTest::newRow("dark steps up") << 540 << 0 << 640;
    QTest::newRow("dark stops at 2000") << 1950 << 0 << 2000;
    QTest::newRow("dark at 2000 stays") << 2000 << 0 << 2000;
    QTest::newRow("dark above 2000 starts from 2000") << 2500 << 0 << 2000;
    QTest::newRow("dark, negative read as unsigned") << -100 << 0 << 2000;
    QTest::newRow("bright steps down") << 540 << 10 << 440;
    QTest::newRow("bright goes below 0") << 50 << 10 << -50;
    QTest::newRow("bright, negative read as unsigned") << -100 << 10 << 1900;
    QTest::newRow("bright above 2000 starts from 2000") << 2500 << 10 << 1900;
    QTest::newRow("between the limits keeps 2500") << 2500 << 3 << 2500;
    QTest::newRow("between the limits keeps a negative gain") << -100 << 3 << -100;
    QTest::newRow("exactly half is not too bright") << 540 << 5 << 540;
    QTest::newRow("one more than half") << 540 << 6 << 440;
    QTest::newRow("exactly a tenth is not too dark") << 540 << 1 << 540;
}

// Ten keys on the bottom sampled row (image row 57), the first `lit` under full bars.
void TestDynamicSpectrum::gainSteering() {
    QFETCH(int, gain);
    QFETCH(int, lit);
    QFETCH(int, expected);

    QStringList rows(5, QString());
    rows.append(gridRow(5, 10));
    Rig rig(rows);
    QCOMPARE(rig.effect->keyCount, 10);
    std::array<float, 64> heights{};
    for (int k = 0; k < lit; ++k)
        heights[11 * k / 4] = 1.0f;
    rig.showBars(heights, kOrangeMode);
    rig.analyser->analysisGain.store(gain);
    const QByteArray frame = rig.render();
    QList<int> keys;
    for (int k = 0; k < 10; ++k)
        keys.append(gridKey(5, k));
    QCOMPARE(litKeys(frame, keys).size(), qsizetype(lit));
    QCOMPARE(rig.analyser->analysisGain.load(), expected);
}

void TestDynamicSpectrum::gainRunsToItsLimits() {
    Rig rig(fullGrid());
    // Dark: +100 per frame up to 2000, then it stays.
    QList<int> gains;
    for (int n = 0; n < 16; ++n) {
        rig.render();
        gains.append(rig.analyser->analysisGain.load());
    }
    QCOMPARE(gains, (QList<int>{640, 740, 840, 940, 1040, 1140, 1240, 1340, 1440, 1540, 1640, 1740,
                                1840, 1940, 2000, 2000}));

    // Bright: -100 per frame through 0; once negative the next step starts from 2000.
    rig.showFullBars(kOrangeMode);
    rig.analyser->analysisGain.store(200);
    gains.clear();
    for (int n = 0; n < 6; ++n) {
        rig.render();
        gains.append(rig.analyser->analysisGain.load());
    }
    QCOMPARE(gains, (QList<int>{100, 0, -100, 1900, 1800, 1700}));
}

void TestDynamicSpectrum::litThreshold_data() {
    QTest::addColumn<QList<int>>("colour");
    QTest::addColumn<int>("expectedGain"); // from 540: 640 when all ten are dark, 440 when lit

    QTest::newRow("red 20 is dark") << QList<int>{20, 0, 0} << 640;
    QTest::newRow("red 21 is lit") << QList<int>{21, 0, 0} << 440;
    QTest::newRow("blue 20 is dark") << QList<int>{0, 0, 20} << 640;
    QTest::newRow("blue 21 is lit") << QList<int>{0, 0, 21} << 440;
    QTest::newRow("7 + 7 + 6 is dark") << QList<int>{7, 7, 6} << 640;
    QTest::newRow("7 + 7 + 7 is lit") << QList<int>{7, 7, 7} << 440;
    // 256 would be 0 in a byte.
    QTest::newRow("128 + 128 + 0 is lit") << QList<int>{128, 128, 0} << 440;
}

// Ten keys on the bottom sampled row, the whole image one colour no colour mode draws: the
// keys show it as it is, and only the sum decides whether they count as lit.
void TestDynamicSpectrum::litThreshold() {
    QFETCH(QList<int>, colour);
    QFETCH(int, expectedGain);

    QStringList rows(5, QString());
    rows.append(gridRow(5, 10));
    Rig rig(rows);
    auto image = std::make_unique<SpectrumImageAnalyser::Image>();
    image->fill(quint32(colour[0] | colour[1] << 8 | colour[2] << 16));
    rig.analyser->showImage(*image);
    QCOMPARE(rig.analyser->analysisGain.load(), 540);

    QByteArray expected = blackFrame();
    for (int k = 0; k < 10; ++k)
        paint(expected, gridKey(5, k), Rgb(colour[0], colour[1], colour[2]));
    QCOMPARE(rig.render(), expected);
    QCOMPARE(rig.analyser->analysisGain.load(), expectedGain);
}

void TestDynamicSpectrum::madeByTheFactoryFromTheKeyboardsLayout() {
    SpectrumImageAnalyser capturesAnalyser;
    auto made = korvelin::createEffect(428, {QStringLiteral("0300000000a4"), &capturesAnalyser});
    auto* effect = qobject_cast<QAudio_Dynamic_Spectrum*>(made.get());
    QVERIFY(effect);
    QCOMPARE(effect->effectType(), 428);
    QCOMPARE(effect->analyser, &capturesAnalyser);
    // [Key_Columns] of that model: six rows of 18 places, 99 of them keys.
    QCOMPARE(effect->keyCount, 99);
    QCOMPARE(effect->keyTable[0][0], qint16(8));
    QCOMPARE(effect->keyTable[0][17], qint16(332));
    QCOMPARE(effect->keyTable[0][18], qint16(0));
    QCOMPARE(effect->keyTable[2][13], qint16(-1));
    QCOMPARE(effect->keyTable[5][17], qint16(344));
    QCOMPARE(effect->keyTable[6][0], qint16(0));
}

void TestDynamicSpectrum::withoutKeyboardLayoutNothingIsDrawn() {
    QAudio_Dynamic_Spectrum effect;
    QCOMPARE(effect.keyCount, 0);
    auto analyser = std::make_unique<SpectrumImageAnalyser>();
    analyser->peakSpectrum.fill(2.0f);
    analyser->runPass();
    effect.analyser = analyser.get();
    qint64 time = kStart;
    effect.setClock([&time] { return time; });
    effect.lastBlankTime = kStart;
    Recorder recorder;
    auto keyboard = offlineRecord(false);
    for (int n = 0; n < 3; ++n)
        effect.render(nullptr, 0, recorder.on(keyboard), 0.0f);
    QCOMPARE(recorder.frames, QList<QByteArray>(3, blackFrame()));
    QCOMPARE(analyser->analysisGain.load(), 540);
}

QTEST_GUILESS_MAIN(TestDynamicSpectrum)
#include "tst_dynamicspectrum.moc"
