/*
 * Plays a WAV file as an endless stream of fixed-size blocks. start() reads the header, sets the
 * pace and opens the file; from then on the base class asks fillBlock() for blocks by index. Each
 * block's place in the file follows from its index alone, so no read position is kept between
 * calls.
 */
#include "audio/source/WavFileSource.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace korvelin {

WavFileSource::WavFileSource(QString path) : m_path(std::move(path)) {}

WavFileSource::~WavFileSource() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void WavFileSource::start() {
    if (m_fd >= 0)
        return;
    if (!readWavHeader(m_path, &m_info, &m_error))
        return;
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_error = QStringLiteral("%1: cannot open the file (%2)")
                      .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_blockFrames = m_info.format.blockFrames();
    setPace(m_blockFrames, m_info.format.sampleRate);
    // Stored last: isOpen() and canPlay() look only at the descriptor, so the header, block size
    // and pace must be complete before it turns non-negative.
    m_fd.store(fd);
}

bool WavFileSource::probe(int) {
    return isOpen();
}

AudioFormat WavFileSource::blockFormat() const {
    // The analysis reads 32-bit float samples, as the loopback of a sound server delivers them.
    AudioFormat format = m_info.format;
    format.formatTag = kFormatTagFloat;
    format.bitsPerSample = 32;
    return format;
}

void WavFileSource::fillBlock(CaptureBlock& block, std::uint64_t index) {
    const std::uint32_t frameBytes = m_info.format.bytesPerFrame();
    block.format = blockFormat();
    block.frames = m_blockFrames;
    m_raw.resize(std::size_t(m_blockFrames) * frameBytes);

    // With 480-frame blocks and a 1000-frame file, block 2 starts at frame 960: the loop reads the
    // last 40 frames, wraps to 0 and reads 440 more. The header check guarantees at least one
    // frame, so the modulo never divides by zero.
    std::uint64_t frame = (index * m_blockFrames) % m_info.frames;
    std::size_t filled = 0;
    while (filled < m_raw.size()) {
        const std::uint64_t framesLeftInFile = m_info.frames - frame;
        const std::size_t want =
            std::min<std::uint64_t>(m_raw.size() - filled, framesLeftInFile * frameBytes);
        const ssize_t got = ::pread(m_fd, m_raw.data() + filled, want,
                                    off_t(m_info.dataOffset + frame * frameBytes));
        if (got < ssize_t(want)) {
            // The file shrank or failed under us: the rest of the block is silence.
            const bool unsigned8 = m_info.format.bitsPerSample == 8;
            // 8-bit WAV samples are unsigned with their midpoint at 0x80; the other formats are
            // silent at zero.
            std::memset(m_raw.data() + filled, unsigned8 ? 0x80 : 0, m_raw.size() - filled);
            break;
        }
        filled += want;
        frame += want / frameBytes;
        if (frame >= m_info.frames)
            frame = 0; // loop to the start
    }

    const std::size_t samples = std::size_t(m_blockFrames) * m_info.format.channels;
    block.bytes.resize(samples * 4);
    wavSamplesToFloat(m_raw.data(), samples, m_info.format, block.bytes.data());
}

} // namespace korvelin
