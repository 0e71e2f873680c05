// Sine: a wave across the keyboard whose phase carries over from render to render.

#include "EffectTestKit.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudio_Sine.h"

#include <QtTest>

using namespace effecttest;

namespace {

// Loads small made-up key grids into the effect, draws into a recording sink and reads back which
// row is lit in each of the grid's columns. Some cases call drawWave or drawSteps directly to
// check the exact figure; others go through render, where level and keyboard row count choose the
// figure. The start row lives in the effect between calls, so the order of draws matters within a
// case. The last cases cover loading: oversized grids, grids found by model code, and no grid.
const float kBands[1] = {1.0f};
constexpr int kColumns = QAudio_Sine::kGridColumns;

// Grid place (row, column) of the fixture keyboard: LED 6 x column + row.
int gridKey(int row, int column) {
    return ledOffset(6 * column + row);
}

// Builds the layout text: one Key_Rows entry for each column, listing its keys from row 0 down,
// and the row count under Key_Columns. The count does not shorten the entries, so a 5-row layout
// still lists six places a column.
QString gridLayout(int rows, int columns = kColumns, int places = 6) {
    QStringList entries;
    for (int c = 0; c < columns; ++c) {
        QList<int> keys;
        for (int r = 0; r < places; ++r)
            keys.append(gridKey(r, c));
        entries.append(joinOffsets(keys));
    }
    return section(QStringLiteral("Key_Rows"), entries) +
           QStringLiteral("[Key_Columns]\nIndex_numble=%1\n").arg(rows);
}

// The fixture is gone when this returns, so the effect draws only from what it took in while
// loading.
std::unique_ptr<QAudio_Sine> loadedEffect(int rows) {
    auto effect = std::make_unique<QAudio_Sine>();
    LayoutFixture fixture(gridLayout(rows));
    effect->loadLayoutFrom(*fixture.open());
    return effect;
}

// The row lit in each column: -1 for none, -2 for more than one.
QList<int> rowsLit(const QByteArray& frame) {
    QList<int> rows;
    for (int c = 0; c < kColumns; ++c) {
        int row = -1;
        for (int r = 0; r < 6; ++r) {
            // Once a second lit key has made this -2 it stays -2, since only -1 can still take a
            // row number.
            if (keyColour(frame, gridKey(r, c)) != Rgb{0, 0, 0})
                row = row == -1 ? r : -2;
        }
        rows.append(row);
    }
    return rows;
}

QList<int> digits(const char* text) {
    QList<int> values;
    // Pieces must be parted by exactly one space: a double space would give an empty piece, which
    // toInt() reads as 0.
    for (const QByteArray& piece : QByteArray(text).split(' '))
        values.append(piece.toInt());
    return values;
}

// Columns of `frame` lit on `row`.
QList<int> columnsOnRow(const QList<int>& rows, int row) {
    QList<int> columns;
    for (int c = 0; c < rows.size(); ++c) {
        if (rows.at(c) == row)
            columns.append(c);
    }
    return columns;
}

} // namespace

class TestSine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }

    void waveCarriesItsPhase();
    void stepsGrowOverThreeFrames();
    void stepsStartOnTheLowerRowFromAbove();
    void levelPicksTheFigure_data();
    void levelPicksTheFigure();
    void stepsOnWirelessDoNotWait();
    void multicolourRunsAlongTheWave();
    void gridKeepsToItsSize();
    void loadsTheModelsGrid();
    void withoutLayoutFramesAreDark();
};

