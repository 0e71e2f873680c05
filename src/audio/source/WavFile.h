#pragma once
// Header of a RIFF/WAVE file: the formats Korvelin can play into the analysis.

#include "audio/AudioFormat.h"

#include <QString>
#include <cstddef>
#include <cstdint>

namespace korvelin {

struct WavInfo {
    AudioFormat format;              // format tag rewritten as the loopback mix format would be
    std::uint16_t fileFormatTag = 0; // as written in the file (1, 3 or 0xFFFE)
    std::uint64_t dataOffset = 0;    // file offset of the first frame
    std::uint64_t frames = 0;        // complete frames in the data chunk (and in the file)
};

// Reads and checks the header of `path`: PCM 8, 16, 24, 32 bits or IEEE float 32, 64 bits,
// plain or extensible, mono or stereo, with at least one frame. On failure returns false and
// sets `error` to a sentence naming the file and the problem.
bool readWavHeader(const QString& path, WavInfo* info, QString* error);

// Converts `samples` little-endian samples of a file in `format` (as readWavHeader accepts it)
// to 32-bit floats in -1..1, written to `out` (4 bytes each, host order). The analysis reads
// only floats, so the file source hands on every format this way.
void wavSamplesToFloat(const std::uint8_t* raw, std::size_t samples, const AudioFormat& format,
                       std::uint8_t* out);

} // namespace korvelin
