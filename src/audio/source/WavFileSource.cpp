/*
 * Turns a WAV file into a paced stream of float blocks. start() reads the header and opens the
 * descriptor, and setActive(true) sets the moment from which all block deadlines count. read()
 * waits for the next deadline, claims a block index under the mutex, then lets fillBlock() read
 * and convert the samples outside it. setActive() and interrupt() wake a waiting reader through
 * the condition variable.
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
    // Stored last: isOpen() and read() take a descriptor >= 0 as the sign that m_info and
    // m_blockFrames are filled in.
    m_fd.store(fd);
}

bool WavFileSource::probe(int) {
    return isOpen();
}

void WavFileSource::setActive(bool active) {
    std::lock_guard lock(m_mutex);
    // Cleared even when the active state stays the same, so an interrupt from before this call
    // does not end the next read().
    m_interrupted = false;
    if (active == m_active)
        return;
    m_active = active;
    if (active) {
        // Each activation plays the file from its start. A repeated setActive(true) has returned
        // above and does not rewind.
        m_epoch = Clock::now();
        m_nextBlock = 0;
    }
    m_wake.notify_all();
}

void WavFileSource::interrupt() {
    std::lock_guard lock(m_mutex);
    m_interrupted = true;
    m_wake.notify_all();
}

WavFileSource::Clock::time_point WavFileSource::blockDeadline(std::uint64_t index) const {
    // A block is there once its 10 ms have been "played", as on a real capture.
    const std::uint64_t framesDone = (index + 1) * m_blockFrames;
    // Computed from the index, not added up block by block, so rounding never accumulates. With
    // 480-frame blocks at 48000 Hz, index 0 is due 10 ms after the epoch and index 2 after 30 ms.
    const auto ns = std::chrono::nanoseconds(
        static_cast<std::int64_t>(framesDone * 1000000000ull / m_info.format.sampleRate));
    return m_epoch + std::chrono::duration_cast<Clock::duration>(ns);
}

LoopbackSource::ReadStatus WavFileSource::read(CaptureBlock& block, int timeoutMs) {
    const bool noTimeout = timeoutMs == kNoTimeout;
    const auto giveUp =
        noTimeout ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint64_t index = 0;
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // One interrupt ends one read(). Raised while nobody is reading, it stays set and ends
            // the next call at once.
            if (m_interrupted) {
                m_interrupted = false;
                return ReadStatus::Interrupted;
            }
            if (m_fd < 0 || !m_active) {
                if (noTimeout)
                    m_wake.wait(lock);
                else if (m_wake.wait_until(lock, giveUp) == std::cv_status::timeout)
                    return m_fd < 0 ? ReadStatus::Unavailable : ReadStatus::Timeout;
                continue;
            }
            const auto now = Clock::now();
            const auto deadline = blockDeadline(m_nextBlock);
            // Tested before giveUp, so a block that is already due is delivered even with a
            // timeout of 0.
            if (now >= deadline)
                break;
            if (now >= giveUp)
                return ReadStatus::Timeout;
            m_wake.wait_until(lock, std::min(deadline, giveUp));
        }
        // Late by more than a couple of blocks: skip what the keys can no longer follow.
        const auto behind = Clock::now() - blockDeadline(m_nextBlock);
        const auto blockTime = std::chrono::nanoseconds(
            static_cast<std::int64_t>(m_blockFrames * 1000000000ull / m_info.format.sampleRate));
        // Whole blocks of delay. With 10 ms blocks, 35 ms behind gives 3, which is over the limit,
        // so three blocks are skipped and the newest one due is delivered.
        const auto lag = std::uint64_t(behind / blockTime);
        if (lag > kMaxLagBlocks)
            m_nextBlock += lag;
        index = m_nextBlock++;
    }
    fillBlock(block, index);
    return ReadStatus::Block;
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

    // Position in the looped file. With 1000 frames and 480-frame blocks, index 2 starts at frame
    // 960, takes 40 frames there and the other 440 from the start.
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
            // Unsigned 8-bit samples have their midpoint at 0x80, wider ones at 0. Filling from
            // `filled` also silences what this short read did bring.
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
