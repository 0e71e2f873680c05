#pragma once
// A WAV file played as if it were the loopback of the default output: 10 ms blocks at
// real-time pace, looping, as 32-bit float samples whatever the file holds. Never muted,
// never switches.

#include "audio/source/PacedSource.h"
#include "audio/source/WavFile.h"

#include <atomic>
#include <vector>

namespace korvelin {

class WavFileSource final : public PacedSource {
public:
    explicit WavFileSource(QString path);
    ~WavFileSource() override;

    void start() override;
    bool probe(int timeoutMs) override;
    bool isOpen() const override { return m_fd >= 0; }
    bool muted() const override { return false; }

    const WavInfo& info() const { return m_info; }
    // The format of the blocks read() delivers: the file's channels and rate, float 32.
    AudioFormat blockFormat() const;
    QString errorText() const { return m_error; }

private:
    bool canPlay() const override { return m_fd >= 0; }
    void fillBlock(CaptureBlock& block, std::uint64_t index) override;

    const QString m_path;
    WavInfo m_info;
    QString m_error;
    std::atomic<int> m_fd{-1};
    std::uint32_t m_blockFrames = 0;
    std::vector<std::uint8_t> m_raw; // one block as the file holds it (capture thread only)
};

} // namespace korvelin
