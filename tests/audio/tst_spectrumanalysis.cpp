// The block analysis against expectations worked out here, independently of the code under
// test: a plain DFT in double precision, the Hamming window from its formula, the channel split
// from the byte layout.

#include "audio/SpectrumAnalysis.h"

#include <QtTest>
#include <cmath>
#include <cstring>
#include <vector>

using korvelin::AnalysisError;
using korvelin::AudioFormat;
using korvelin::SpectrumAnalysis;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Tag 3 is IEEE float in the WAVE formats. A sample is 4 bytes and a frame 8, and the left sample
// comes first.
AudioFormat floatStereo() {
    return AudioFormat{3, 2, 48000, 32};
}
AudioFormat floatMono() {
    return AudioFormat{3, 1, 48000, 32};
}

// Smallest power of two that is not below n: 60 gives 64, 64 stays 64, and both 0 and 1 give 1.
std::size_t nextPow2(std::size_t n) {
    std::size_t m = 1;
    while (m < n)
        m *= 2;
    return m;
}

// |X_k| for k < M/2 of x zero-padded to M = nextPow2(x.size()), optionally Hamming-windowed.
std::vector<double> dftHalf(const std::vector<double>& x, bool hamming) {
    // 60 samples are padded to 64 and give 32 values. An empty input or a single sample makes m =
    // 1, and then the result is empty because m / 2 is 0.
    const std::size_t m = nextPow2(x.size());
    std::vector<double> in(m, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The window spans the padded length, not the samples: with 60 of them the last weight is
        // taken at 59 / 63. For a single sample m - 1 is 0 and the weight is not a number, but no
        // output is computed from it.
        const double w =
            hamming ? 0.54 - 0.46 * std::cos(2.0 * kPi * double(i) / double(m - 1)) : 1.0;
        in[i] = x[i] * w;
    }
    // The input is real, so the upper half of the spectrum mirrors the lower one and is left out.
    // The magnitudes are not divided by m.
    std::vector<double> out(m / 2);
    for (std::size_t k = 0; k < m / 2; ++k) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < m; ++n) {
            re += in[n] * std::cos(2.0 * kPi * double(k * n) / double(m));
            im -= in[n] * std::sin(2.0 * kPi * double(k * n) / double(m));
        }
        out[k] = std::sqrt(re * re + im * im);
    }
    return out;
}

// What reference() expects of the analysis; the size of `bands` is the expected bandCount.
struct Expected {
    double level = 0;
    std::vector<double> bands;
};

// The level is the mean magnitude of the unwindowed spectrum. The bands are a spectrum of the
// windowed spectrum, with the window applied again, so the count is halved twice: 60 left samples
// are padded to 64, give 32 magnitudes and then 16 bands.
Expected reference(const std::vector<double>& left) {
    Expected e;
    const std::vector<double> plain = dftHalf(left, false);
    double sum = 0;
    for (double v : plain)
        sum += v;
    // A single left sample has no spectrum values; the level is then 0 instead of a division by
    // zero.
    e.level = plain.empty() ? 0.0 : sum / double(plain.size());
    e.bands = dftHalf(dftHalf(left, true), true);
    // Only cuts, doesn't fill up: 128 left samples give 64, then 32 bands, of which 20 stay, while
    // 16 bands remain 16.
    if (e.bands.size() > 20)
        e.bands.resize(20);
    return e;
}

