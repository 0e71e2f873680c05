#pragma once
// Built-in music for a machine without a sound server (--demo): a looping four-bar groove
// of kick, snare, hi-hat, bass and a small melody, synthesised on the fly and delivered like
// the loopback of the default output: 10 ms blocks of 32-bit float stereo at 48 kHz, at
// real-time pace. Never muted, never switches.

#include "audio/source/LoopbackSource.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvelin {

// The groove, sample by sample: frame `frame` of the loop (any index; it repeats every
// kDemoLoopFrames) as a left and right sample in -1..1.
inline constexpr std::uint32_t kDemoSampleRate = 48000;
inline constexpr std::uint64_t kDemoLoopFrames = 8ull * kDemoSampleRate; // 4 bars at 120 BPM
void demoMusicFrame(std::uint64_t frame, float* left, float* right);

class DemoMusicSource final : public LoopbackSource {
public:
    static AudioFormat format();

    void start() override {}
    bool probe(int) override { return true; }
    bool isOpen() const override { return true; }
    void setActive(bool active) override;
    ReadStatus read(CaptureBlock& block, int timeoutMs) override;
    void interrupt() override;
    bool muted() const override { return false; }

    // A reader this many blocks late skips ahead to the present.
    static constexpr std::uint64_t kMaxLagBlocks = 2;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point blockDeadline(std::uint64_t index) const;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_active = false;
    bool m_interrupted = false;
    Clock::time_point m_epoch;     // when block 0 began
    std::uint64_t m_nextBlock = 0; // index of the next block to deliver
};

} // namespace korvelin
