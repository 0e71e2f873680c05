// The spectrum image analyser: the sample ring, the packed transform, peaks, smoothing, the
// colour tables, the image with its level row, and readers on another thread.

#include "audio/SpectrumImageAnalyser.h"

#include <QList>
#include <QPoint>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using korvelin::SpectrumImageAnalyser;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRing = SpectrumImageAnalyser::kRingSize;
constexpr int kColumns = SpectrumImageAnalyser::kImageColumns;
constexpr int kRows = SpectrumImageAnalyser::kImageRows;

// Bit patterns, for values that must match exactly.
quint32 bits(float value) {
    quint32 b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

// The analyser is large; keep it off the stack.
std::unique_ptr<SpectrumImageAnalyser> makeAnalyser() {
    return std::make_unique<SpectrumImageAnalyser>();
}

// A mono block of `groups` groups of four equal samples, group g holding value(g).
template <typename Value> std::vector<float> groupBlock(int groups, Value value) {
    std::vector<float> block;
    for (int g = 0; g < groups; ++g)
        block.insert(block.end(), 4, value(g));
    return block;
}

// Dyadic values keep every sum, mean and product below exact.
float dyadic(int g) {
    return float((g * 37) % 64 - 32) / 128.0f;
}

// The same with a square wave over the whole ring, so that bin 1 carries something.
float dyadicWithBin1(int g) {
    return dyadic(g) + ((g + 64) % 256 < 128 ? 0.25f : -0.25f);
}

} // namespace

class TestSpectrumImageAnalyser : public QObject {
    Q_OBJECT
private slots:
    void windowsAndTilt();
    void packetsFillTheRing_data();
    void packetsFillTheRing();
    void longPacketsKeepTheLastGroups();
    void packedTransform_data();
    void packedTransform();
    void passTransformsTheWindowedRing_data();
    void passTransformsTheWindowedRing();
    void peaks_data();
    void peaks();
    void smoothing_data();
    void smoothing();
    void colourModes_data();
    void colourModes();
    void unknownModeKeepsTheTable_data();
    void unknownModeKeepsTheTable();
    void hueTurnsAndWraps_data();
    void hueTurnsAndWraps();
    void barsAndLevelRow_data();
    void barsAndLevelRow();
    void passDrawsHoldsAndLetsFall();
    void readersSeeWholeImages();
};

void TestSpectrumImageAnalyser::windowsAndTilt() {
    auto analyser = makeAnalyser();
    for (int i = 0; i < 256; ++i) {
        const double a = 2.0 * kPi * i / 256.0;
        QCOMPARE(bits(analyser->hannWindow()[i]), bits(float((1.0 - std::cos(a)) * 0.5)));
        QCOMPARE(bits(analyser->hammingWindow()[i]), bits(float(0.54 - 0.46 * std::cos(a))));
        QCOMPARE(bits(analyser->blackmanWindow()[i]),
                 bits(float(0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a))));
        QCOMPARE(bits(analyser->tiltTable()[i]), bits(float(i) * 0.00390625f * 0.5f + 0.04f));
    }
    QCOMPARE(analyser->tiltTable()[0], 0.04f);
    QVERIFY(std::fabs(analyser->tiltTable()[255] - 0.538f) < 1e-3f);
}