// Interleaved float frames of a sine on the left channel and a different one on the right.
std::vector<std::uint8_t> sineBlock(int channels, int frames, double hz, double amplitude,
                                    double phase = 0.0) {
    std::vector<float> samples;
    for (int f = 0; f < frames; ++f) {
        // Time is counted at 48 kHz whatever rate a test declares. That does no harm, since both
        // the analysis and the reference get the same samples.
        const double t = double(f) / 48000.0;
        samples.push_back(float(amplitude * std::sin(2 * kPi * hz * t + phase)));
        // The right channel has its own fixed tone, so right samples that end up on the left
        // change the result and are noticed.
        if (channels == 2)
            samples.push_back(float(0.3 * std::sin(2 * kPi * 97.0 * t)));
    }
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The left values the analysis must see: the first N bytes, every other float for stereo.
std::vector<double> leftOf(const std::vector<std::uint8_t>& bytes, std::size_t n, int channels) {
    // `n` counts bytes, though the tests pass the frame count here as they do to analysePacket().
    // For 480 stereo frames that is 480 / 4 = 120 floats, of which 60 are left. The limit of 256
    // values is the 1024 bytes that one side can hold, and a packet shorter than n ends the list
    // early.
    std::vector<double> left;
    const std::size_t count = std::min(n, bytes.size()) / 4;
    for (std::size_t i = 0; i < count && left.size() < 256; ++i) {
        if (channels == 2 && i % 2 == 1)
            continue;
        float v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        left.push_back(v);
    }
    return left;
}

// Allows a small relative error plus a share of the block's largest value. The second part is
// needed for bands near 0, where the rounding of large terms that cancel out exceeds any relative
// limit. With a scale of 100, an expected 0 may be off by 0.001 and an expected 100 by 0.011.
bool close(double actual, double expected, double scale) {
    return std::fabs(actual - expected) <= 1e-4 * std::fabs(expected) + 1e-5 * scale;
}

// A failing check returns from this helper only and is still recorded, so the calling test goes on
// to its next line.
void compareWithReference(const SpectrumAnalysis& a, const Expected& e) {
    // The largest of the level and the bands, as the measure for rounding errors in close().
    double scale = e.level;
    for (double b : e.bands)
        scale = std::max(scale, b);
    QVERIFY2(close(a.level, e.level, scale),
             qPrintable(QStringLiteral("level %1, expected %2").arg(a.level).arg(e.level)));
    QCOMPARE(int(a.bandCount), int(e.bands.size()));
    for (std::size_t i = 0; i < e.bands.size(); ++i)
        QVERIFY2(
            close(a.bands[i], e.bands[i], scale),
            qPrintable(
                QStringLiteral("band %1: %2, expected %3").arg(i).arg(a.bands[i]).arg(e.bands[i])));
    // Entries past bandCount must be 0, so nothing from an earlier, longer block shows through.
    for (std::size_t i = e.bands.size(); i < 20; ++i)
        QCOMPARE(a.bands[i], 0.0f);
}

} // namespace

// Each test makes its own SpectrumAnalysis, so they don't affect one another. Within a test the
// object's memory of the last packet matters: analysePacket() returns the count it was given for a
// new packet, and 0 for a repeat or an unreadable format, when the outputs stay as they were.
class TestSpectrumAnalysis : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stereoFloat480FramesGives16Bands();
    void sinesMatchReferenceDft_data();
    void sinesMatchReferenceDft();
    void pcm16LeavesNothingToAnalyse();
    void monoFloatPutsEverySampleLeft();
    void repeatTestLooksAtFirstNBytesOnly();
    void zeroFramesChangeNothing();
    void sampleStorage_data();
    void sampleStorage();
    void arraysHoldAtMost1024Bytes();
    void shortPacketIsNotReadBeyondItsEnd();
    void blockCutAfterItsHeadAnalysesAsWhole_data();
    void blockCutAfterItsHeadAnalysesAsWhole();
    void unsupportedFormats_data();
    void unsupportedFormats();
    void nonFiniteSamplesGiveFiniteResults();
    void reusedPlansGiveTheSameResults();
};

// The usual block followed through its stages. Its first 480 bytes hold 120 floats, 60 for each
// side or 240 bytes, and those give 16 bands.
void TestSpectrumAnalysis::stereoFloat480FramesGives16Bands() {
    SpectrumAnalysis a;
    a.setFormat(floatStereo());
    const auto block = sineBlock(2, 480, 1000.0, 0.5);
    QCOMPARE(a.analysePacket(block.data(), block.size(), 480), 480u);
    QCOMPARE(a.error(), AnalysisError::None);
    QCOMPARE(a.samePacket, false);
    QCOMPARE(a.channelSplit().leftBytes, std::size_t(240)); // L = 60
    QCOMPARE(a.channelSplit().rightBytes, std::size_t(240));
    QCOMPARE(int(a.bandCount), 16);
    compareWithReference(a, reference(leftOf(block, 480, 2)));
}

