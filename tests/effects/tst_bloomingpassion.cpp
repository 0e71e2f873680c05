// Blooming Passion: the groups of a pattern lit from the first outward; a new pattern every
// 31 frames.

#include "EffectTestKit.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudion_Blooming_Passion.h"

#include <QtTest>

using namespace effecttest;

using Pattern = QAudion_Blooming_Passion::Pattern;

namespace {

// Checks which keys the effect lights by reading the frames mirrored to a Recorder. The layouts
// written here make each group a single key and share no key between patterns, so shownGroups()
// can tell pattern and extent from a frame alone. Several tests load such a layout with
// loadedEffect() and set currentPattern by hand, which skips the 31 frames without a pattern, then
// call render() and take the frame it produced. The level argument, not this one band, decides the
// extents expected.
const float kBands[1] = {1.0f};
// Groups per pattern, as most shipped layouts have them.
const QList<int> kGroupCounts = {9, 14, 8, 14, 11};

// Group g of pattern p is the single key LED 20p + g.
int groupKey(int pattern, int group) {
    // Twenty LEDs per pattern leave room for the 14 groups of the largest, so patterns do not
    // overlap. Group 2 of pattern 1 is LED 22, at offset 8 + 3 * 22 = 74.
    return ledOffset(20 * pattern + group);
}

QString patternsSection(const QList<int>& groupCounts) {
    QStringList entries;
    for (int p = 0; p < groupCounts.size(); ++p) {
        QStringList groups;
        for (int g = 0; g < groupCounts.at(p); ++g)
            groups.append(QString::number(groupKey(p, g)));
        entries.append(groups.join(QLatin1Char('|')));
    }
    return section(QStringLiteral("Blooming_passion"), entries);
}

std::unique_ptr<QAudion_Blooming_Passion>
loadedEffect(const QList<int>& groupCounts = kGroupCounts) {
    auto effect = std::make_unique<QAudion_Blooming_Passion>();
    // The fixture deletes its file when this function returns, so the effect must read all it
    // needs within loadLayoutFrom().
    LayoutFixture fixture(patternsSection(groupCounts));
    effect->loadLayoutFrom(*fixture.open());
    return effect;
}

// Which pattern a frame shows (-1: none) and how many of its groups are lit.
std::pair<int, int> shownGroups(const QByteArray& frame) {
    for (int p = 0; p < kGroupCounts.size(); ++p) {
        int lit = 0;
        // Keeps the highest lit group instead of counting: groups 0 and 2 alone would give 3. The
        // grey outermost group counts as lit.
        for (int g = 0; g < kGroupCounts.at(p); ++g) {
            if (keyColour(frame, groupKey(p, g)) != Rgb{0, 0, 0})
                lit = g + 1;
        }
        if (lit > 0)
            return {p, lit};
    }
    return {-1, 0};
}

} // namespace

class TestBloomingPassion : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }

    void parsesPatterns_data();
    void parsesPatterns();
    void groupLimitIsTheSmallestPattern();
    void extentStepsTowardTheLevel_data();
    void extentStepsTowardTheLevel();
    void patternSwitchesEvery31Frames();
    void groupColours_data();
    void groupColours();
    void fewerGroupsThanTheExtent();
    void silenceBlanksAndPauses();
    void unloadedOrEmptyLayouts();
    void loadsTheModelsPatterns();
};

// Offsets outside the 520-byte frame, such as -1 and 600, are dropped without leaving a hole.
// Empty text gives a pattern with one empty group, not a pattern without groups.
void TestBloomingPassion::parsesPatterns_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Pattern>("pattern");
    QTest::newRow("groups and keys")
        << QStringLiteral("8,11|14|17,20,23") << Pattern{{8, 11}, {14}, {17, 20, 23}};
    // The trailing comma of a shipped group gives an extra key at offset 0.
    QTest::newRow("trailing comma")
        << QStringLiteral("20,35,50,47,8,|11,14") << Pattern{{20, 35, 50, 47, 8, 0}, {11, 14}};
    QTest::newRow("spaces and gaps") << QStringLiteral(" 8, -1 ,11 | 14") << Pattern{{8, 11}, {14}};
    QTest::newRow("past the frame") << QStringLiteral("8,600|14") << Pattern{{8}, {14}};
    QTest::newRow("empty text") << QString() << Pattern{{}};
}