void TestSpectrumImageAnalyser::packetsFillTheRing_data() {
    QTest::addColumn<QList<float>>("samples");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("gain");
    QTest::addColumn<QList<float>>("tail"); // the ring's last entries; all before are 0

    // A group's value is its mean x 2 x gain, entered twice.
    QTest::newRow("one group") << QList<float>{0.25f, 0.25f, 0.25f, 0.25f} << 4 << 1
                               << QList<float>{0.5f, 0.5f};
    QTest::newRow("default gain") << QList<float>{0.25f, 0.25f, 0.25f, 0.25f} << 4 << 540
                                  << QList<float>{270.0f, 270.0f};
    QTest::newRow("mean of the four")
        << QList<float>{0.5f, 0.25f, -0.25f, 0.5f} << 4 << 1 << QList<float>{0.5f, 0.5f};
    // 4 stereo frames are 8 floats, of which only the first group is read.
    QTest::newRow("stereo block, first half")
        << QList<float>{0.125f, 0.125f, 0.125f, 0.125f, 0.5f, 0.5f, 0.5f, 0.5f} << 4 << 1
        << QList<float>{0.25f, 0.25f};
    QTest::newRow("frame count rounds up to groups")
        << QList<float>{0.125f, 0.125f, 0.125f, 0.125f, 0.5f, 0.5f, 0.5f, 0.5f} << 5 << 1
        << QList<float>{0.25f, 0.25f, 1.0f, 1.0f};
    // Six mono frames would round up to two groups, the second reaching past the block.
    QTest::newRow("mono block stops at its last complete group")
        << QList<float>{0.125f, 0.125f, 0.125f, 0.125f, 0.5f, 0.5f} << 6 << 1
        << QList<float>{0.25f, 0.25f};
    QTest::newRow("three samples make no group")
        << QList<float>{0.5f, 0.5f, 0.5f} << 3 << 1 << QList<float>{};
    QTest::newRow("no frames") << QList<float>{0.5f, 0.5f, 0.5f, 0.5f} << 0 << 1 << QList<float>{};
}

void TestSpectrumImageAnalyser::packetsFillTheRing() {
    QFETCH(QList<float>, samples);
    QFETCH(int, frames);
    QFETCH(int, gain);
    QFETCH(QList<float>, tail);

    auto analyser = makeAnalyser();
    analyser->analysisGain.store(gain);
    // Whatever lies behind the block must never reach the ring.
    QList<float> memory = samples;
    memory.append(QList<float>(8, 1000.0f));
    analyser->addPacket(memory.constData(), std::size_t(samples.size()), std::size_t(frames));

    const int start = kRing - int(tail.size());
    for (int i = 0; i < kRing; ++i) {
        const float expected = i < start ? 0.0f : tail.at(i - start);
        QCOMPARE(bits(analyser->sampleRing[i]), bits(expected));
    }
}

void TestSpectrumImageAnalyser::longPacketsKeepTheLastGroups() {
    auto analyser = makeAnalyser();
    analyser->analysisGain.store(1);
    // The ring as a queue: every group drops the two oldest entries.
    QList<float> expected(kRing, 0.0f);
    auto feed = [&](int groups, int first) {
        const auto block = groupBlock(groups, [first](int g) { return dyadic(first + g); });
        analyser->addPacket(block.data(), block.size(), std::size_t(4 * groups));
        for (int g = 0; g < groups; ++g) {
            expected.remove(0, 2);
            expected.append(2.0f * dyadic(first + g));
            expected.append(2.0f * dyadic(first + g));
        }
    };
    feed(1200, 0);
    feed(3, 1200);
    feed(100, 1203);
    for (int i = 0; i < kRing; ++i)
        QCOMPARE(bits(analyser->sampleRing[i]), bits(expected.at(i)));
}

void TestSpectrumImageAnalyser::packedTransform_data() {
    QTest::addColumn<int>("bin");
    QTest::addColumn<bool>("sine");
    QTest::addColumn<int>("index");
    QTest::addColumn<float>("value");
    // Amplitude 0.75: a cosine at bin k gives 0.75 x 512 / 2 at k, divided by 512.
    QTest::newRow("cosine at bin 8") << 8 << false << 16 << 0.375f;
    QTest::newRow("sine at bin 8") << 8 << true << 17 << -0.375f;
    QTest::newRow("cosine at bin 1") << 1 << false << 2 << 0.375f;
    QTest::newRow("cosine at bin 255") << 255 << false << 510 << 0.375f;
    QTest::newRow("constant, bin 0") << 0 << false << 0 << 0.75f;
    QTest::newRow("alternating, bin 256") << 256 << false << 1 << 0.75f;
}

