/*
 * Turns the header of a RIFF/WAVE file into a checked description of its audio, and raw sample
 * data in such a format into floats. The header reader first collects the fields of the format and
 * data chunks in whatever order they come, then tests them together, so an unsupported format is
 * reported only after the chunk walk. The conversion does no checks of its own: it relies on the
 * bit depth, tag and packing that the header reader let through. No state is kept between calls.
 */
#include "audio/source/WavFile.h"

#include <QFile>
#include <cstring>

namespace korvelin {

namespace {

// The cast to an unsigned byte comes first because char may be signed, and a byte from 0x80 up
// would otherwise fill the high bits with ones. Bytes 44 AC give 0xAC44, 44100.
std::uint16_t le16(const char* p) {
    return std::uint16_t(std::uint8_t(p[0]) | std::uint8_t(p[1]) << 8);
}

std::uint32_t le32(const char* p) {
    // Each byte is widened before its shift: as a plain int, a top byte from 0x80 up would be
    // shifted into the sign bit.
    return std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8 |
           std::uint32_t(std::uint8_t(p[2])) << 16 | std::uint32_t(std::uint8_t(p[3])) << 24;
}

// KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT: the tag in the first two bytes, then this tail.
constexpr unsigned char kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Returns false in every case, so a caller can report and leave in one statement; a null `error`
// just drops the text.
bool fail(QString* error, const QString& path, const QString& reason) {
    if (error)
        *error = QStringLiteral("%1: %2").arg(path, reason);
    return false;
}

// Little-endian sample `i` of raw file data as a float in -1..1.
float sampleAt(const std::uint8_t* raw, std::size_t i, const AudioFormat& format) {
    switch (format.bitsPerSample) {
    case 8: // unsigned, 128 is silence
        // Byte 0 gives -1.0 and 255 gives 127/128, so full positive scale is never quite reached.
        return (float(raw[i]) - 128.0f) / 128.0f;
    case 16: {
        const std::uint8_t* p = raw + 2 * i;
        return float(std::int16_t(std::uint16_t(p[0] | p[1] << 8))) / 32768.0f;
    }
    case 24: {
        const std::uint8_t* p = raw + 3 * i;
        // Into the top three bytes of 32 bits, so the sign comes with it.
        const auto value = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                        std::uint32_t(p[2]) << 24);
        return float(value) / 2147483648.0f;
    }
    case 32: {
        std::uint32_t bits;
        std::memcpy(&bits, raw + 4 * i, 4);
        // Any other tag is read as integer, so an extensible float file depends on the tag
        // rewritten at the end of readWavHeader.
        if (format.formatTag == kFormatTagFloat) {
            float value;
            std::memcpy(&value, &bits, 4);
            return value;
        }
        return float(std::int32_t(bits)) / 2147483648.0f;
    }
    // Needs no look at the tag, since readWavHeader accepts 64 bits only for float.
    case 64: {
        double value;
        std::memcpy(&value, raw + 8 * i, 8);
        return float(value);
    }
    }
    return 0.0f;
}

} // namespace

// `samples` counts single values over all channels, not frames, and `out` needs four bytes for
// each. Input narrower than 32 bits must not share its buffer with `out`, as the writes would
// overtake the reads.
void wavSamplesToFloat(const std::uint8_t* raw, std::size_t samples, const AudioFormat& format,
                       std::uint8_t* out) {
    for (std::size_t i = 0; i < samples; ++i) {
        const float value = sampleAt(raw, i, format);
        std::memcpy(out + 4 * i, &value, 4);
    }
}

