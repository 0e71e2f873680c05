#pragma once
// Builds RIFF/WAVE files for tests, including deliberately broken ones.

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace testsupport {

struct WavSpec {
    std::uint16_t formatTag = 1; // 1 PCM, 3 IEEE float
    std::uint16_t channels = 2;
    std::uint32_t sampleRate = 48000;
    std::uint16_t bitsPerSample = 16;
    bool extensible = false; // write tag 0xFFFE with formatTag as the sub-format
    int blockAlign = -1;     // -1: channels * bits / 8
};

QByteArray le16(std::uint16_t value);
QByteArray le32(std::uint32_t value);
// A chunk: id, little-endian size, body, pad byte when the size is odd.
QByteArray riffChunk(const char id[4], const QByteArray& body);
// The "fmt " chunk body of `spec` (16 bytes, or 40 when extensible).
QByteArray formatBody(const WavSpec& spec);
// "RIFF" size "WAVE" followed by the chunks.
QByteArray riffFile(const QByteArray& chunks);
// A complete file: fmt chunk then data chunk.
QByteArray wavFile(const WavSpec& spec, const QByteArray& data);
bool writeFile(const QString& path, const QByteArray& bytes);

} // namespace testsupport