void TestSpectrumImageAnalyser::packedTransform() {
    QFETCH(int, bin);
    QFETCH(bool, sine);
    QFETCH(int, index);
    QFETCH(float, value);

    auto analyser = makeAnalyser();
    std::vector<float> in(kRing);
    for (int n = 0; n < kRing; ++n) {
        const double angle = 2.0 * kPi * bin * n / kRing;
        in[n] = float(0.75 * (sine ? std::sin(angle) : std::cos(angle)));
    }
    std::vector<float> out(kRing, -99.0f);
    analyser->packedTransform(in.data(), out.data());
    for (int i = 0; i < kRing; ++i) {
        const float expected = i == index ? value : 0.0f;
        QVERIFY2(std::fabs(out[i] - expected) < 1e-5f,
                 qPrintable(QStringLiteral("X[%1] = %2").arg(i).arg(out[i])));
    }
}

void TestSpectrumImageAnalyser::passTransformsTheWindowedRing_data() {
    QTest::addColumn<int>("windowKind");
    QTest::newRow("no window") << 0;
    QTest::newRow("Hann") << 1;
    QTest::newRow("Hamming") << 2;
    QTest::newRow("Blackman") << 3;
    QTest::newRow("unknown kind, no window") << 7;
}

void TestSpectrumImageAnalyser::passTransformsTheWindowedRing() {
    QFETCH(int, windowKind);
    auto analyser = makeAnalyser();
    analyser->analysisGain.store(1);
    analyser->windowKind.store(windowKind);
    const auto block = groupBlock(256, dyadicWithBin1);
    analyser->addPacket(block.data(), block.size(), block.size());
    analyser->runPass();

    // The ring's first half windowed, a plain DFT divided by 512, packed; X[0] takes bin 1's
    // real part, then the first half is tilted.
    std::vector<double> ring(kRing);
    for (int i = 0; i < kRing; ++i) {
        double w = 1.0;
        const double a = 2.0 * kPi * i / 256.0;
        if (i < 256 && windowKind == 1)
            w = (1.0 - std::cos(a)) * 0.5;
        else if (i < 256 && windowKind == 2)
            w = 0.54 - 0.46 * std::cos(a);
        else if (i < 256 && windowKind == 3)
            w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        ring[i] = 2.0 * dyadicWithBin1(i / 2) * w;
    }
    std::vector<double> x(kRing);
    for (int k = 0; k <= 256; ++k) {
        double re = 0.0, im = 0.0;
        for (int n = 0; n < kRing; ++n) {
            re += ring[n] * std::cos(2.0 * kPi * k * n / kRing);
            im -= ring[n] * std::sin(2.0 * kPi * k * n / kRing);
        }
        if (k == 0) {
            x[0] = re / 512.0;
        } else if (k == 256) {
            x[1] = re / 512.0;
        } else {
            x[2 * k] = re / 512.0;
            x[2 * k + 1] = im / 512.0;
        }
    }
    x[0] = x[2];
    for (int i = 0; i < 256; ++i)
        x[i] *= i * 0.00390625 * 0.5 + 0.04;

    const auto& actual = analyser->transformed();
    for (int i = 0; i < kRing; ++i) {
        QVERIFY2(std::fabs(actual[i] - x[i]) < 2e-5,
                 qPrintable(QStringLiteral("X[%1] = %2, not %3").arg(i).arg(actual[i]).arg(x[i])));
    }
    QVERIFY(std::fabs(x[0]) > 1e-3); // the copied bin carries something
}

