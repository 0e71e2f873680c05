#pragma once
// A WAV file played as if it were the loopback of the default output: 10 ms blocks at
// real-time pace, looping, as 32-bit float samples whatever the file holds. Never muted,
// never switches.

#include "audio/source/LoopbackSource.h"
#include "audio/source/WavFile.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace korvelin {

class WavFileSource final : public LoopbackSource {
public:
    explicit WavFileSource(QString path);
    ~WavFileSource() override;

    void start() override;
    bool probe(int timeoutMs) override;
    bool isOpen() const override { return m_fd >= 0; }
    void setActive(bool active) override;
    ReadStatus read(CaptureBlock& block, int timeoutMs) override;
    void interrupt() override;
    bool muted() const override { return false; }

    const WavInfo& info() const { return m_info; }
    // The format of the blocks read() delivers: the file's channels and rate, float 32.
    AudioFormat blockFormat() const;
    QString errorText() const { return m_error; }

    // A reader this many blocks late skips ahead to the present.
    static constexpr std::uint64_t kMaxLagBlocks = 2;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point blockDeadline(std::uint64_t index) const;
    void fillBlock(CaptureBlock& block, std::uint64_t index);

    const QString m_path;
    WavInfo m_info;
    QString m_error;
    std::atomic<int> m_fd{-1};
    std::uint32_t m_blockFrames = 0;
    std::vector<std::uint8_t> m_raw; // one block as the file holds it (capture thread only)

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_active = false;
    bool m_interrupted = false;
    Clock::time_point m_epoch;     // when block 0 began
    std::uint64_t m_nextBlock = 0; // index of the next block to deliver
};

} // namespace korvelin