// `bands` is written out by hand instead of being taken from reference(), so the two are checked
// against each other. For mono 120 frames: 120 bytes are 30 floats, padded to 32, which give 16
// magnitudes and 8 bands. For stereo 64 frames: 8 left samples, 4 magnitudes, 2 bands.
void TestSpectrumAnalysis::sinesMatchReferenceDft_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frames");
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<int>("bands");
    QTest::newRow("stereo 480 frames 440 Hz") << 2 << 480 << 440.0 << 0.8 << 16;
    QTest::newRow("stereo 480 frames 6 kHz") << 2 << 480 << 6000.0 << 0.25 << 16;
    // 441 bytes hold 110 whole floats, 55 of them left. They are padded to 64 like the 60 of a
    // 480-frame block, so the band count is the same.
    QTest::newRow("stereo 441 frames 44.1 kHz block") << 2 << 441 << 1000.0 << 0.5 << 16;
    QTest::newRow("stereo 1024 frames: 20 of 32 bands kept") << 2 << 1024 << 3000.0 << 1.0 << 20;
    QTest::newRow("mono 480 frames") << 1 << 480 << 2500.0 << 0.6 << 20;
    QTest::newRow("mono 120 frames") << 1 << 120 << 12000.0 << 0.9 << 8;
    QTest::newRow("stereo 64 frames") << 2 << 64 << 5000.0 << 0.9 << 2;
    QTest::newRow("stereo 8 frames: L = 1, no bands") << 2 << 8 << 5000.0 << 0.9 << 0;
}

void TestSpectrumAnalysis::sinesMatchReferenceDft() {
    QFETCH(int, channels);
    QFETCH(int, frames);
    QFETCH(double, hz);
    QFETCH(double, amplitude);
    QFETCH(int, bands);
    SpectrumAnalysis a;
    a.setFormat(channels == 2 ? floatStereo() : floatMono());
    // The phase of 0.3 keeps the first sample away from 0. In the row with 8 frames that is the
    // only left sample, 0.9 * sin(0.3) or about 0.27.
    const auto block = sineBlock(channels, frames, hz, amplitude, 0.3);
    QCOMPARE(a.analysePacket(block.data(), block.size(), std::uint32_t(frames)),
             std::uint32_t(frames));
    QCOMPARE(int(a.bandCount), bands);
    compareWithReference(a, reference(leftOf(block, std::size_t(frames), channels)));
}

// 16-bit PCM is accepted but puts nothing into the channel split, so the outputs go to zero. That
// differs from an unsupported format, which leaves them standing.
void TestSpectrumAnalysis::pcm16LeavesNothingToAnalyse() {
    SpectrumAnalysis a;
    a.setFormat(floatStereo());
    // Gives the outputs values first; without them the zeros checked below would prove nothing.
    const auto earlier = sineBlock(2, 480, 1000.0, 0.5);
    a.analysePacket(earlier.data(), earlier.size(), 480);
    QVERIFY(a.bandCount > 0 && a.level > 0);

    a.setFormat(AudioFormat{1, 2, 48000, 16});
    std::vector<std::uint8_t> pcm(480 * 4);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::uint8_t(i * 7 + 3);
    // Returns the full count: the block is taken as new, although nothing of it is analysed.
    QCOMPARE(a.analysePacket(pcm.data(), pcm.size(), 480), 480u);
    QCOMPARE(a.channelSplit().leftBytes, std::size_t(0));
    QCOMPARE(a.level, 0.0f);
    QCOMPARE(int(a.bandCount), 0);
    for (float b : a.bands)
        QCOMPARE(b, 0.0f);
}

void TestSpectrumAnalysis::monoFloatPutsEverySampleLeft() {
    SpectrumAnalysis a;
    a.setFormat(floatMono());
    const auto block = sineBlock(1, 480, 700.0, 0.5);
    // N = 200 bytes: 50 floats, all of them left.
    QCOMPARE(a.analysePacket(block.data(), block.size(), 200), 200u);
    // The 200 given as the frame count limits the bytes that are looked at, so only 200 of the
    // block's 1920 bytes reach the split.
    QCOMPARE(a.channelSplit().leftBytes, std::size_t(200));
    QCOMPARE(a.channelSplit().rightBytes, std::size_t(0));
    // Compared as bytes: mono float samples must be copied unchanged, not converted.
    QCOMPARE(std::memcmp(a.channelSplit().left.data(), block.data(), 200), 0);
    compareWithReference(a, reference(leftOf(block, 200, 1)));
}