void TestSpectrumImageAnalyser::peaks_data() {
    QTest::addColumn<int>("bin");
    QTest::addColumn<float>("re");
    QTest::addColumn<float>("im");
    QTest::addColumn<float>("previous");
    QTest::addColumn<float>("expected");

    // m = 0.5: log10(0.55) / 2 + 0.45.
    const float half = float(std::log10(0.55)) * 0.5f + 0.45f;
    // m = 1.25: log10(1.375) / 2 + 1.125, above 1.
    QTest::newRow("loud bin tops out at 1") << 3 << 0.75f << 1.0f << 0.5f << 1.0f;
    QTest::newRow("a rise replaces the peak") << 3 << 0.5f << 0.0f << 0.25f << half;
    QTest::newRow("a lower value keeps the peak") << 3 << 0.0f << 0.5f << 0.375f << 0.375f;
    // m = 0.25 gives about -0.055.
    QTest::newRow("a negative value never lights") << 3 << 0.25f << 0.0f << 0.0f << 0.0f;
    QTest::newRow("a negative peak is cleared") << 3 << 0.25f << 0.0f << -0.5f << 0.0f;
    QTest::newRow("a silent bin clears a negative peak") << 3 << 0.0f << 0.0f << -0.5f << 0.0f;
    QTest::newRow("a silent bin keeps its peak") << 3 << 0.0f << 0.0f << 0.625f << 0.625f;
    // Bin 0 pairs X[0] with X[1], which holds bin 256.
    QTest::newRow("bin 0 takes X[1]") << 0 << 0.0f << 0.5f << 0.0f << half;
    QTest::newRow("last bin") << 63 << 0.5f << 0.0f << 0.0f << half;
}

void TestSpectrumImageAnalyser::peaks() {
    QFETCH(int, bin);
    QFETCH(float, re);
    QFETCH(float, im);
    QFETCH(float, previous);
    QFETCH(float, expected);

    std::vector<float> x(kRing, 0.0f);
    x[2 * bin] = re;
    x[2 * bin + 1] = im;
    std::vector<float> peaks(256, 0.125f);
    peaks[4 * bin] = previous;
    peaks[4 * bin + 1] = peaks[4 * bin + 2] = peaks[4 * bin + 3] = 0.875f;
    SpectrumImageAnalyser::applyPeaks(x.data(), peaks.data());

    for (int i = 0; i < 256; ++i)
        QCOMPARE(peaks[i], i / 4 == bin ? expected : 0.125f);
}

void TestSpectrumImageAnalyser::smoothing_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<float>>("input");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QList<float>>("values");

    QList<float> ends(256, 0.0f);
    ends[0] = 6.0f;
    ends[255] = 12.0f;
    QList<float> ramp;
    for (int i = 0; i < 256; ++i)
        ramp.append(float(i));

    // Width 2. Edges: P[0] = (6+0+0)/3 = 2, P[255] = 12/3 = 4; then P[1] = (2+0+0+0)/4 = 0.5
    // and P[254] = 4/4 = 1. Middle, in place, i = 2 .. 252: P[2] = (0 + 0.5 + 0 + 2 + 0)/5 =
    // 0.5, P[3] = (0.5 + 0.5)/5 = 0.2, P[4] = (0.2 + 0.5)/5 = 0.14; on the right the smoothed
    // edge is already there: P[252] = 1/5; P[253] is past the middle and stays 0.
    QTest::newRow("moving average")
        << 1 << 2 << ends << QList<int>{0, 1, 2, 3, 4, 200, 252, 253, 254, 255}
        << QList<float>{2.0f, 0.5f, 0.5f, 0.2f, 0.14f, 0.0f, 0.2f, 0.0f, 1.0f, 4.0f};
    // Width 2 with 5 at P[253]: the edges take it in (P[255] = 5/3, P[254] = (5 + 5/3)/4 =
    // 5/3) and so do the last middle entries (P[251] = 5/5 = 1, P[252] = (1 + 5 + 5/3)/5 =
    // 23/15), but P[253] itself is never averaged.
    QList<float> spike(256, 0.0f);
    spike[253] = 5.0f;
    QTest::newRow("moving average keeps P[255 - w - 1]")
        << 1 << 2 << spike << QList<int>{250, 251, 252, 253, 254, 255}
        << QList<float>{0.0f, 1.0f, 23.0f / 15.0f, 5.0f, 5.0f / 3.0f, 5.0f / 3.0f};
    // Width 3 on 0..255: the first three (mean 1) and the last three (mean 254), then blocks
    // from 0 while the start is below 253: the block at 252 averages 252, 254, 254.
    QTest::newRow("block average")
        << 0 << 3 << ramp << QList<int>{0, 1, 2, 3, 5, 249, 251, 252, 253, 254, 255}
        << QList<float>{1.0f,   1.0f,          1.0f,          4.0f,          4.0f,  250.0f,
                        250.0f, 760.0f / 3.0f, 760.0f / 3.0f, 760.0f / 3.0f, 254.0f};
    QTest::newRow("other kind") << 2 << 8 << ramp << QList<int>{0, 1, 100, 255}
                                << QList<float>{0.0f, 1.0f, 100.0f, 255.0f};
    QTest::newRow("width 0") << 1 << 0 << ramp << QList<int>{0, 1, 100, 255}
                             << QList<float>{0.0f, 1.0f, 100.0f, 255.0f};
}

