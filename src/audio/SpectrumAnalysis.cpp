/*
 * Turns the raw bytes of one captured block into a level and up to 20 band values. analysePacket()
 * drives the rest: it skips a block whose byte sum equals the previous one, sorts the samples into
 * left and right, and transforms the left values. The level is the mean magnitude of a plain
 * Fourier transform; the bands come from two windowed transforms in a row, the second taken over
 * the magnitudes of the first. The steps share the member buffers, so one object serves one thread
 * at a time.
 */
#include "audio/SpectrumAnalysis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvelin {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The exponent indexes m_plans and m_hamming: 64 gives 6, and 256, the largest size a block can
// need, gives 8.
int log2Of(std::size_t powerOfTwo) {
    int n = 0;
    while ((std::size_t(1) << n) < powerOfTwo)
        ++n;
    return n;
}

// NaN or infinity would poison every value of the block and reach the effects as colours
// and key counts; such a value counts as silence.
float finiteOrZero(float value) {
    return std::isfinite(value) ? value : 0.0f;
}

} // namespace

const char* analysisErrorText(AnalysisError error) {
    switch (error) {
    case AnalysisError::None:
        return "";
    case AnalysisError::UnsupportedFormatTag:
        return "Unsupported audio format tag!";
    case AnalysisError::UnsupportedBitDepth:
        return "Unsupported bit depth!";
    case AnalysisError::UnsupportedFloatBitDepth:
        return "Unsupported bit depth for IEEE float!";
    }
    return "";
}

// Doubles from 1, so 60 values need 64 points, 64 stay at 64, and 0 or 1 give 1, which the callers
// here treat as nothing to transform.
std::size_t SpectrumAnalysis::transformSize(std::size_t n) {
    std::size_t m = 1;
    while (m < n)
        m <<= 1;
    return m;
}

SpectrumAnalysis::SpectrumAnalysis() {
    // Starts at size 2: with size 1 the window formula would divide by zero, and callers return
    // before a one-point transform, so m_plans[0] stays null.
    for (int p = 1; p < kPlanCount; ++p) {
        const std::size_t size = std::size_t(1) << p;
        m_plans[p] = kiss_fft_alloc(int(size), 0, nullptr, nullptr);
        for (std::size_t i = 0; i < size; ++i) {
            const double angle = 2.0 * kPi * double(i) / double(size - 1);
            m_hamming[p][i] = float(0.54f - 0.46f * std::cos(angle));
        }
    }
}

SpectrumAnalysis::~SpectrumAnalysis() {
    for (kiss_fft_state* plan : m_plans)
        kiss_fft_free(plan);
}

bool SpectrumAnalysis::splitChannels(const std::uint8_t* data, std::size_t bytes) {
    m_split.leftBytes = 0;
    m_split.rightBytes = 0;

    enum class Store { Byte, Nothing, Int24, Word32, Float32, Float64 } store;
    const unsigned bits = m_format.bitsPerSample;
    if (m_format.formatTag == kFormatTagPcm) {
        switch (bits) {
        case 8:
            store = Store::Byte;
            break;
        case 16:
            store = Store::Nothing;
            break;
        case 24:
            store = Store::Int24;
            break;
        case 32:
            store = Store::Word32;
            break;
        default:
            m_error = AnalysisError::UnsupportedBitDepth;
            return false;
        }
    } else if (m_format.formatTag == kFormatTagFloat) {
        if (bits == 32) {
            store = Store::Float32;
        } else if (bits == 64) {
            store = Store::Float64;
        } else {
            m_error = AnalysisError::UnsupportedFloatBitDepth;
            return false;
        }
    } else {
        m_error = AnalysisError::UnsupportedFormatTag;
        return false;
    }
    if (store == Store::Nothing)
        return true;

    const std::size_t width = bits / 8;
    const std::size_t count = bytes / width;
    const bool mono = m_format.channels == 1;
    constexpr std::size_t cap = ChannelSplit::kCapacity;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* sample = data + i * width;
        // Sides alternate by sample, not by channel number, so with four channels the first and
        // third go left.
        const bool toLeft = mono || i % 2 == 0;
        std::uint8_t* target = toLeft ? m_split.left.data() : m_split.right.data();
        std::size_t& used = toLeft ? m_split.leftBytes : m_split.rightBytes;
        if (store == Store::Byte) {
            if (used + 1 <= cap)
                target[used++] = sample[0];
            continue;
        }
        if (used + 4 > cap) {
            // Each side holds 1024 / 4 = 256 four-byte values, so stereo input ends here at sample
            // index 512 and mono at 256.
            if (m_split.leftBytes + 4 > cap && (mono || m_split.rightBytes + 4 > cap))
                break; // both full: the rest of the block would be dropped anyway
            continue;
        }
        switch (store) {
        case Store::Int24: {
            const std::uint32_t raw = std::uint32_t(sample[0]) | std::uint32_t(sample[1]) << 8 |
                                      std::uint32_t(sample[2]) << 16;
            const std::uint32_t extended = (raw & 0x800000u) ? (raw | 0xFF000000u) : raw;
            std::memcpy(target + used, &extended, 4);
            break;
        }
        case Store::Word32:
        case Store::Float32:
            std::memcpy(target + used, sample, 4);
            break;
        case Store::Float64: {
            double value;
            std::memcpy(&value, sample, 8);
            // Outside float's range the conversion is undefined; such a sample is silence.
            const float narrowed = std::fabs(value) <= double(FLT_MAX) ? float(value) : 0.0f;
            std::memcpy(target + used, &narrowed, 4);
            break;
        }
        default:
            break;
        }
        used += 4;
    }
    return true;
}