// A packet is a repeat when the sum of its first N bytes equals that of the packet before. The
// steps build on each other, since each call leaves the sum that the next one is compared with.
void TestSpectrumAnalysis::repeatTestLooksAtFirstNBytesOnly() {
    SpectrumAnalysis a;
    a.setFormat(floatStereo());
    auto first = sineBlock(2, 480, 1000.0, 0.5);
    QCOMPARE(a.analysePacket(first.data(), first.size(), 480), 480u);
    // Kept to show that a repeat leaves the outputs alone and doesn't work them out again.
    const float level = a.level;
    const auto bands = a.bands;

    // Different beyond the first 480 bytes: a repeat, and the outputs stay.
    auto second = first;
    // Flipping bits from byte 480 on changes the rest of the block but none of the bytes that are
    // summed.
    for (std::size_t i = 480; i < second.size(); ++i)
        second[i] ^= 0x5A;
    QCOMPARE(a.analysePacket(second.data(), second.size(), 480), 0u);
    QVERIFY(a.samePacket);
    QCOMPARE(a.level, level);
    QVERIFY(a.bands == bands);

    // Bytes swapped inside the first N: same sum, still a repeat.
    std::swap(second[0], second[5]);
    QCOMPARE(a.analysePacket(second.data(), second.size(), 480), 0u);
    QVERIFY(a.samePacket);

    // One byte of the first N changed: new.
    second[10] = std::uint8_t(second[10] + 1);
    // Adding 1 raises the sum by 1, or lowers it by 255 if the byte wraps round to 0. It can't
    // stay the same.
    QCOMPARE(a.analysePacket(second.data(), second.size(), 480), 480u);
    QVERIFY(!a.samePacket);

    // Silence after silence: both sums are 0.
    std::vector<std::uint8_t> zeros(3840, 0);
    // The first block of zeros still counts as new, because the sum before it came from a tone.
    a.analysePacket(zeros.data(), zeros.size(), 480);
    QVERIFY(!a.samePacket);
    const auto afterFirstZeros = a.bands;
    QCOMPARE(a.analysePacket(zeros.data(), zeros.size(), 480), 0u);
    QVERIFY(a.samePacket);
    QVERIFY(a.bands == afterFirstZeros);
    // A sum of 0 is an ordinary value here, reached by a packet of zeros.
    QCOMPARE(a.previousSum, std::uint64_t(0));
}

// A call without frames must not touch the memory of the last packet. If it stored its own sum of
// 0, the next real block would be compared with that instead.
void TestSpectrumAnalysis::zeroFramesChangeNothing() {
    SpectrumAnalysis a;
    a.setFormat(floatStereo());
    const auto block = sineBlock(2, 480, 1000.0, 0.5);
    a.analysePacket(block.data(), block.size(), 480);
    // The same block again, so that samePacket is true and a reset by the empty call would be
    // seen.
    a.analysePacket(block.data(), block.size(), 480);
    QVERIFY(a.samePacket);
    const std::uint64_t sum = a.previousSum;
    QCOMPARE(a.analysePacket(block.data(), block.size(), 0), 0u);
    QVERIFY(a.samePacket); // keeps its value
    QCOMPARE(a.previousSum, sum);
    // A null packet is accepted as long as there are no frames to read.
    QCOMPARE(a.analysePacket(nullptr, 0, 0), 0u);
}