void TestSpectrumImageAnalyser::smoothing() {
    QFETCH(int, kind);
    QFETCH(int, width);
    QFETCH(QList<float>, input);
    QFETCH(QList<int>, indices);
    QFETCH(QList<float>, values);

    std::vector<float> p(input.begin(), input.end());
    SpectrumImageAnalyser::smoothPeaks(p.data(), kind, width);
    for (int n = 0; n < indices.size(); ++n) {
        const int i = indices.at(n);
        if (values.at(n) == 0.0f)
            QVERIFY2(std::fabs(p[i]) < 1e-30f, qPrintable(QString::number(i)));
        else
            QVERIFY2(qFuzzyCompare(p[i], values.at(n)),
                     qPrintable(QStringLiteral("P[%1] = %2").arg(i).arg(p[i])));
    }
}

void TestSpectrumImageAnalyser::colourModes_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QList<QPoint>>("pixels"); // (column, row)
    QTest::addColumn<QList<quint32>>("values");

    // Every table at hue 40 and brightness 100 (s = 255: a scaled byte is byte x 255 / 256,
    // so 0xFF becomes 0xFE and 0x40 becomes 0x3F).
    const QList<QPoint> plain = {{0, 0}, {255, 63}};
    // Gradients: row 1 the last colour, row 63 the first, row 32 index trunc(n - n x 32 / 63);
    // row 0 the last colour at both ends and the first in the middle.
    const QList<QPoint> gradient = {{50, 1},  {50, 63}, {7, 32},  {0, 0},
                                    {127, 0}, {128, 0}, {200, 0}, {255, 0}};
    const QList<QPoint> wheel = {{200, 32}, {128, 0}, {0, 63}, {100, 10}, {128, 40}};
    const QList<QPoint> columns = {{0, 0}, {100, 20}, {255, 63}};

    QTest::newRow("0 black") << 0 << plain << QList<quint32>{0, 0};
    QTest::newRow("1 green yellow red")
        << 1 << gradient << QList<quint32>{0x0000FE, 0x00FE00, 0x00FEFE, 0x0000FE,
                                           0x00FE00, 0x00FE00, 0x00FEFE, 0x0000FE};
    QTest::newRow("2 red to magenta")
        << 2 << gradient << QList<quint32>{0xFE00FE, 0x0000FE, 0x00FE00, 0xFE00FE,
                                           0x0000FE, 0x0000FE, 0xFEFE00, 0xFE00FE};
    QTest::newRow("3 magenta to red")
        << 3 << gradient << QList<quint32>{0x0000FE, 0xFE00FE, 0xFEFE00, 0x0000FE,
                                           0xFE00FE, 0xFE00FE, 0x00FE00, 0x0000FE};
    // Wheel about (128, 32): at (200, 32) the angle is 180, plus 40: hue 220, (0, 85, 255).
    // Straight above the centre the angle constant gives 89.99992, so hue 129: (0, 255, 39).
    QTest::newRow("4 wheel about row 32")
        << 4 << wheel << QList<quint32>{0xFF5500, 0x27FF00, 0x006FFF, 0x00FFB2, 0xD400FF};
    // Hue 40: sector 0, f = 40, t = 255 x (15360 - 20 x 255) / 15360 = 170.
    QTest::newRow("5 one hue") << 5 << plain << QList<quint32>{0x00AAFF, 0x00AAFF};
    QTest::newRow("6 white") << 6 << plain << QList<quint32>{0xFEFEFE, 0xFEFEFE};
    QTest::newRow("7 red") << 7 << plain << QList<quint32>{0x0000FE, 0x0000FE};
    QTest::newRow("8 orange") << 8 << plain << QList<quint32>{0x003FFE, 0x003FFE};
    QTest::newRow("9 yellow") << 9 << plain << QList<quint32>{0x00FEFE, 0x00FEFE};
    QTest::newRow("10 green") << 10 << plain << QList<quint32>{0x00FE00, 0x00FE00};
    QTest::newRow("11 blue") << 11 << plain << QList<quint32>{0xFE0000, 0xFE0000};
    QTest::newRow("12 cyan") << 12 << plain << QList<quint32>{0xFEFE00, 0xFEFE00};
    QTest::newRow("13 violet") << 13 << plain << QList<quint32>{0xFE003F, 0xFE003F};
    QTest::newRow("14 green white red")
        << 14 << gradient << QList<quint32>{0x0000FE, 0x00FE00, 0xFEFEFE, 0x0000FE,
                                            0x00FE00, 0x00FE00, 0xFEFEFE, 0x0000FE};
    QTest::newRow("15 blue cyan white")
        << 15 << gradient << QList<quint32>{0xFEFEFE, 0xFE0000, 0xFEFE00, 0xFEFEFE,
                                            0xFE0000, 0xFE0000, 0xFEFE00, 0xFEFEFE};
    QTest::newRow("16 red white blue")
        << 16 << gradient << QList<quint32>{0xFE0000, 0x0000FE, 0xFEFEFE, 0xFE0000,
                                            0x0000FE, 0x0000FE, 0xFEFEFE, 0xFE0000};
    // Column 0 at hue 40: angle -40, t = -0.6978; red trunc((sin t + 1) x 127) = 45,
    // x 255 / 256 = 44 (0x2C).
    QTest::newRow("17 sine rainbow")
        << 17 << columns << QList<quint32>{0xFB522C, 0x2A54FA, 0xFA522C};
    // Column 0: hue 256 + 40 = 296, sector 4, f = 56: (238, 0, 255).
    QTest::newRow("18 hue per column")
        << 18 << columns << QList<quint32>{0xFF00EE, 0xFFBB00, 0x00AEFF};
    QTest::newRow("19 wheel about row 64")
        << 19 << wheel << QList<quint32>{0xFFBB00, 0x27FF00, 0x00AAFF, 0x00FF4D, 0x27FF00};
    QTest::newRow("20 sine colour of column 1")
        << 20 << plain << QList<quint32>{0xFB4E2F, 0xFB4E2F};
}