void SpectrumAnalysis::transform(const float* x, std::size_t count, std::size_t size,
                                 const float* window) {
    // The window spans the padded size, not count, so 60 values in 64 points meet only its first
    // 60 weights.
    for (std::size_t i = 0; i < size; ++i) {
        const float value = i < count ? (window ? x[i] * window[i] : x[i]) : 0.0f;
        m_in[i].r = value;
        m_in[i].i = 0.0f;
    }
    kiss_fft(m_plans[log2Of(size)], m_in.data(), m_out.data());
}

// The output needs room for half the transform size: up to 256 values give at most 128 in
// m_stage1, and those give at most 64 in m_stage2. One value or none has no lower half and writes
// nothing.
std::size_t SpectrumAnalysis::windowedMagnitudes(const float* x, std::size_t count, float* out) {
    const std::size_t size = transformSize(count);
    const std::size_t half = size / 2;
    if (half == 0)
        return 0;
    transform(x, count, size, m_hamming[log2Of(size)].data());
    for (std::size_t k = 0; k < half; ++k) {
        // Squares are taken in double, since a large float squared would overflow to infinity.
        const double re = m_out[k].r;
        const double im = m_out[k].i;
        out[k] = float(std::sqrt(re * re + im * im));
    }
    return half;
}

std::uint32_t SpectrumAnalysis::analysePacket(const std::uint8_t* data, std::size_t byteCount,
                                              std::uint32_t frameCount) {
    m_error = AnalysisError::None;
    // samePacket, level and bands keep their values from the block before.
    if (frameCount == 0)
        return 0;

    // The frame count is taken as a byte count; a packet shorter than that is read only
    // as far as it goes.
    const std::size_t bytes = data ? std::min(analysedBytes(frameCount), byteCount) : 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        sum += data[i];
    // Only the sums are compared, not the bytes. previousSum starts at 0, so a first block of
    // nothing but zero bytes already counts as a repeat.
    samePacket = sum == previousSum;
    previousSum = sum;
    if (samePacket)
        return 0;

    if (!splitChannels(data, bytes))
        return 0;

    // Only the left side is analysed from here on. 480 bytes of stereo floats are 120 samples and
    // 60 left values, which make 64 points, a level over 32 bins, 32 first-stage and 16
    // second-stage values, so 16 bands.
    const std::size_t valueCount = m_split.leftBytes / 4;
    for (std::size_t i = 0; i < valueCount; ++i) {
        float value;
        std::memcpy(&value, m_split.left.data() + 4 * i, 4);
        m_values[i] = finiteOrZero(value);
    }

    const std::size_t size = transformSize(valueCount);
    const std::size_t half = size / 2;
    if (half == 0) {
        level = 0.0f;
    } else {
        transform(m_values.data(), valueCount, size, nullptr);
        float total = 0.0f;
        for (std::size_t k = 0; k < half; ++k) {
            const double re = m_out[k].r;
            const double im = m_out[k].i;
            total += float(std::sqrt(re * re + im * im));
        }
        // The sum can still overflow although every input was finite, hence the second check.
        level = finiteOrZero(total / float(half));
    }

    // Cleared first, since fewer than 20 bands may follow and old values would remain behind them.
    bands.fill(0.0f);
    bandCount = 0;
    const std::size_t stage1 = windowedMagnitudes(m_values.data(), valueCount, m_stage1.data());
    const std::size_t stage2 = windowedMagnitudes(m_stage1.data(), stage1, m_stage2.data());
    const std::size_t kept = std::min<std::size_t>(stage2, kMaxBands);
    for (std::size_t i = 0; i < kept; ++i)
        bands[i] = finiteOrZero(m_stage2[i]);
    bandCount = std::uint8_t(kept);
    return frameCount;
}

} // namespace korvelin
