#pragma once
// Reduces one captured block to a repeat flag, a level and up to 20 band values.
// No Qt, no audio server: the capture loop and the tests feed it raw bytes.

#include "audio/AudioFormat.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <kiss_fft.h>

namespace korvelin {

enum class AnalysisError {
    None,
    UnsupportedFormatTag,     // "Unsupported audio format tag!"
    UnsupportedBitDepth,      // "Unsupported bit depth!"
    UnsupportedFloatBitDepth, // "Unsupported bit depth for IEEE float!"
};

const char* analysisErrorText(AnalysisError error);

// Samples of one block sorted into a left and a right array of raw bytes.
struct ChannelSplit {
    static constexpr std::size_t kCapacity = 1024;
    std::array<std::uint8_t, kCapacity> left{};
    std::array<std::uint8_t, kCapacity> right{};
    std::size_t leftBytes = 0;
    std::size_t rightBytes = 0;
};

class SpectrumAnalysis {
public:
    static constexpr int kMaxBands = 20;
    static constexpr int kMaxValues = int(ChannelSplit::kCapacity / 4); // left values per block

    SpectrumAnalysis();
    ~SpectrumAnalysis();
    SpectrumAnalysis(const SpectrumAnalysis&) = delete;
    SpectrumAnalysis& operator=(const SpectrumAnalysis&) = delete;

    void setFormat(const AudioFormat& format) { m_format = format; }
    const AudioFormat& format() const { return m_format; }

    // Looks at the first `frameCount` bytes of the packet (bytes, not frames), never beyond
    // `byteCount`. Returns frameCount for a new block, 0 for an empty or repeated block or a
    // format it cannot read (then error() tells which).
    std::uint32_t analysePacket(const std::uint8_t* data, std::size_t byteCount,
                                std::uint32_t frameCount);

    AnalysisError error() const { return m_error; }

    // Output of the latest new block (a repeat leaves level and bands as they were).
    float level = 0.0f;
    std::array<float, kMaxBands> bands{};
    std::uint8_t bandCount = 0;
    bool samePacket = false;
    std::uint64_t previousSum = 0;

    // The split of the latest block that got past the repeat test.
    const ChannelSplit& channelSplit() const { return m_split; }

    // The smallest power of two >= n, 1 for n <= 1.
    static std::size_t transformSize(std::size_t n);

private:
    bool splitChannels(const std::uint8_t* data, std::size_t bytes);
    // FFT of x[0..count-1] zero-padded to `size` points, imaginary parts 0.
    void transform(const float* x, std::size_t count, std::size_t size, const float* window);
    // Hamming-windowed magnitudes: writes transformSize(count)/2 values, returns that number.
    std::size_t windowedMagnitudes(const float* x, std::size_t count, float* out);

    static constexpr int kPlanCount = 9; // sizes 1, 2, 4 ... 256

    AudioFormat m_format;
    AnalysisError m_error = AnalysisError::None;
    ChannelSplit m_split;
    // Plans, windows and buffers made once; a block allocates nothing.
    std::array<kiss_fft_state*, kPlanCount> m_plans{};
    std::array<std::array<float, kMaxValues>, kPlanCount> m_hamming{};
    std::array<float, kMaxValues> m_values{};
    std::array<float, kMaxValues / 2> m_stage1{};
    std::array<float, kMaxValues / 4> m_stage2{};
    std::array<kiss_fft_cpx, kMaxValues> m_in{};
    std::array<kiss_fft_cpx, kMaxValues> m_out{};
};

} // namespace korvelin