void TestSpectrumImageAnalyser::colourModes() {
    QFETCH(int, mode);
    QFETCH(QList<QPoint>, pixels);
    QFETCH(QList<quint32>, values);

    auto analyser = makeAnalyser();
    analyser->hueOffset.store(40.0f);
    analyser->colourMode.store(mode);
    analyser->runPass();
    for (int i = 0; i < pixels.size(); ++i) {
        const QPoint at = pixels.at(i);
        const quint32 actual = analyser->barColours()[at.y() * kColumns + at.x()];
        QVERIFY2(actual == values.at(i),
                 qPrintable(QStringLiteral("row %1 column %2: %3, not %4")
                                .arg(at.y())
                                .arg(at.x())
                                .arg(actual, 6, 16, QLatin1Char('0'))
                                .arg(values.at(i), 6, 16, QLatin1Char('0'))));
    }
}

void TestSpectrumImageAnalyser::unknownModeKeepsTheTable_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("21") << 21;
    QTest::newRow("-1") << -1;
    QTest::newRow("1000") << 1000;
}

void TestSpectrumImageAnalyser::unknownModeKeepsTheTable() {
    QFETCH(int, mode);
    auto analyser = makeAnalyser();
    analyser->colourMode.store(7);
    analyser->runPass();
    analyser->colourMode.store(mode);
    analyser->runPass();
    analyser->runPass();
    for (quint32 colour : analyser->barColours())
        QCOMPARE(colour, quint32(0x0000FE));
}