// Between rows 4 and 0 the wave repeats every 12 columns, resting three columns at each end. Calls
// 1 to 4 slide it left by one column and raise the start row to 4; after that it slides back.
// Calls 1 and 9 both start on row 1, but call 1 climbs from there (1 2 3) while call 9 first drops
// (1 0 0 0), so the start row alone does not fix the picture.
void TestSine::waveCarriesItsPhase() {
    auto effect = loadedEffect(5);
    effect->setColorTyp(0);
    auto cable = offlineRecord(false);
    Recorder recorder(cable);
    const struct {
        int startRow;
        const char* rows;
    } calls[] = {
        {1, "1 2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0"},
        {2, "2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0 0"},
        {3, "3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0 0 1"},
        {4, "4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0 0 1 2"},
        {3, "3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0 0 1"},
        {2, "2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0 0"},
        {1, "1 2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0"},
        {0, "0 0 0 1 2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2"},
        {1, "1 0 0 0 1 2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3"},
    };
    int n = 0;
    for (const auto& call : calls) {
        ++n;
        effect->drawWave(4, 0, recorder);
        QCOMPARE(recorder.frames.size(), 1);
        QVERIFY2(effect->startRow == call.startRow, qPrintable(QString::number(n)));
        QCOMPARE(rowsLit(recorder.takeFrame()), digits(call.rows));
    }
    // Round brackets matter: this is nine pauses of 30, while braces would make a list of 9 and
    // 30.
    QCOMPARE(recorder.pauses, QList<int>(9, 30));
}

void TestSine::stepsGrowOverThreeFrames() {
    auto effect = loadedEffect(6);
    auto cable = offlineRecord(false);
    Recorder recorder(cable);
    // One call sends three frames. In frame w the runs alternate between the two rows, w + 2
    // columns long with one dark column between, and the first run is one shorter. For w = 0 that
    // is column 0 on row 3, columns 2 and 3 on row 2, then 5 and 6 on row 3.
    effect->drawSteps(3, 2, recorder);
    QCOMPARE(recorder.frames.size(), 3);
    const QList<QList<int>> rowThree = {{0, 5, 6, 11, 12, 17, 18},
                                        {0, 1, 7, 8, 9, 15, 16, 17},
                                        {0, 1, 2, 9, 10, 11, 12, 19, 20, 21, 22}};
    const QList<QList<int>> rowTwo = {{2, 3, 8, 9, 14, 15, 20, 21},
                                      {3, 4, 5, 11, 12, 13, 19, 20, 21},
                                      {4, 5, 6, 7, 14, 15, 16, 17}};
    for (int w = 0; w < 3; ++w) {
        const QList<int> rows = rowsLit(recorder.frames.at(w));
        QCOMPARE(columnsOnRow(rows, 3), rowThree.at(w));
        QCOMPARE(columnsOnRow(rows, 2), rowTwo.at(w));
        QCOMPARE(rows.count(-2), 0);
    }
    QCOMPARE(effect->startRow, qint16(3));
    QCOMPARE(recorder.pauses, (QList<int>{30, 30, 30}));
}

void TestSine::stepsStartOnTheLowerRowFromAbove() {
    auto effect = loadedEffect(6);
    auto cable = offlineRecord(false);
    // With the start row already at 3, the call begins on row 2, so the two rows swap the columns
    // they had in the case before.
    effect->startRow = 3;
    Recorder recorder(cable);
    effect->drawSteps(3, 2, recorder);
    QCOMPARE(effect->startRow, qint16(2));
    const QList<int> rows = rowsLit(recorder.frames.first());
    QCOMPARE(columnsOnRow(rows, 2), (QList<int>{0, 5, 6, 11, 12, 17, 18}));
    QCOMPARE(columnsOnRow(rows, 3), (QList<int>{2, 3, 8, 9, 14, 15, 20, 21}));
}

