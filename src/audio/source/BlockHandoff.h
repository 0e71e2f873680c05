#pragma once
// Hands captured blocks from a sound server's thread to the capture thread, for every source
// that captures on a thread of its own.
//
// The server's side pushes blocks and publishes each callback's blocks as one batch, then
// wakes the reader: no lock, no allocation, the only system call a write to an eventfd. The
// reader takes them in take(), waiting on that eventfd. A reader that falls behind loses the
// oldest blocks, counted in dropped() (BlockRing's rule), so what it takes is at most
// capacity() blocks old.
//
// A closed stream's blocks can be dropped up to a mark, leaving the next stream's first
// ones; going inactive drops everything and refuses new blocks until activated again.

#include "audio/source/BlockRing.h"

#include <atomic>
#include <cstdint>

namespace korvelin {

class BlockHandoff {
public:
    explicit BlockHandoff(int capacity);
    ~BlockHandoff();
    BlockHandoff(const BlockHandoff&) = delete;
    BlockHandoff& operator=(const BlockHandoff&) = delete;

    int capacity() const { return m_ring.capacity(); }

    // Room for blocks of up to `bytes` (see BlockRing::reserve: the producer's thread or
    // before it runs).
    void reserve(std::size_t bytes) { m_ring.reserve(bytes); }

    // --- server's thread -------------------------------------------------------------------

    // Queues one block for the next publish(); false (nothing kept) while inactive or for a
    // block larger than reserved.
    bool push(const std::uint8_t* bytes, std::size_t size, std::uint32_t frames,
              const AudioFormat& format);
    // Lets the reader see what was pushed; wakes it when `wakeReader` (a source may let a
    // long silence collect several batches per wake-up).
    void publish(bool wakeReader = true);

    // --- any thread ------------------------------------------------------------------------

    // While inactive nothing is queued and take() finds nothing; either call drops what
    // waits and a pending interrupt().
    void setActive(bool active);
    bool active() const { return m_active.load(std::memory_order_acquire); }
    // A mark for dropStale(): everything pushed so far.
    std::uint64_t mark() const { return m_ring.pushed(); }
    // Drops the blocks pushed before `mark` that still wait (those of a stream that closed).
    void dropStale(std::uint64_t mark) { m_ring.dropBefore(mark); }
    // Makes the current or the next take() return Interrupted at once (one-shot).
    void interrupt();
    // Blocks lost because the reader fell behind.
    std::uint64_t dropped() const { return m_ring.dropped(); }
    // Times the reader woke from its wait.
    std::uint64_t readerWakeups() const { return m_readerWakeups.load(std::memory_order_relaxed); }

    // --- reader ----------------------------------------------------------------------------

    enum class Take { Block, Timeout, Interrupted };
    // The oldest waiting block, waiting at most `timeoutMs` (-1: until a block or an
    // interrupt comes).
    Take take(CaptureBlock& block, int timeoutMs);
    // take() as a source's read() answers it: a time-out while there is no sink to record
    // from (read after the wait) means the source is unavailable.
    LoopbackSource::ReadStatus read(CaptureBlock& block, int timeoutMs,
                                    const std::atomic<bool>& sinkAvailable);

private:
    void wake() const;

    BlockRing m_ring;
    int m_wakeFd = -1;
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_interrupted{false};
    std::atomic<std::uint64_t> m_readerWakeups{0};
};

} // namespace korvelin