void TestSpectrumImageAnalyser::hueTurnsAndWraps_data() {
    QTest::addColumn<float>("start");
    QTest::addColumn<quint32>("colour"); // mode 5 shows the hue the pass used
    QTest::addColumn<float>("after");
    // Hue 0: sector 0, t = 255 x 60 / 15360 = 0: pure red.
    QTest::newRow("0 is pure red") << 0.0f << quint32(0x0000FF) << 5.0f;
    // 355: sector 5, f = 55, q = 255 x 1335 / 15360 = 22.
    QTest::newRow("355") << 355.0f << quint32(0x1600FF) << 360.0f;
    QTest::newRow("360 wraps to 0") << 360.0f << quint32(0x0000FF) << 5.0f;
    QTest::newRow("400 wraps to 0") << 400.0f << quint32(0x0000FF) << 5.0f;
    QTest::newRow("below 0 becomes 360") << -10.0f << quint32(0x0000FF) << 365.0f;
    // 12.7 is drawn as 12: t = 255 x 3120 / 15360 = 51.
    QTest::newRow("fraction is cut") << 12.7f << quint32(0x0033FF) << 17.7f;
}

void TestSpectrumImageAnalyser::hueTurnsAndWraps() {
    QFETCH(float, start);
    QFETCH(quint32, colour);
    QFETCH(float, after);
    auto analyser = makeAnalyser();
    analyser->hueOffset.store(start);
    analyser->runPass();
    QCOMPARE(analyser->barColours()[0], colour);
    QCOMPARE(analyser->barColours()[kColumns * kRows - 1], colour);
    QCOMPARE(analyser->hueOffset.load(), after);
}

void TestSpectrumImageAnalyser::barsAndLevelRow_data() {
    QTest::addColumn<float>("height");   // every column's shown value
    QTest::addColumn<int>("topRow");     // highest lit bar row; 64 for none
    QTest::addColumn<int>("firstLevel"); // lit columns of row 0; -1 for none
    QTest::addColumn<int>("lastLevel");

    // A bar row r is lit above (64 - r) / 64; row 0 lights columns 127 - d and 128 + d for
    // d / 128 below the height minus 0.05.
    QTest::newRow("silence") << 0.0f << 64 << -1 << -1;
    QTest::newRow("0.05 leaves the level row dark") << 0.05f << 61 << -1 << -1;
    QTest::newRow("just above 0.05 lights the middle")
        << std::nextafter(0.05f, 1.0f) << 61 << 127 << 128;
    // 0.3 - 0.05 is 0.25 in float: d up to 31.
    QTest::newRow("0.3") << 0.3f << 45 << 96 << 159;
    // Exactly half lights rows from 33; the level row reaches d = 57.
    QTest::newRow("half") << 0.5f << 33 << 70 << 185;
    QTest::newRow("full") << 1.0f << 1 << 6 << 249;
}