// The level first wraps at the row count: 13.0 on 5 rows is 3.0, and 7.0 on 6 rows is 1.0. Steps
// keep to rows 2 and 3, the middle wave leaves out the first and last row, and the full wave uses
// them all. Exact 2.0 and 4.0 fall between the figures and draw nothing. Where no frame is
// expected, lowest and highest are not read.
void TestSine::levelPicksTheFigure_data() {
    QTest::addColumn<int>("keyboardRows");
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::newRow("5 rows, 1.0: steps") << 5 << 1.0f << 3 << 2 << 3;
    QTest::newRow("6 rows, 1.0: steps") << 6 << 1.0f << 3 << 2 << 3;
    QTest::newRow("5 rows, 3.0: middle wave") << 5 << 3.0f << 1 << 1 << 3;
    QTest::newRow("6 rows, 3.0: middle wave") << 6 << 3.0f << 1 << 1 << 4;
    QTest::newRow("5 rows, 4.5: full wave") << 5 << 4.5f << 1 << 0 << 4;
    QTest::newRow("6 rows, 5.5: full wave") << 6 << 5.5f << 1 << 0 << 5;
    QTest::newRow("5 rows, 13.0 wraps to 3.0") << 5 << 13.0f << 1 << 1 << 3;
    QTest::newRow("6 rows, 7.0 wraps to 1.0") << 6 << 7.0f << 3 << 2 << 3;
    QTest::newRow("2.0: nothing") << 5 << 2.0f << 0 << 0 << 0;
    QTest::newRow("4.0: nothing") << 6 << 4.0f << 0 << 0 << 0;
    QTest::newRow("0.2: nothing") << 5 << 0.2f << 0 << 0 << 0;
    QTest::newRow("0.3: nothing") << 6 << 0.3f << 0 << 0 << 0;
    QTest::newRow("5.0 on 5 rows wraps to 0") << 5 << 5.0f << 0 << 0 << 0;
    QTest::newRow("7 rows: nothing") << 7 << 3.0f << 0 << 0 << 0;
    QTest::newRow("no rows: nothing") << 0 << 3.0f << 0 << 0 << 0;
}

void TestSine::levelPicksTheFigure() {
    QFETCH(int, keyboardRows);
    QFETCH(float, level);
    QFETCH(int, frames);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    auto effect = loadedEffect(keyboardRows);
    // Even 0 and 7 are stored as given, so it is the drawing that turns them down, not the
    // loading.
    QCOMPARE(effect->keyboardRows, quint8(keyboardRows));
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect->render(kBands, 1, recorder.on(cable), level);
    QCOMPARE(recorder.frames.size(), frames);
    QCOMPARE(recorder.pauses, QList<int>(frames, 30));
    // Without frames the row list would be empty, and min_element would return an end iterator
    // that must not be read.
    if (frames == 0)
        return;
    QList<int> rows;
    for (const QByteArray& frame : recorder.frames) {
        for (int row : rowsLit(frame)) {
            QVERIFY(row != -2);
            if (row >= 0)
                rows.append(row);
        }
    }
    QCOMPARE(*std::min_element(rows.begin(), rows.end()), lowest);
    QCOMPARE(*std::max_element(rows.begin(), rows.end()), highest);
}

// Over the cable each step frame is followed by a pause of 30; the wireless record gets the same
// three frames with none.
void TestSine::stepsOnWirelessDoNotWait() {
    auto effect = loadedEffect(6);
    Recorder recorder;
    auto wireless = offlineRecord(true);
    effect->render(kBands, 1, recorder.on(wireless), 1.0f);
    QCOMPARE(recorder.frames.size(), 3);
    QVERIFY(recorder.pauses.isEmpty());
    // Silence sends nothing, not even a blank.
    effect->render(nullptr, 0, recorder, 1.0f);
    QCOMPARE(recorder.frames.size(), 3);
}

void TestSine::multicolourRunsAlongTheWave() {
    // Column 4 has no key on any row: it takes no colour.
    QString layout = gridLayout(5);
    auto effect = std::make_unique<QAudio_Sine>();
    {
        LayoutFixture fixture(layout);
        effect->loadLayoutFrom(*fixture.open());
    }
    // The keys are taken out after loading, because gridLayout gives every column its keys.
    for (auto& row : effect->keyGrid)
        row[4] = -1;
    auto cable = offlineRecord(false);
    Recorder recorder(cable);
    const QList<QColor> original = effect->wheel;
    effect->drawWave(4, 0, recorder);
    const QByteArray frame = recorder.takeFrame();
    const QList<int> rows = digits("1 2 3 4 4 4 3 2 1 0 0 0 1 2 3 4 4 4 3 2 1 0 0");
    int entry = 0;
    for (int c = 0; c < kColumns; ++c) {
        if (c == 4) {
            QCOMPARE(rowsLit(frame).at(4), -1);
            continue;
        }
        // The wheel entry moves on only for a lit key: column 3 has entry 3, column 4 is skipped
        // and column 5 has entry 4. The 22 lit keys then turn the wheel by 22.
        QCOMPARE(keyColour(frame, gridKey(rows.at(c), c)), rgb(original.at(entry++)));
    }
    QCOMPARE(effect->wheelColour(0), original.at(22));
}