bool readWavHeader(const QString& path, WavInfo* info, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, path,
                    QStringLiteral("cannot open the file (%1)").arg(file.errorString()));
    const std::uint64_t fileSize = std::uint64_t(file.size());

    char riff[12];
    if (file.read(riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return fail(error, path, QStringLiteral("not a WAV file (no RIFF/WAVE header)"));

    bool haveFormat = false;
    bool haveData = false;
    std::uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    std::uint32_t rate = 0;
    SubFormat subFormat = SubFormat::Other;
    std::uint64_t dataOffset = 0, dataBytes = 0;

    // The RIFF size is often wrong in files written by streaming tools; walk the chunks by
    // the real file size instead.
    std::uint64_t offset = 12;
    // Stops once both chunks are found, so the audio itself is not read. A failed seek or read
    // also ends the walk, and the checks below then name what is missing.
    while (offset + 8 <= fileSize && !(haveFormat && haveData)) {
        char head[8];
        if (!file.seek(qint64(offset)) || file.read(head, 8) != 8)
            break;
        // Held in 64 bits so that adding a chunk size near 4 GiB to the offset does not wrap.
        const std::uint64_t size = le32(head + 4);
        const std::uint64_t body = offset + 8;
        if (std::memcmp(head, "fmt ", 4) == 0 && !haveFormat) {
            if (size < 16)
                return fail(error, path,
                            QStringLiteral("format chunk too short (%1 bytes)").arg(size));
            char fmt[40] = {};
            // Reads at most the 40 bytes of the extensible layout; longer chunks are skipped over
            // by their stated size.
            const qint64 want = qint64(size < 40 ? size : 40);
            if (file.read(fmt, want) != want)
                return fail(error, path, QStringLiteral("format chunk cut short"));
            tag = le16(fmt);
            channels = le16(fmt + 2);
            rate = le32(fmt + 4);
            blockAlign = le16(fmt + 12);
            bits = le16(fmt + 14);
            if (tag == kFormatTagExtensible) {
                if (size < 40)
                    return fail(
                        error, path,
                        QStringLiteral("extensible format chunk too short (%1 bytes)").arg(size));
                const std::uint16_t subTag = le16(fmt + 24);
                const bool knownTail = std::memcmp(fmt + 26, kSubFormatTail, 14) == 0;
                if (knownTail && subTag == kFormatTagPcm)
                    subFormat = SubFormat::Pcm;
                else if (knownTail && subTag == kFormatTagFloat)
                    subFormat = SubFormat::Float;
            } else if (tag == kFormatTagPcm) {
                subFormat = SubFormat::Pcm;
            } else if (tag == kFormatTagFloat) {
                subFormat = SubFormat::Float;
            }
            haveFormat = true;
        } else if (std::memcmp(head, "data", 4) == 0 && !haveData) {
            dataOffset = body;
            // The loop condition keeps `body` within the file, so the subtraction cannot wrap.
            // With 1000 bytes in the file, a body at 44 and a stated size of 0xFFFFFFFF, 956 bytes
            // remain.
            dataBytes = size <= fileSize - body ? size : fileSize - body;
            haveData = true;
        }
        // Chunks start on even offsets, so an odd size has a pad byte: a body at 20 with 5 bytes
        // puts the next chunk at 26.
        offset = body + size + (size & 1);
    }

    if (!haveFormat)
        return fail(error, path, QStringLiteral("no format chunk"));
    if (subFormat == SubFormat::Other)
        return fail(
            error, path,
            QStringLiteral("unsupported format tag 0x%1 (only PCM and IEEE float are played)")
                .arg(tag, 0, 16));
    if (subFormat == SubFormat::Pcm && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail(error, path,
                    QStringLiteral("unsupported PCM bit depth %1 (8, 16, 24 or 32)").arg(bits));
    if (subFormat == SubFormat::Float && bits != 32 && bits != 64)
        return fail(error, path,
                    QStringLiteral("unsupported float bit depth %1 (32 or 64)").arg(bits));
    if (channels != 1 && channels != 2)
        return fail(error, path,
                    QStringLiteral("unsupported channel count %1 (mono or stereo)").arg(channels));
    if (rate < 1000 || rate > 768000)
        return fail(error, path, QStringLiteral("unsupported sample rate %1 Hz").arg(rate));
    // Samples must be packed, because sampleAt steps by the bit depth alone: 24-bit stereo has to
    // have a block align of 6, and 8 is refused.
    const std::uint32_t frameBytes = std::uint32_t(channels) * bits / 8;
    if (blockAlign != frameBytes)
        return fail(error, path,
                    QStringLiteral("block align %1 does not match %2 channel(s) of %3 bits")
                        .arg(blockAlign)
                        .arg(channels)
                        .arg(bits));
    if (!haveData)
        return fail(error, path, QStringLiteral("no data chunk"));
    if (dataBytes < frameBytes)
        return fail(error, path, QStringLiteral("no audio frames in the data chunk"));

    if (info) {
        info->format.formatTag = rewriteFormatTag(tag, subFormat);
        info->format.channels = channels;
        info->format.sampleRate = rate;
        info->format.bitsPerSample = bits;
        info->fileFormatTag = tag;
        info->dataOffset = dataOffset;
        // Drops a partial last frame: 956 bytes in frames of 6 give 159. The channel and depth
        // checks above keep the divisor from being zero.
        info->frames = dataBytes / frameBytes;
    }
    return true;
}

} // namespace korvelin
