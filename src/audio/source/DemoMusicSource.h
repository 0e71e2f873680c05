#pragma once
// Built-in music for a machine without a sound server (--demo): a looping four-bar groove
// of kick, snare, hi-hat, bass and a small melody, synthesised on the fly and delivered like
// the loopback of the default output: 10 ms blocks of 32-bit float stereo at 48 kHz, at
// real-time pace. Never muted, never switches.

#include "audio/source/PacedSource.h"

#include <cstdint>

namespace korvelin {

// The groove, sample by sample: frame `frame` of the loop (any index; it repeats every
// kDemoLoopFrames) as a left and right sample in -1..1.
inline constexpr std::uint32_t kDemoSampleRate = 48000;
inline constexpr std::uint64_t kDemoLoopFrames = 8ull * kDemoSampleRate; // 4 bars at 120 BPM
void demoMusicFrame(std::uint64_t frame, float* left, float* right);

class DemoMusicSource final : public PacedSource {
public:
    DemoMusicSource();

    static AudioFormat format();

    void start() override {}
    bool probe(int) override { return true; }
    bool isOpen() const override { return true; }
    bool muted() const override { return false; }

private:
    void fillBlock(CaptureBlock& block, std::uint64_t index) override;
};

} // namespace korvelin