void TestSpectrumImageAnalyser::barsAndLevelRow() {
    QFETCH(float, height);
    QFETCH(int, topRow);
    QFETCH(int, firstLevel);
    QFETCH(int, lastLevel);

    std::vector<float> shown(256, height);
    // A different colour in every place, so a pixel taken from elsewhere shows.
    std::vector<quint32> table(SpectrumImageAnalyser::kImageSize);
    for (int i = 0; i < int(table.size()); ++i)
        table[i] = quint32(i + 1);
    std::vector<quint32> image(table.size(), 0xDEAD);
    SpectrumImageAnalyser::drawImage(shown.data(), table.data(), image.data());

    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            const int i = r * kColumns + c;
            const bool lit =
                r == 0 ? (c >= firstLevel && c <= lastLevel && firstLevel >= 0) : r >= topRow;
            QVERIFY2(image[i] == (lit ? table[i] : 0u),
                     qPrintable(QStringLiteral("row %1 column %2").arg(r).arg(c)));
        }
    }
}

void TestSpectrumImageAnalyser::passDrawsHoldsAndLetsFall() {
    auto analyser = makeAnalyser();
    analyser->smoothingKind.store(-1); // no smoothing: bars follow the peaks exactly
    const auto isBlack = [](const std::vector<quint32>& image) {
        return std::all_of(image.begin(), image.end(), [](quint32 p) { return p == 0; });
    };
    QVERIFY(isBlack(analyser->frontImage()));
    analyser->runPass();
    QVERIFY(isBlack(analyser->frontImage()));

    // A loud tone; mode 5 at hue 0 paints every lit pixel pure red.
    analyser->hueOffset.store(0.0f);
    const auto tone =
        groupBlock(256, [](int g) { return float(0.5 * std::cos(2 * kPi * g / 16)); });
    analyser->addPacket(tone.data(), tone.size(), tone.size());
    analyser->runPass();
    const std::vector<quint32> image = analyser->frontImage();
    const auto lit = std::count(image.begin(), image.end(), quint32(0x0000FF));
    QVERIFY(lit > 0);
    QCOMPARE(lit + std::count(image.begin(), image.end(), quint32(0)), qsizetype(image.size()));
    QCOMPARE(analyser->pixel(40, 60), image[40 * kColumns + 60]);
    QCOMPARE(analyser->hueOffset.load(), 5.0f);

    // No new packets: the ring is unchanged and the next peak step undoes the decay.
    const auto held = analyser->shownSpectrum;
    analyser->runPass();
    QVERIFY(analyser->shownSpectrum == held);

    // A ring of zeros: every bar halves per pass.
    const std::vector<float> zeros(4 * 256, 0.0f);
    analyser->addPacket(zeros.data(), zeros.size(), zeros.size());
    analyser->runPass();
    for (int i = 0; i < 256; ++i)
        QCOMPARE(bits(analyser->shownSpectrum[i]), bits(held[i] * 0.5f));
}

void TestSpectrumImageAnalyser::readersSeeWholeImages() {
    auto analyser = makeAnalyser();
    analyser->smoothingKind.store(-1);
    analyser->colourMode.store(7);
    std::atomic<bool> done{false};
    // Full bars, each pass painted in the colour mode of the moment.
    std::thread capture([&] {
        for (int pass = 0; pass < 300; ++pass) {
            analyser->peakSpectrum.fill(2.0f);
            analyser->runPass();
        }
        done.store(true);
    });

    const int rows[] = {1, 20, 40, 63};
    const int columns[] = {0, 100, 200, 255};
    int reads = 0;
    bool whole = true;
    for (int turn = 0; !done.load() || turn < 10; ++turn) {
        analyser->colourMode.store(turn % 2 ? 7 : 10);
        analyser->analysisGain.store(turn);
        quint32 pixels[16];
        analyser->samplePixels(rows, 4, columns, 4, pixels);
        whole =
            whole && std::all_of(pixels, pixels + 16, [&](quint32 p) { return p == pixels[0]; });
        whole = whole && (pixels[0] == 0 || pixels[0] == 0x0000FE || pixels[0] == 0x00FE00);
        ++reads;
    }
    capture.join();
    QVERIFY(whole);
    QVERIFY(reads >= 10);
}

QTEST_GUILESS_MAIN(TestSpectrumImageAnalyser)
#include "tst_spectrumimageanalyser.moc"