// Each row gives a packet and the exact bytes expected on both sides. 24-bit samples are widened
// to four bytes and 64-bit floats narrowed to four; the other formats here keep their size. The
// lengths are spelled out because many of the strings contain zero bytes, at which a plain literal
// would be cut off.
void TestSpectrumAnalysis::sampleStorage_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<QByteArray>("right");

    QTest::newRow("PCM 8 mono: the bytes themselves")
        << 1 << 8 << 1 << QByteArray("\x01\x02\x03\x04\x05", 5)
        << QByteArray("\x01\x02\x03\x04\x05", 5) << QByteArray();
    // Five bytes are two pairs and one over; the last one goes to the left, hence 3 and 2.
    QTest::newRow("PCM 8 stereo: alternating bytes")
        << 1 << 8 << 2 << QByteArray("\x01\x02\x03\x04\x05", 5) << QByteArray("\x01\x03\x05", 3)
        << QByteArray("\x02\x04", 2);
    // The top bit of the third byte decides the added one: 01 00 80 is negative and gets FF, while
    // FF FF 7F is positive and gets 00.
    QTest::newRow("PCM 24 mono: sign-extended")
        << 1 << 24 << 1 << QByteArray("\x01\x00\x80\xFF\xFF\x7F\xFF\xFF\xFF\x00\x00\x00", 12)
        << QByteArray("\x01\x00\x80\xFF\xFF\xFF\x7F\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 16)
        << QByteArray();
    // Widened first, then dealt out by sample: the first and third go left, the second right.
    QTest::newRow("PCM 24 stereo: sign-extended, alternating")
        << 1 << 24 << 2 << QByteArray("\x34\x12\xF0\x34\x12\x70\x00\x00\x80", 9)
        << QByteArray("\x34\x12\xF0\xFF\x00\x00\x80\xFF", 8) << QByteArray("\x34\x12\x70\x00", 4);
    QTest::newRow("PCM 32: the word as it is")
        << 1 << 32 << 2 << QByteArray("\x11\x22\x33\x44\x55\x66\x77\x88", 8)
        << QByteArray("\x11\x22\x33\x44", 4) << QByteArray("\x55\x66\x77\x88", 4);
    // Both values are exact in float as well as in double, so the narrowed bytes can be compared
    // exactly.
    const double d[2] = {0.5, -0.25};
    const float f[2] = {0.5f, -0.25f};
    QTest::newRow("float 64: narrowed to float")
        << 3 << 64 << 2 << QByteArray(reinterpret_cast<const char*>(d), 16)
        << QByteArray(reinterpret_cast<const char*>(&f[0]), 4)
        << QByteArray(reinterpret_cast<const char*>(&f[1]), 4);
    // Five bytes hold one whole 3-byte sample; the two left over are dropped instead of being
    // filled up.
    QTest::newRow("PCM 24: a trailing partial sample is not read")
        << 1 << 24 << 1 << QByteArray("\x01\x00\x00\x02\x00", 5)
        << QByteArray("\x01\x00\x00\x00", 4) << QByteArray();
}

void TestSpectrumAnalysis::sampleStorage() {
    QFETCH(int, tag);
    QFETCH(int, bits);
    QFETCH(int, channels);
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, left);
    QFETCH(QByteArray, right);
    SpectrumAnalysis a;
    a.setFormat(
        AudioFormat{std::uint16_t(tag), std::uint16_t(channels), 48000, std::uint16_t(bits)});
    const auto* data = reinterpret_cast<const std::uint8_t*>(packet.constData());
    // The packet's size serves as the frame count too, so the limit on the bytes looked at covers
    // the whole packet.
    QCOMPARE(a.analysePacket(data, std::size_t(packet.size()), std::uint32_t(packet.size())),
             std::uint32_t(packet.size()));
    const auto& split = a.channelSplit();
    // Only the part given by leftBytes is compared; the array behind it is larger.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(split.left.data()), int(split.leftBytes)),
             left);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(split.right.data()), int(split.rightBytes)),
             right);
}

// The limit is in bytes and not in samples: float reaches it with 256 values, 8-bit PCM with 1024.
void TestSpectrumAnalysis::arraysHoldAtMost1024Bytes() {
    SpectrumAnalysis a;
    a.setFormat(floatMono());
    const auto block = sineBlock(1, 1000, 440.0, 0.5); // 4000 bytes
    QCOMPARE(a.analysePacket(block.data(), block.size(), 4000), 4000u);
    QCOMPARE(a.channelSplit().leftBytes, std::size_t(1024));
    QCOMPARE(int(a.bandCount), 20);
    // 1024 bytes are 256 floats, which give 128 magnitudes and 64 bands, cut to 20.
    compareWithReference(a, reference(leftOf(block, 1024, 1)));

    a.setFormat(AudioFormat{1, 1, 48000, 8});
    std::vector<std::uint8_t> bytes(3000, 1);
    bytes[0] = 9;
    // The full 3000 come back although only 1024 bytes were kept: the return value says that the
    // packet was new, not how much of it was stored.
    QCOMPARE(a.analysePacket(bytes.data(), bytes.size(), 3000), 3000u);
    QCOMPARE(a.channelSplit().leftBytes, std::size_t(1024));
}

