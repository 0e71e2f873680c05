/*
 * Renders The Gurgling Stream frame by frame without sound capture or a draw thread, and checks
 * its state as well as the frames it hands out. One render moves radius a step towards the level
 * wrapped by rowCount, shifts the bar heights one column to the right, puts the new height in the
 * leftmost column, and draws. The sender passes the result to the keyboard's log and to a page
 * mirror, which must be attached before the first render that is to be seen. Radius, heights and
 * wheel position carry over between frames, so each case builds its own effect. The factory cases
 * use real layouts instead of the small hand-made grid.
 */
#include "FrameSendKit.h"

#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudion_The_Gurgling_Stream.h"

#include <QTest>
#include <memory>

using namespace sendtest;

namespace {

// Passed with a count of 1, which makes a block count as sound; silence is a null pointer with
// count 0. The bar heights expected below follow from the level alone.
const float kBands[20] = {1.0f};

// Five columns of three keys each, bottom row first.
// Column c row r is LED 6c + r, so every key is easy to find in a frame.
QAudioEffctBass::KeyGrouping testColumns() {
    QAudioEffctBass::KeyGrouping columns;
    for (int c = 0; c < 5; ++c) {
        QAudioEffctBass::KeyList keys;
        // Keys are stored as byte offsets into a frame: 8 header bytes, then three bytes per LED.
        // Column 2, row 1 is LED 13, at 8 + 3 * 13 = 47. With six LEDs set aside per column and
        // three used, a bar drawn too high does not run into the next column.
        for (int r = 0; r < 3; ++r)
            keys.append(qint16(8 + 3 * (6 * c + r)));
        columns.append(keys);
    }
    return columns;
}

// An effect as loadLayout leaves it for the test columns.
std::unique_ptr<QAudion_The_Gurgling_Stream> loadedEffect(quint8 rowCount) {
    auto effect = std::make_unique<QAudion_The_Gurgling_Stream>();
    effect->layouts = {testColumns()};
    effect->columns = testColumns();
    effect->heights = QList<quint8>(5, 1);
    // Sets where the level wraps and is independent of the three keys a column has, so a test can
    // ask for bars taller than the columns.
    effect->rowCount = rowCount;
    // Without this flag render sends nothing, as unloadedSendsNothing shows.
    effect->loaded = true;
    return effect;
}

// Must stay the same formula as in testColumns, or the checks would read other keys than the
// effect lights.
int keyOffset(int column, int row) {
    return 8 + 3 * (6 * column + row);
}

// Bar heights as seen in a frame: lit keys of each column from the bottom.
QList<int> barsInFrame(const QByteArray& frame) {
    QList<int> bars;
    for (int c = 0; c < 5; ++c) {
        // Ends as the position of the highest lit key, not as the number of lit keys: a lone peak
        // on row 2 reads as 3.
        int lit = 0;
        for (int r = 0; r < 3; ++r)
            if (ledAt(frame, keyOffset(c, r)) != QList<int>{0, 0, 0})
                lit = r + 1;
        bars.append(lit);
    }
    return bars;
}

} // namespace

class TestGurglingStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { korvelin::initResources(); }

    // rowCount 6, level 7.5: the target 1.5 makes the leftmost height alternate 1, 2, 1, 2,
    // and the alternation flows to the right.
    void heightsAlternateAndFlowRight() {
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(6);
        PageMirror page;
        page.attach(keyboard.sender);
        const QList<QList<quint8>> expected{
            {1, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, {1, 2, 1, 1, 1}, {2, 1, 2, 1, 1}, {1, 2, 1, 2, 1}};
        // The target is 7.5 - 6 = 1.5 and radius moves by whole steps, so it cannot settle: 0
        // rises to 1 and 2, falls to 1, and so on. Five frames end on 1, which the last check
        // confirms.
        for (int i = 0; i < 5; ++i) {
            effect->render(kBands, 1, keyboard.sender, 7.5f);
            QCOMPARE(effect->heights, expected[i]);
            QCOMPARE(barsInFrame(page.all().last()),
                     QList<int>(expected[i].begin(), expected[i].end()));
        }
        QCOMPARE(effect->radius, 1.0);
    }

    // A level of exactly rowCount wraps to 0: the bar falls one row per frame and stays at 0.
    void exactMultipleFalls() {
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(6);
        // Starting at 3 with target 6 - 6 = 0 gives the falling heights 2, 1, 0 and then two
        // frames that must not go below 0.
        effect->radius = 3.0;
        QList<quint8> leftmost;
        for (int i = 0; i < 5; ++i) {
            effect->render(kBands, 1, keyboard.sender, 6.0f);
            leftmost.append(effect->heights.first());
        }
        QCOMPARE(leftmost, (QList<quint8>{2, 1, 0, 0, 0}));
    }

    void levelWrapping_data() {
        QTest::addColumn<int>("rowCount");
        QTest::addColumn<float>("level");
        QTest::addColumn<double>("radius");
        QTest::addColumn<double>("next");
        // rowCount is taken off as often as it fits: 13 - 5 - 5 = 3. Radius is already there and
        // must not move.
        QTest::newRow("whole target reached") << 5 << 13.0f << 3.0 << 3.0;
        QTest::newRow("rise toward wrapped target") << 5 << 13.0f << 0.0 << 1.0;
        QTest::newRow("fall toward wrapped target") << 5 << 11.0f << 4.0 << 3.0;
        // There is nothing to wrap by, so the target is the level itself, 2.5, and radius already
        // equals it.
        QTest::newRow("rowCount 0 leaves the level") << 0 << 2.5f << 2.5 << 2.5;
        // Radius 0 lies below the target 0.5 and takes a full step, past it, to 1.
        QTest::newRow("never below 0") << 5 << 0.5f << 0.0 << 1.0;
        // The target is 9.5 - 4 - 4 = 1.5, exactly one step above 0.5.
        QTest::newRow("fractional target from below") << 4 << 9.5f << 0.5 << 1.5;
    }
    void levelWrapping() {
        QFETCH(int, rowCount);
        QFETCH(float, level);
        QFETCH(double, radius);
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(quint8(rowCount));
        effect->radius = radius;
        effect->render(kBands, 1, keyboard.sender, level);
        QTEST(effect->radius, "next");
    }

    // A bar of three keys in the fixed colour (200, 100, 0).
    void fixedColourBar_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<bool>("peakOnly");
        QTest::addColumn<QList<QList<int>>>("keys"); // bottom to top
        QTest::newRow("cable") << int(Link::Cable) << false
                               << QList<QList<int>>{{200, 100, 0}, {200, 100, 0}, {255, 130, 0}};
        QTest::newRow("wireless") << int(Link::Wireless) << false
                                  << QList<QList<int>>{{200, 100, 0}, {200, 100, 0}, {200, 100, 0}};
        // The brighter top appears on a wireless keyboard too once the peak is drawn alone; a full
        // wireless bar has none.
        QTest::newRow("wireless peaks") << int(Link::Wireless) << true
                                        << QList<QList<int>>{{0, 0, 0}, {0, 0, 0}, {255, 130, 0}};
        QTest::newRow("cable peaks")
            << int(Link::Cable) << true << QList<QList<int>>{{0, 0, 0}, {0, 0, 0}, {255, 130, 0}};
    }
    void fixedColourBar() {
        QFETCH(int, link);
        QFETCH(bool, peakOnly);
        QFETCH(QList<QList<int>>, keys);
        // Braces are needed here: with round brackets the line would declare a function taking a
        // Link called link.
        TestKeyboard keyboard{Link(link)};
        auto effect = loadedEffect(5);
        effect->peakOnly = peakOnly;
        effect->setColour(QColor(200, 100, 0));
        // Type 0 selects the fixed colour set just before; the multicolour case leaves the type
        // alone.
        effect->setColorTyp(0);
        // With level 3 and rowCount 5 the target is 3, so a single render raises the bar from 2 to
        // its full three keys.
        effect->radius = 2.0;
        PageMirror page;
        page.attach(keyboard.sender);
        effect->render(kBands, 1, keyboard.sender, 3.0f);
        QCOMPARE(effect->heights.first(), quint8(3));
        const QByteArray frame = page.all().last();
        for (int r = 0; r < 3; ++r)
            QCOMPARE(ledAt(frame, keyOffset(0, r)), keys[r]);
        // Column 1 still holds the initial bar of one key: its top.
        QCOMPARE(ledAt(frame, keyOffset(1, 0)), keys[2]);
        QCOMPARE(ledAt(frame, keyOffset(1, 1)), (QList<int>{0, 0, 0}));
        QVERIFY(keyboard.log->size() > 0);
    }

    // Multicolour: each frame takes the next wheel entry, and 128 frames go round once.
    void multicolourWalksTheWheel() {
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(5);
        // A second wheel, built apart from the effect under test, supplies the expected colours.
        QAudioEffctBass reference;
        reference.buildWheel();
        PageMirror page;
        page.attach(keyboard.sender);
        // Counting starts at 1 because the first frame already shows entry 1; frame 128 comes back
        // to entry 0. Level 1 keeps all bars at one key, so the bottom key of the last column is
        // lit in every frame.
        for (int i = 1; i <= 128; ++i) {
            effect->render(kBands, 1, keyboard.sender, 1.0f);
            const QColor expected = reference.wheel.at(i % 128);
            QCOMPARE(ledAt(page.all().last(), keyOffset(4, 0)),
                     (QList<int>{expected.red(), expected.green(), expected.blue()}));
        }
    }

    // On AMD processors a frame whose new height is 0 is neither drawn nor sent.
    void amdZeroHeightSendsNothing() {
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(5);
        keyboard.sender.setAmdProcessor(true);
        effect->radius = 1.0;
        PageMirror page;
        page.attach(keyboard.sender);
        effect->render(kBands, 1, keyboard.sender, 5.0f); // target 0, radius 1 -> 0
        // The heights have shifted although nothing was sent: skipping the output does not hold
        // back the state.
        QCOMPARE(effect->heights, (QList<quint8>{0, 1, 1, 1, 1}));
        QCOMPARE(keyboard.log->size(), 0);
        QCOMPARE(page.size(), 0);

        keyboard.sender.setAmdProcessor(false);
        effect->render(kBands, 1, keyboard.sender, 5.0f);
        QCOMPARE(page.size(), 1);
        // The second render shifts another 0 in, so two columns are dark. With the AMD setting
        // off, the same zero height is drawn and sent.
        QCOMPARE(barsInFrame(page.all().last()), (QList<int>{0, 0, 1, 1, 1}));
    }

    void silenceBlanks() {
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(5);
        PageMirror page;
        page.attach(keyboard.sender);
        effect->render(nullptr, 0, keyboard.sender, 3.0f);
        QCOMPARE(effect->heights, QList<quint8>(5, 1)); // no shift on silence
        // On silence the mirror gets a message that starts with the text "clear" where a drawn
        // frame has its header, and the keyboard is still written to once.
        QCOMPARE(page.all().last().left(5), QByteArray("clear"));
        QCOMPARE(keyboard.log->size(), 1);
    }

    void unloadedSendsNothing() {
        TestKeyboard keyboard(Link::Cable);
        // Built directly, with no layout given, so render has to give up before the sender is
        // used, even with sound.
        QAudion_The_Gurgling_Stream effect;
        PageMirror page;
        page.attach(keyboard.sender);
        effect.render(kBands, 1, keyboard.sender, 3.0f);
        QCOMPARE(page.size(), 0);
        QCOMPARE(keyboard.log->size(), 0);
    }

    // A column shorter than its bar lights only the keys it has.
    void shortColumn() {
        TestKeyboard keyboard(Link::Wireless);
        auto effect = loadedEffect(9);
        // The bar height is still computed as 3, since level 3 lies under rowCount 9, but drawing
        // has to stop at the end of the key list. Real layouts need this too: column 3 of
        // 0300000000a4 has five keys for six rows.
        effect->columns[0] = {qint16(keyOffset(0, 0))};
        effect->radius = 2.0;
        PageMirror page;
        page.attach(keyboard.sender);
        effect->render(kBands, 1, keyboard.sender, 3.0f);
        QCOMPARE(effect->heights.first(), quint8(3));
        QCOMPARE(barsInFrame(page.all().last()).first(), 1);
    }

    // The catalogue makes 172 and 175 as the same class, with the layout of the keyboard's model.
    void factoryLoadsTheKeyboardsLayout_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("peakOnly");
        QTest::newRow("172") << 172 << false;
        QTest::newRow("175") << 175 << true;
        // 65711 must give the same effect as 175, the value left when 65536 is taken off.
        QTest::newRow("175 + 65536") << 175 + 65536 << true;
    }
    void factoryLoadsTheKeyboardsLayout() {
        QFETCH(int, code);
        QFETCH(bool, peakOnly);
        std::unique_ptr<QAudioEffctBass> effect =
            korvelin::createEffect(code, {QStringLiteral("0300000000a4")});
        QVERIFY(effect);
        // Both codes report type 172, so peakOnly is what tells them apart.
        QCOMPARE(effect->effectType(), 172);
        QCOMPARE(effect->peakOnly, peakOnly);
        auto* stream = qobject_cast<QAudion_The_Gurgling_Stream*>(effect.get());
        QVERIFY(stream);
        QVERIFY(stream->loaded);
        QCOMPARE(stream->columns.size(), 18);
        QCOMPARE(stream->heights, QList<quint8>(18, 1));
        QCOMPARE(stream->rowCount, quint8(6));
        QCOMPARE(stream->wheel.size(), 128);
        // Offsets run from the bottom up: 23 is LED 5 (8 + 3 * 5) and 8 is LED 0.
        QCOMPARE(stream->columns.at(0), (QAudioEffctBass::KeyList{23, 20, 17, 14, 11, 8}));
        // Holes are dropped, so the bar starts one row up.
        QCOMPARE(stream->columns.at(3), (QAudioEffctBass::KeyList{56, 71, 68, 65, 62}));
    }

    // An effect is still made when no model is given, but it stays unloaded and without columns;
    // rowCount is then 5, not the 6 of the loaded layout.
    void factoryWithoutKeyboardModel() {
        std::unique_ptr<QAudioEffctBass> effect = korvelin::createEffect(172);
        QVERIFY(effect);
        auto* stream = qobject_cast<QAudion_The_Gurgling_Stream*>(effect.get());
        QVERIFY(!stream->loaded);
        QVERIFY(stream->columns.isEmpty());
        QCOMPARE(stream->rowCount, quint8(5));
    }

    void factoryMakesNothing_data() {
        QTest::addColumn<int>("code");
        // 180 is the mode the page sends to choose no effect, so a null result is a normal answer
        // that callers must handle.
        QTest::newRow("180") << 180;
        QTest::newRow("0") << 0;
        QTest::newRow("unknown") << 176;
        QTest::newRow("negative") << -1;
    }
    void factoryMakesNothing() {
        QFETCH(int, code);
        QVERIFY(!korvelin::createEffect(code));
    }

    // A device change re-reads the layout: the wheel comes back, heights reset, radius stays.
    void reloadAfterDeviceChange() {
        std::unique_ptr<QAudioEffctBass> effect =
            korvelin::createEffect(172, {QStringLiteral("0300000003ce")});
        auto* stream = qobject_cast<QAudion_The_Gurgling_Stream*>(effect.get());
        QVERIFY(stream && stream->loaded);
        const int firstColumns = int(stream->columns.size());
        stream->radius = 2.0;
        // Radius and this height are set by hand to values a fresh load would not give, so the
        // checks can tell what the reload resets from what it keeps.
        stream->heights[0] = 4;
        stream->reloadLayout(QStringLiteral("0300000000a4"));
        // The new layout has to replace the old one; adding to the list would leave two.
        QCOMPARE(stream->layouts.size(), 1);
        QCOMPARE(stream->columns.size(), 18);
        QCOMPARE(stream->heights, QList<quint8>(18, 1));
        QCOMPARE(stream->wheel.size(), 128);
        QCOMPARE(stream->radius, 2.0);
        // The first model's column count is not known to differ from 18, so it is checked just for
        // having loaded something.
        QVERIFY(firstColumns > 0);
    }
};

QTEST_GUILESS_MAIN(TestGurglingStream)
#include "tst_gurglingstream.moc"