void TestBloomingPassion::parsesPatterns() {
    QFETCH(QString, text);
    QFETCH(Pattern, pattern);
    QCOMPARE(QAudion_Blooming_Passion::parsePattern(text), pattern);
}

// The limit is the minimum of 9, 14, 8, 14 and 11, and it outlives unloadLayout(). A smaller
// pattern still lowers it, as the layout of 6 does at the end.
void TestBloomingPassion::groupLimitIsTheSmallestPattern() {
    auto effect = loadedEffect();
    QVERIFY(effect->loaded);
    QCOMPARE(effect->patterns.size(), 5);
    QCOMPARE(effect->layouts.size(), 5);
    QCOMPARE(effect->groupLimit, 8u);
    QCOMPARE(effect->patterns.at(1).size(), 14);
    // Never raised again: a layout of larger patterns keeps 8.
    effect->unloadLayout();
    QVERIFY(effect->patterns.isEmpty());
    LayoutFixture larger(patternsSection({12, 12}));
    effect->loadLayoutFrom(*larger.open());
    QCOMPARE(effect->groupLimit, 8u);
    QCOMPARE(effect->patterns.size(), 2);
    LayoutFixture smaller(patternsSection({6}));
    effect->unloadLayout();
    effect->loadLayoutFrom(*smaller.open());
    QCOMPARE(effect->groupLimit, 6u);
}

// The target is the remainder of the level divided by the modulus. Each frame moves the extent by
// one, up while it is not above the target and down otherwise, so it keeps swinging: with the
// target 5.5, 5 rises to 6 and 6 falls back to 5.
void TestBloomingPassion::extentStepsTowardTheLevel_data() {
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<float>("level");
    QTest::addColumn<QList<int>>("extents");
    // Modulus 8 (groupLimit) on a cable keyboard: 10.0 has the target 2.
    QTest::newRow("cable 10.0") << false << 10.0f << QList<int>{1, 2, 3, 2, 3, 2};
    QTest::newRow("cable 5.5") << false << 5.5f << QList<int>{1, 2, 3, 4, 5, 6, 5, 6};
    // Modulus 5 on a wireless keyboard whatever the layout: 12.0 has the target 2.
    QTest::newRow("wireless 12.0") << true << 12.0f << QList<int>{1, 2, 3, 2, 3};
}

void TestBloomingPassion::extentStepsTowardTheLevel() {
    QFETCH(bool, wireless);
    QFETCH(float, level);
    QFETCH(QList<int>, extents);
    auto effect = loadedEffect();
    // Set by hand because no pattern shows before the 32nd frame. Its 14 groups leave room for the
    // largest extent, 6.
    effect->currentPattern = effect->patterns.at(1); // 14 groups
    Recorder recorder;
    auto device = offlineRecord(wireless);
    QList<int> shown;
    for (int n = 0; n < extents.size(); ++n) {
        effect->render(kBands, 1, recorder.on(device), level);
        QCOMPARE(recorder.frames.size(), 1);
        shown.append(shownGroups(recorder.takeFrame()).second);
        QCOMPARE(effect->radius, double(shown.last()));
    }
    QCOMPARE(shown, extents);
}

