/*
 * Hands out blocks at the speed they would be played, without a thread of its own. setActive()
 * fixes the moment block 0 began, and read() sleeps on a condition variable until the next block's
 * time has passed, then lets fillBlock() make it on the caller's thread. One mutex guards the
 * pace, the epoch, the block counter and the two flags; setActive() and interrupt() wake a
 * sleeping reader so that it looks at them again.
 */
#include "audio/source/PacedSource.h"

#include <algorithm>

namespace korvelin {

void PacedSource::setPace(std::uint32_t blockFrames, std::uint32_t sampleRate) {
    std::lock_guard lock(m_mutex);
    // Neither may be 0: the rate divides in framesTime(), and a block of no frames would last no
    // time and divide by zero in read().
    m_blockFrames = std::max<std::uint32_t>(blockFrames, 1);
    m_sampleRate = std::max<std::uint32_t>(sampleRate, 1);
}

void PacedSource::setActive(bool active) {
    std::lock_guard lock(m_mutex);
    m_interrupted = false;
    if (active == m_active)
        return;
    m_active = active;
    if (active) {
        m_epoch = Clock::now();
        m_nextBlock = 0;
    }
    m_wake.notify_all();
}

void PacedSource::interrupt() {
    std::lock_guard lock(m_mutex);
    m_interrupted = true;
    m_wake.notify_all();
}

PacedSource::Clock::duration PacedSource::framesTime(std::uint64_t frames) const {
    const auto ns = std::chrono::nanoseconds(std::int64_t(frames * 1000000000ull / m_sampleRate));
    return std::chrono::duration_cast<Clock::duration>(ns);
}

PacedSource::Clock::time_point PacedSource::blockDeadline(std::uint64_t index) const {
    // A block is there once its time has been "played", as on a real capture.
    return m_epoch + framesTime((index + 1) * m_blockFrames);
}

LoopbackSource::ReadStatus PacedSource::read(CaptureBlock& block, int timeoutMs) {
    const bool noTimeout = timeoutMs == kNoTimeout;
    const auto giveUp =
        noTimeout ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint64_t index = 0;
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_interrupted) {
                m_interrupted = false;
                return ReadStatus::Interrupted;
            }
            if (!canPlay() || !m_active) {
                if (noTimeout)
                    m_wake.wait(lock);
                else if (m_wake.wait_until(lock, giveUp) == std::cv_status::timeout)
                    return canPlay() ? ReadStatus::Timeout : ReadStatus::Unavailable;
                continue;
            }
            const auto now = Clock::now();
            const auto deadline = blockDeadline(m_nextBlock);
            if (now >= deadline)
                break;
            if (now >= giveUp)
                return ReadStatus::Timeout;
            m_wake.wait_until(lock, std::min(deadline, giveUp));
        }
        // Late by more than a couple of blocks: skip what the keys can no longer follow.
        const auto lag =
            std::uint64_t((Clock::now() - blockDeadline(m_nextBlock)) / framesTime(m_blockFrames));
        // The lag counts whole blocks past the deadline. With 10 ms blocks, 25 ms late gives 2 and
        // the block is still delivered; 35 ms gives 3 and three blocks are skipped.
        if (lag > kMaxLagBlocks)
            m_nextBlock += lag;
        index = m_nextBlock++;
    }
    fillBlock(block, index);
    return ReadStatus::Block;
}

} // namespace korvelin
