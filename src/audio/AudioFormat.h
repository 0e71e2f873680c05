#pragma once
// The format of captured blocks as the analysis sees it. Kept free of Qt and of any
// audio server so the analysis can be tested on its own.

#include <cstddef>
#include <cstdint>

namespace korvelin {

// Format tags after rewriting: an extensible format is reduced to the tag of its sub-format,
// so the analysis only ever compares against these.
inline constexpr std::uint16_t kFormatTagPcm = 1;
inline constexpr std::uint16_t kFormatTagFloat = 3;
inline constexpr std::uint16_t kFormatTagOther = 0xFF;
inline constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;

enum class SubFormat { Pcm, Float, Other };

// Extensible becomes 1, 3 or 0xFF by its sub-format; every other tag keeps its low byte.
constexpr std::uint16_t rewriteFormatTag(std::uint16_t tag, SubFormat subFormat) {
    if (tag == kFormatTagExtensible) {
        switch (subFormat) {
        case SubFormat::Pcm:
            return kFormatTagPcm;
        case SubFormat::Float:
            return kFormatTagFloat;
        case SubFormat::Other:
            return kFormatTagOther;
        }
        return kFormatTagOther;
    }
    return static_cast<std::uint16_t>(tag & 0xFF);
}

struct AudioFormat {
    std::uint16_t formatTag = 0; // already rewritten
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0; // container size of one sample

    std::uint32_t bytesPerFrame() const {
        return std::uint32_t(channels) * (std::uint32_t(bitsPerSample) / 8);
    }
    // Frames in one 10 ms block, the unit every source delivers.
    std::uint32_t blockFrames() const { return sampleRate >= 100 ? sampleRate / 100 : 1; }
    bool operator==(const AudioFormat&) const = default;
};

// How much of a packet of `frames` frames the analysis reads: the frame count taken as a
// byte count. A block cut short after these bytes is analysed as if it were whole.
constexpr std::size_t analysedBytes(std::uint32_t frames) {
    return frames;
}

} // namespace korvelin
