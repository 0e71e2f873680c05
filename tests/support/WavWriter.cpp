/*
 * Builds WAV files in memory, from little-endian numbers through chunks to the RIFF header, and
 * writes bytes to disk. wavFile covers the usual format and data pair; riffChunk and riffFile can
 * be combined directly for other layouts. The WavSpec values are not checked, so a header may
 * disagree with its data.
 */
#include "WavWriter.h"

#include <QFile>

namespace testsupport {

QByteArray le16(std::uint16_t value) {
    const char bytes[2] = {char(value & 0xFF), char(value >> 8)};
    return QByteArray(bytes, 2);
}

QByteArray le32(std::uint32_t value) {
    const char bytes[4] = {char(value & 0xFF), char((value >> 8) & 0xFF),
                           char((value >> 16) & 0xFF), char(value >> 24)};
    return QByteArray(bytes, 4);
}

QByteArray riffChunk(const char id[4], const QByteArray& body) {
    QByteArray chunk(id, 4);
    chunk += le32(std::uint32_t(body.size()));
    chunk += body;
    // The pad byte is not counted in the size: a 3-byte body records 3 but takes 12 bytes with its
    // header.
    if (body.size() % 2)
        chunk += '\0';
    return chunk;
}

QByteArray formatBody(const WavSpec& spec) {
    // A negative blockAlign means compute it: 2 channels of 16 bits give 4.
    const std::uint16_t align = spec.blockAlign >= 0
                                    ? std::uint16_t(spec.blockAlign)
                                    : std::uint16_t(spec.channels * spec.bitsPerSample / 8);
    QByteArray body;
    body += le16(spec.extensible ? 0xFFFE : spec.formatTag);
    body += le16(spec.channels);
    body += le32(spec.sampleRate);
    body += le32(spec.sampleRate * align);
    body += le16(align);
    body += le16(spec.bitsPerSample);
    if (spec.extensible) {
        // Counts the extension bytes after this field: 2 + 4 + 2 + 14.
        body += le16(22);
        body += le16(spec.bitsPerSample);             // valid bits
        body += le32(spec.channels == 1 ? 0x4 : 0x3); // channel mask
        body += le16(spec.formatTag);                 // sub-format GUID
        body += QByteArray("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    return body;
}

QByteArray riffFile(const QByteArray& chunks) {
    QByteArray file("RIFF");
    // The 4 is for "WAVE"; the 8 bytes before it are not counted.
    file += le32(std::uint32_t(4 + chunks.size()));
    file += "WAVE";
    file += chunks;
    return file;
}

QByteArray wavFile(const WavSpec& spec, const QByteArray& data) {
    return riffFile(riffChunk("fmt ", formatBody(spec)) + riffChunk("data", data));
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace testsupport
