#pragma once
// A source that makes its blocks itself (a file, a synthesiser) and hands them out at the
// pace of real playback: a block is there once its time has passed since activation, as on
// a real capture. A reader that is late by more than kMaxLagBlocks skips ahead to the
// present, so the keys follow the sound instead of catching up on it.

#include "audio/source/LoopbackSource.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvelin {

class PacedSource : public LoopbackSource {
public:
    void setActive(bool active) final;
    ReadStatus read(CaptureBlock& block, int timeoutMs) final;
    void interrupt() final;

    // A reader this many blocks late skips ahead to the present.
    static constexpr std::uint64_t kMaxLagBlocks = 2;

protected:
    // Blocks of `blockFrames` frames at `sampleRate`; before the first read().
    void setPace(std::uint32_t blockFrames, std::uint32_t sampleRate);
    // False while there is nothing to play: read() waits, and says Unavailable when it
    // gives up.
    virtual bool canPlay() const { return true; }
    // Fills `block` with block `index` since activation (on the reader's thread, unlocked).
    virtual void fillBlock(CaptureBlock& block, std::uint64_t index) = 0;

private:
    using Clock = std::chrono::steady_clock;
    Clock::duration framesTime(std::uint64_t frames) const;
    Clock::time_point blockDeadline(std::uint64_t index) const;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint32_t m_blockFrames = 1;
    std::uint32_t m_sampleRate = 100;
    bool m_active = false;
    bool m_interrupted = false;
    Clock::time_point m_epoch;     // when block 0 began
    std::uint64_t m_nextBlock = 0; // index of the next block to deliver
};

} // namespace korvelin