void TestBloomingPassion::patternSwitchesEvery31Frames() {
    auto effect = loadedEffect();
    Recorder recorder;
    auto cable = offlineRecord(false);
    QList<int> patternPerFrame;
    for (int n = 1; n <= 32 + 31 * 5; ++n) {
        effect->render(kBands, 1, recorder.on(cable), 10.0f);
        patternPerFrame.append(shownGroups(recorder.takeFrame()).first);
    }
    // No pattern until the 32nd frame, which shows the second entry; then every 31 frames
    // the next, wrapping from the last to the first.
    QCOMPARE(patternPerFrame.mid(0, 31), QList<int>(31, -1));
    const QList<int> order = {1, 2, 3, 4, 0, 1};
    for (int s = 0; s < order.size(); ++s) {
        const int first = 31 + 31 * s;
        // The last run starts at index 186 of 187 frames, so only one frame is left to compare.
        const int count = std::min<int>(31, int(patternPerFrame.size()) - first);
        QCOMPARE(patternPerFrame.mid(first, count), QList<int>(count, order.at(s)));
    }
    // The list itself turns at each switch, so its first entry is the pattern on show: here the
    // one that stood second at loading.
    QCOMPARE(effect->currentPattern, effect->patterns.first());
}

// On cable the wheel turns by 10 and each group takes the next entry, hence 10 and 11. On wireless
// it turns by 60 and both groups share the front entry.
void TestBloomingPassion::groupColours_data() {
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<bool>("multicolour");
    QTest::addColumn<QList<int>>("entries"); // wheel entry of groups 0 and 1; -1: fixed colour
    QTest::addColumn<int>("turn");
    QTest::newRow("fixed colour") << false << false << QList<int>{-1, -1} << 0;
    // The wheel turns before the groups are drawn.
    QTest::newRow("cable multicolour") << false << true << QList<int>{10, 11} << 10;
    QTest::newRow("wireless multicolour") << true << true << QList<int>{60, 60} << 60;
}

void TestBloomingPassion::groupColours() {
    QFETCH(bool, wireless);
    QFETCH(bool, multicolour);
    QFETCH(QList<int>, entries);
    QFETCH(int, turn);
    auto effect = loadedEffect();
    effect->setColour(QColor(255, 0, 0));
    effect->setColorTyp(multicolour ? 1 : 0);
    effect->currentPattern = effect->patterns.at(0);
    effect->radius = 2.0;
    // Copied before render() turns the wheel, because the expected entries are positions in the
    // wheel as it was.
    const QList<QColor> original = effect->wheel;
    Recorder recorder;
    auto device = offlineRecord(wireless);
    // 4.0 leaves the remainder 4 with either modulus, 8 or 5, so the extent rises from 2 to 3 on
    // both links.
    effect->render(kBands, 1, recorder.on(device), 4.0f); // 3 groups
    const QByteArray frame = recorder.takeFrame();
    for (int g = 0; g < 2; ++g) {
        const Rgb expected = entries.at(g) < 0 ? Rgb{255, 0, 0} : rgb(original.at(entries.at(g)));
        QCOMPARE(keyColour(frame, groupKey(0, g)), expected);
    }
    // The outermost group is grey even in multicolour, and the groups beyond it stay dark.
    QCOMPARE(keyColour(frame, groupKey(0, 2)), (Rgb{90, 90, 90}));
    QCOMPARE(keyColour(frame, groupKey(0, 3)), (Rgb{0, 0, 0}));
    QCOMPARE(effect->wheelColour(0), original.at(turn));
}

void TestBloomingPassion::fewerGroupsThanTheExtent() {
    auto effect = loadedEffect({3, 9});
    effect->setColorTyp(0);
    effect->currentPattern = effect->patterns.at(0);
    effect->radius = 4.0;
    Recorder recorder;
    auto cable = offlineRecord(false);
    // groupLimit 3: 3.5 has the target 0.5, so the extent falls from 4 to 3.
    effect->render(kBands, 1, recorder.on(cable), 3.5f);
    const QByteArray frame = recorder.takeFrame();
    QCOMPARE(effect->radius, 3.0);
    QCOMPARE(keyColour(frame, groupKey(0, 2)), (Rgb{90, 90, 90}));
    // The remainder 0.5 is below 6, so the extent falls to 5. The grey would go to group 4, which
    // this pattern lacks, so its three groups all keep the effect's default red.
    effect->radius = 6.0;
    effect->render(kBands, 1, recorder.on(cable), 0.5f); // extent 5: all three groups, none grey
    const QByteArray wide = recorder.takeFrame();
    for (int g = 0; g < 3; ++g)
        QCOMPARE(keyColour(wide, groupKey(0, g)), (Rgb{255, 0, 0}));
}

