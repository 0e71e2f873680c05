#include "audio/source/DemoMusicSource.h"

#include <array>
#include <cmath>
#include <cstring>

namespace korvelin {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kBeatFrames = kDemoSampleRate / 2; // 120 BPM
constexpr std::uint64_t kStepFrames = kBeatFrames / 4;     // a sixteenth
constexpr std::uint64_t kBarFrames = kBeatFrames * 4;

// Am, F, C, G: the bass root of each bar (Hz) and its chord tones (semitones from A4).
constexpr std::array<double, 4> kBassRoot = {55.0, 43.65, 65.41, 49.0};
constexpr std::array<std::array<int, 3>, 4> kChordTones = {
    {{0, 3, 7}, {-4, 0, 3}, {3, 7, 10}, {-2, 2, 5}}};
// One bar of melody: which chord tone plays on each sixteenth, -1 for a rest.
constexpr std::array<int, 16> kMelody = {0, -1, 1, 2, -1, 1, 0, -1, 2, -1, 1, 0, 1, -1, 2, -1};
// Bass on the eighths: root (1) or its octave (2).
constexpr std::array<int, 8> kBassOctave = {1, 1, 2, 1, 1, 2, 1, 2};

// Repeatable white noise in -1..1 for the snare and the hi-hat.
float noise(std::uint64_t frame) {
    auto x = static_cast<std::uint32_t>(frame * 2654435761u);
    x ^= x >> 15;
    x *= 0x2c1b3c6du;
    x ^= x >> 12;
    x *= 0x297a2d39u;
    x ^= x >> 15;
    return float(double(x) / 2147483648.0 - 1.0);
}

double semitoneHz(int semitonesFromA4) {
    return 440.0 * std::exp2(semitonesFromA4 / 12.0);
}

} // namespace

void demoMusicFrame(std::uint64_t frame, float* left, float* right) {
    const std::uint64_t f = frame % kDemoLoopFrames;
    const std::size_t bar = std::size_t(f / kBarFrames);
    const std::uint64_t inBar = f % kBarFrames;
    const std::uint64_t beat = inBar / kBeatFrames;
    const std::uint64_t step = inBar / kStepFrames;
    const double rate = kDemoSampleRate;
    const double sinceBeat = double(inBar % kBeatFrames) / rate;
    const double sinceStep = double(inBar % kStepFrames) / rate;
    const double sinceEighth = double(inBar % (kStepFrames * 2)) / rate;

    // Kick on every beat: a sine falling from 130 to 45 Hz (its phase is the integral).
    double mix = 0.0;
    if (sinceBeat < 0.45) {
        const double phase = 45.0 * sinceBeat + 85.0 / 30.0 * (1.0 - std::exp(-30.0 * sinceBeat));
        mix += 0.9 * std::exp(-9.0 * sinceBeat) * std::sin(kTwoPi * phase);
    }
    // Snare on beats 2 and 4: a noise burst over a short tone.
    if (beat % 2 == 1 && sinceBeat < 0.25)
        mix += std::exp(-25.0 * sinceBeat) * 0.35 * noise(f) +
               std::exp(-20.0 * sinceBeat) * 0.25 * std::sin(kTwoPi * 185.0 * sinceBeat);
    // Hi-hat on the off-beat eighths: differenced noise keeps only the highs.
    if (step % 4 == 2 && sinceStep < 0.06)
        mix += 0.2 * std::exp(-60.0 * sinceStep) * (noise(f) - noise(f + kDemoLoopFrames - 1));
    // Bass on every eighth: a soft sawtooth on the bar's root.
    {
        const double hz = kBassRoot[bar] * kBassOctave[step / 2];
        const double saw = 2.0 * (hz * sinceEighth - std::floor(hz * sinceEighth)) - 1.0;
        mix += std::exp(-5.0 * sinceEighth) *
               (0.18 * saw + 0.25 * std::sin(kTwoPi * hz * sinceEighth));
    }
    // Melody on the sixteenths, a little to the right.
    double melody = 0.0;
    if (const int tone = kMelody[step]; tone >= 0) {
        const double hz = semitoneHz(kChordTones[bar][std::size_t(tone)]);
        const double x = kTwoPi * hz * sinceStep;
        melody = 0.22 * std::exp(-8.0 * sinceStep) * (std::sin(x) + 0.3 * std::sin(2.0 * x));
    }
    *left = float(std::tanh(0.9 * (mix + 0.8 * melody)));
    *right = float(std::tanh(0.9 * (mix + 1.2 * melody)));
}

AudioFormat DemoMusicSource::format() {
    return AudioFormat{kFormatTagFloat, 2, kDemoSampleRate, 32};
}

DemoMusicSource::DemoMusicSource() {
    setPace(format().blockFrames(), kDemoSampleRate);
}

void DemoMusicSource::fillBlock(CaptureBlock& block, std::uint64_t index) {
    const AudioFormat fmt = format();
    const std::uint32_t frames = fmt.blockFrames();
    block.format = fmt;
    block.frames = frames;
    block.bytes.resize(std::size_t(frames) * fmt.bytesPerFrame());
    const std::uint64_t first = index * frames;
    for (std::uint32_t i = 0; i < frames; ++i) {
        float pair[2];
        demoMusicFrame(first + i, &pair[0], &pair[1]);
        std::memcpy(block.bytes.data() + std::size_t(i) * sizeof pair, pair, sizeof pair);
    }
}

} // namespace korvelin
