/*
 * Moves blocks through a BlockRing and uses an eventfd only as a bell, so no data depends on how
 * many wake-ups arrive. take() checks the interrupt flag, then the ring, and sleeps in poll() only
 * when both have nothing, starting over after each wait. read() turns that outcome into a source's
 * status.
 */
#include "audio/source/BlockHandoff.h"

#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvelin {

BlockHandoff::BlockHandoff(int capacity)
    : m_ring(capacity), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BlockHandoff::~BlockHandoff() {
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool BlockHandoff::push(const std::uint8_t* bytes, std::size_t size, std::uint32_t frames,
                        const AudioFormat& format) {
    if (!m_active.load(std::memory_order_acquire))
        return false;
    return m_ring.push(bytes, size, frames, format);
}

void BlockHandoff::publish(bool wakeReader) {
    m_ring.publish();
    if (wakeReader)
        wake();
}

void BlockHandoff::setActive(bool active) {
    m_active.store(active, std::memory_order_release);
    m_interrupted.store(false);
    m_ring.clear();
}

void BlockHandoff::interrupt() {
    // The flag is set before the wake-up; the other way round the reader could use up the wake-up,
    // find no flag and sleep again.
    m_interrupted.store(true);
    wake();
}

void BlockHandoff::wake() const {
    const std::uint64_t one = 1;
    // The eventfd keeps its count until it is read, so a wake-up sent between the reader's look at
    // the ring and its poll() still ends that poll().
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

LoopbackSource::ReadStatus BlockHandoff::read(CaptureBlock& block, int timeoutMs,
                                              const std::atomic<bool>& sinkAvailable) {
    switch (take(block, timeoutMs)) {
    case Take::Block:
        return LoopbackSource::ReadStatus::Block;
    case Take::Interrupted:
        return LoopbackSource::ReadStatus::Interrupted;
    case Take::Timeout:
        break;
    }
    return sinkAvailable.load() ? LoopbackSource::ReadStatus::Timeout
                                : LoopbackSource::ReadStatus::Unavailable;
}

BlockHandoff::Take BlockHandoff::take(CaptureBlock& block, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_interrupted.exchange(false))
            return Take::Interrupted;
        // A block pushed just as the source went inactive is not handed on.
        if (!m_active.load(std::memory_order_acquire))
            m_ring.clear();
        else if (m_ring.pop(block))
            return Take::Block;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return Take::Timeout;
            // The cast cuts off fractions: 2.7 ms left becomes 2 and the wait 3, so poll() does
            // not time out just short of the deadline.
            wait = int(left.count()) + 1;
        }
        pollfd fd{m_wakeFd, POLLIN, 0};
        if (::poll(&fd, 1, wait) > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
            m_readerWakeups.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

} // namespace korvelin