void TestBloomingPassion::silenceBlanksAndPauses() {
    auto effect = loadedEffect();
    Recorder recorder;
    auto cable = offlineRecord(false);
    // Without bands the level does not matter: the frame is blank, one 10 ms pause follows, and
    // the switch counter stands still, so silence does not bring the next pattern closer.
    effect->render(nullptr, 0, recorder.on(cable), 3.0f);
    QCOMPARE(recorder.frames.size(), 1);
    QCOMPARE(recorder.takeFrame(), QByteArray(520, '\0'));
    QCOMPARE(recorder.pauses, QList<int>{10});
    QCOMPARE(effect->switchCounter, quint8(0));
}

void TestBloomingPassion::unloadedOrEmptyLayouts() {
    auto cable = offlineRecord(false);
    {
        auto effect = korvelin::createEffect(173);
        QVERIFY(effect);
        QCOMPARE(effect->effectType(), 173);
        QVERIFY(!effect->loaded);
        Recorder recorder;
        // Without a layout nothing goes out, not even the blank frame that a loaded but empty
        // effect sends below.
        effect->render(kBands, 1, recorder.on(cable), 3.0f);
        QVERIFY(recorder.frames.isEmpty());
    }
    // Loaded without patterns: every frame is a blank.
    QAudion_Blooming_Passion effect;
    LayoutFixture fixture(QStringLiteral("[DeviceConfig]\nAudionCount=7\n"));
    effect.loadLayoutFrom(*fixture.open());
    QVERIFY(effect.loaded);
    Recorder recorder;
    effect.render(kBands, 1, recorder.on(cable), 3.0f);
    effect.render(kBands, 1, recorder.on(cable), 3.0f);
    QCOMPARE(recorder.frames, QList<QByteArray>(2, QByteArray(520, '\0')));
    QCOMPARE(effect.switchCounter, quint8(0));
}

void TestBloomingPassion::loadsTheModelsPatterns() {
    auto effect = korvelin::createEffect(173, {QStringLiteral("0a0000000038")});
    auto* passion = qobject_cast<QAudion_Blooming_Passion*>(effect.get());
    QVERIFY(passion);
    QVERIFY(passion->loaded);
    QCOMPARE(passion->patterns.size(), 5);
    QList<int> groups;
    for (const Pattern& pattern : passion->patterns)
        groups.append(int(pattern.size()));
    // This model's second pattern has 15 groups and the next model's has 14, which is how the
    // reload below can be seen to have replaced the list.
    QCOMPARE(groups, (QList<int>{9, 15, 8, 14, 11}));
    QCOMPARE(passion->groupLimit, 8u);
    QCOMPARE(passion->patterns.at(1).first(), (QList<qint16>{20, 35, 50, 47, 8, 0}));
    QCOMPARE(passion->wheel.size(), 128);

    // A device change keeps the current pattern until the next switch.
    passion->switchCounter = 20;
    // currentPattern is a copy, not a position in the list, so it outlasts the reload that
    // replaces the patterns. The counter does start again from 0.
    passion->currentPattern = passion->patterns.at(2);
    passion->reloadLayout(QStringLiteral("0300000000a4"));
    QCOMPARE(passion->switchCounter, quint8(0));
    QCOMPARE(passion->patterns.size(), 5);
    QCOMPARE(passion->patterns.at(1).size(), 14);
    QCOMPARE(passion->currentPattern.size(), 8);
    QCOMPARE(passion->wheel.size(), 128);
}

// A core application is enough, since frames are compared as bytes and QColor needs no window
// system.
QTEST_GUILESS_MAIN(TestBloomingPassion)
#include "tst_bloomingpassion.moc"