void TestSpectrumAnalysis::shortPacketIsNotReadBeyondItsEnd() {
    // A frame count larger than the packet's bytes: only the packet is read (ASan watches).
    SpectrumAnalysis a;
    a.setFormat(floatMono());
    const auto block = sineBlock(1, 30, 440.0, 0.5); // 120 bytes
    // An allocation of exactly the packet's size, so that AddressSanitizer reports a read of even
    // one byte past it.
    auto* heap = new std::uint8_t[block.size()];
    std::memcpy(heap, block.data(), block.size());
    QCOMPARE(a.analysePacket(heap, block.size(), 480), 480u);
    QCOMPARE(a.channelSplit().leftBytes, std::size_t(120));
    // Freed before the results are compared, so level and bands must not depend on the packet's
    // memory.
    delete[] heap;
    compareWithReference(a, reference(leftOf(block, 120, 1)));
}

// Rates and channel counts for which a whole block is longer than its analysed head; the test
// checks that this holds.
void TestSpectrumAnalysis::blockCutAfterItsHeadAnalysesAsWhole_data() {
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::newRow("stereo 48 kHz") << 2 << 48000;
    QTest::newRow("stereo 44.1 kHz") << 2 << 44100;
    QTest::newRow("stereo 96 kHz") << 2 << 96000;
    QTest::newRow("mono 48 kHz") << 1 << 48000;
}

void TestSpectrumAnalysis::blockCutAfterItsHeadAnalysesAsWhole() {
    // The capture hands a sound's first block over once analysedBytes() of it are in; the
    // analysis must then say what it would of the whole block.
    QFETCH(int, channels);
    QFETCH(int, rate);
    const AudioFormat format{3, std::uint16_t(channels), std::uint32_t(rate), 32};
    const std::uint32_t frames = format.blockFrames();
    const auto whole = sineBlock(channels, int(frames), 1000.0, 0.5);
    const std::size_t frameBytes = format.bytesPerFrame();
    // Rounded up to whole frames, as the capture hands over no partial ones. For example 441 bytes
    // in 8-byte frames take 56 frames, since 55 hold only 440.
    const std::size_t headFrames = (korvelin::analysedBytes(frames) + frameBytes - 1) / frameBytes;
    const std::vector<std::uint8_t> cut(whole.begin(),
                                        whole.begin() + long(headFrames * frameBytes));
    // If the head were the whole block, both calls would get the same data and the test would show
    // nothing.
    QVERIFY(cut.size() < whole.size());

    SpectrumAnalysis a, b;
    a.setFormat(format);
    b.setFormat(format);
    QCOMPARE(a.analysePacket(whole.data(), whole.size(), frames), frames);
    // The frame count stays that of the whole block though fewer bytes follow, because the count
    // sets how many bytes are looked at.
    QCOMPARE(b.analysePacket(cut.data(), cut.size(), frames), frames);
    QCOMPARE(b.error(), AnalysisError::None);
    QCOMPARE(b.level, a.level);
    QCOMPARE(b.bandCount, a.bandCount);
    // Equal without any tolerance: both calls must work on the same samples.
    QVERIFY(b.bands == a.bands);
}

// The error depends on the tag first: PCM and float each have their own message for a bad width,
// while for any other tag here the width doesn't matter.
void TestSpectrumAnalysis::unsupportedFormats_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("PCM 12 bits") << 1 << 12 << int(AnalysisError::UnsupportedBitDepth)
                                 << QStringLiteral("Unsupported bit depth!");
    QTest::newRow("PCM 64 bits") << 1 << 64 << int(AnalysisError::UnsupportedBitDepth)
                                 << QStringLiteral("Unsupported bit depth!");
    QTest::newRow("float 16 bits") << 3 << 16 << int(AnalysisError::UnsupportedFloatBitDepth)
                                   << QStringLiteral("Unsupported bit depth for IEEE float!");
    QTest::newRow("other extensible") << 0xFF << 32 << int(AnalysisError::UnsupportedFormatTag)
                                      << QStringLiteral("Unsupported audio format tag!");
    QTest::newRow("ADPCM") << 2 << 4 << int(AnalysisError::UnsupportedFormatTag)
                           << QStringLiteral("Unsupported audio format tag!");
}