void TestSine::gridKeepsToItsSize() {
    // 25 columns of 8 places, one offset past the frame: what lies beyond the grid is left
    // out, the offset becomes a place without a key.
    QStringList entries;
    for (int c = 0; c < 25; ++c) {
        QList<int> keys;
        for (int r = 0; r < 8; ++r)
            keys.append(8 + 3 * ((8 * c + r) % 160));
        entries.append(joinOffsets(keys));
    }
    // The first offset is the single digit 8, so mid(1) cuts just that and 700 takes its place,
    // beyond the 520-byte frame. Its neighbour must still read 11, which shows that the bad offset
    // shifts nothing.
    entries[0] = QStringLiteral("700") + entries[0].mid(1);
    LayoutFixture fixture(section(QStringLiteral("Key_Rows"), entries) +
                          QStringLiteral("[Key_Columns]\nIndex_numble=6\n"));
    QAudio_Sine effect;
    effect.loadLayoutFrom(*fixture.open());
    QCOMPARE(effect.keyGrid[0][0], qint16(-1));
    QCOMPARE(effect.keyGrid[1][0], qint16(11));
    // Place 8 * 22 + 5 = 181 wraps to 21, giving offset 71 in the last column and row the grid
    // keeps.
    QCOMPARE(effect.keyGrid[5][22], qint16(8 + 3 * ((8 * 22 + 5) % 160)));
    Recorder recorder;
    auto cable = offlineRecord(false);
    effect.render(kBands, 1, recorder.on(cable), 5.5f);
    QCOMPARE(recorder.frames.size(), 1);
}

void TestSine::loadsTheModelsGrid() {
    auto effect = korvelin::createEffect(174, {QStringLiteral("0300000000a4")});
    auto* sine = qobject_cast<QAudio_Sine*>(effect.get());
    QVERIFY(sine);
    QCOMPARE(sine->effectType(), 174);
    QVERIFY(sine->loaded);
    QCOMPARE(sine->keyboardRows, quint8(6));
    QCOMPARE(sine->keyGrid[0][0], qint16(23));
    QCOMPARE(sine->keyGrid[5][0], qint16(8));
    QCOMPARE(sine->keyGrid[0][3], qint16(-1));
    QCOMPARE(sine->keyGrid[5][17], qint16(332));
    QCOMPARE(sine->keyGrid[0][18], qint16(-1));

    // Seven places in column 13: the seventh has no row in the grid.
    sine->curRow = 2;
    sine->reloadLayout(QStringLiteral("0a0000000038"));
    QCOMPARE(sine->keyGrid[5][12], qint16(224));
    QCOMPARE(sine->keyGrid[0][18], qint16(-1));
    QCOMPARE(sine->curRow, qint16(2));

    sine->reloadLayout(QStringLiteral("0300000003ce"));
    QCOMPARE(sine->keyboardRows, quint8(5));
}

void TestSine::withoutLayoutFramesAreDark() {
    auto effect = korvelin::createEffect(174);
    auto* sine = qobject_cast<QAudio_Sine*>(effect.get());
    QVERIFY(sine);
    QCOMPARE(sine->keyboardRows, quint8(5));
    Recorder recorder;
    auto cable = offlineRecord(false);
    sine->render(kBands, 1, recorder.on(cable), 3.0f);
    // Level 3.0 on the default 5 rows picks the middle wave, so one frame still goes out, with no
    // key to light.
    QCOMPARE(recorder.frames, QList<QByteArray>{QByteArray(520, '\0')});
}

QTEST_GUILESS_MAIN(TestSine)
#include "tst_sine.moc"