void TestSpectrumAnalysis::unsupportedFormats() {
    QFETCH(int, tag);
    QFETCH(int, bits);
    QFETCH(int, error);
    QFETCH(QString, text);
    SpectrumAnalysis a;
    a.setFormat(floatStereo());
    const auto good = sineBlock(2, 480, 1000.0, 0.5);
    // A good block first, so that there are outputs which the unreadable one could spoil.
    a.analysePacket(good.data(), good.size(), 480);
    const float level = a.level;
    const auto bands = a.bands;

    a.setFormat(AudioFormat{std::uint16_t(tag), 2, 48000, std::uint16_t(bits)});
    const auto other = sineBlock(2, 480, 2000.0, 0.5);
    // 0 is also what a repeat returns; only error() tells the two apart.
    QCOMPARE(a.analysePacket(other.data(), other.size(), 480), 0u);
    QCOMPARE(int(a.error()), error);
    QCOMPARE(QString::fromLatin1(korvelin::analysisErrorText(a.error())), text);
    // The outputs still describe the last readable block.
    QCOMPARE(a.level, level);
    QVERIFY(a.bands == bands);

    // The next readable block clears the error.
    a.setFormat(floatStereo());
    // The same bytes as in the first call, yet they count as new: the earlier packet is no longer
    // taken as the one before.
    QCOMPARE(a.analysePacket(good.data(), good.size(), 480), 480u);
    QCOMPARE(a.error(), AnalysisError::None);
}

// A single NaN in the input would spread to each sum of the transform, and so to the level and all
// bands; such samples have to be replaced before it.
void TestSpectrumAnalysis::nonFiniteSamplesGiveFiniteResults() {
    SpectrumAnalysis a;
    a.setFormat(floatMono());
    auto block = sineBlock(1, 64, 1000.0, 0.5);
    const float bad[3] = {NAN, INFINITY, -INFINITY};
    // Byte 8 is the start of sample 2, so samples 2, 3 and 4 are overwritten, the same ones that
    // are set to 0 for the reference below.
    std::memcpy(block.data() + 8, bad, sizeof bad);
    // 256 bytes are all 64 samples of the block, so the bad ones are within the part that is
    // analysed.
    QCOMPARE(a.analysePacket(block.data(), block.size(), 256), 256u);
    QVERIFY(std::isfinite(a.level));
    for (float b : a.bands)
        QVERIFY(std::isfinite(b));
    // As if those samples were silence.
    auto cleaned = leftOf(block, 256, 1);
    cleaned[2] = cleaned[3] = cleaned[4] = 0.0;
    compareWithReference(a, reference(cleaned));

    // Negative 24-bit samples sign-extend to NaN bit patterns; they must not poison the block.
    a.setFormat(AudioFormat{1, 1, 48000, 24});
    // 300 bytes are 100 samples with many different top bytes, negative ones among them. A sample
    // 0x800001 is stored as 0xFF800001, which read as a float has all exponent bits set and is a
    // NaN.
    std::vector<std::uint8_t> pcm24(300);
    for (std::size_t i = 0; i < pcm24.size(); ++i)
        pcm24[i] = std::uint8_t(i * 37);
    a.analysePacket(pcm24.data(), pcm24.size(), 300);
    QVERIFY(std::isfinite(a.level));
    for (float b : a.bands)
        QVERIFY(std::isfinite(b));
}

void TestSpectrumAnalysis::reusedPlansGiveTheSameResults() {
    // A long block then a short one on the same analysis: every buffer must be cleared
    // as far as the short block needs, so the result is bit for bit a fresh analysis's.
    const auto longBlock = sineBlock(1, 256, 900.0, 0.9);
    // Only 60 left samples, padded to 64, after 256 from the long block. Values left behind in the
    // padding would change the spectrum.
    const auto shortBlock = sineBlock(2, 480, 3000.0, 0.4);
    SpectrumAnalysis reused;
    reused.setFormat(floatMono());
    reused.analysePacket(longBlock.data(), longBlock.size(), 1024);
    // The format changes along with the length, so the split goes from one side to two on the same
    // object.
    reused.setFormat(floatStereo());
    reused.analysePacket(shortBlock.data(), shortBlock.size(), 480);

    SpectrumAnalysis fresh;
    fresh.setFormat(floatStereo());
    fresh.analysePacket(shortBlock.data(), shortBlock.size(), 480);
    QCOMPARE(reused.level, fresh.level);
    QCOMPARE(reused.bandCount, fresh.bandCount);
    // No tolerance here, unlike compareWithReference(): leftovers too small for that to notice
    // would still fail.
    QVERIFY(reused.bands == fresh.bands);
}

QTEST_GUILESS_MAIN(TestSpectrumAnalysis)
#include "tst_spectrumanalysis.moc"
