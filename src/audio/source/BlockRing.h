#pragma once
// A bounded single-producer, single-consumer ring of capture blocks, made once: the producer
// (a sound server's real-time thread) fills a slot and publishes it without a lock, a system
// call or an allocation; the consumer copies the oldest block out. A full ring refuses the
// newest block instead of growing, so the keys never lag far behind the sound.

#include "audio/AudioFormat.h"
#include "audio/source/LoopbackSource.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace korvelin {

template <int Capacity, std::size_t MaxBlockBytes> class BlockRing {
public:
    BlockRing() {
        for (Slot& slot : m_slots)
            slot.bytes = std::make_unique<std::uint8_t[]>(MaxBlockBytes);
    }

    static constexpr int capacity() { return Capacity; }
    static constexpr std::size_t maxBlockBytes() { return MaxBlockBytes; }

    // Producer: copies one block in; false (and nothing kept) when the ring is full or the
    // block is larger than a slot.
    bool push(const std::uint8_t* bytes, std::size_t size, std::uint32_t frames,
              const AudioFormat& format) {
        const std::uint32_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) >= std::uint32_t(Capacity) ||
            size > MaxBlockBytes)
            return false;
        Slot& slot = m_slots[tail % Capacity];
        std::memcpy(slot.bytes.get(), bytes, size);
        slot.size = size;
        slot.frames = frames;
        slot.format = format;
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer: the number of blocks waiting.
    int size() const {
        return int(m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_relaxed));
    }

    // Consumer: takes the oldest block into `block` (its buffer's capacity is reused); false
    // when empty.
    bool pop(CaptureBlock& block) {
        const std::uint32_t head = m_head.load(std::memory_order_relaxed);
        const std::uint32_t tail = m_tail.load(std::memory_order_acquire);
        if (head == tail)
            return false;
        const Slot& slot = m_slots[head % Capacity];
        block.bytes.resize(slot.size);
        std::memcpy(block.bytes.data(), slot.bytes.get(), slot.size);
        block.frames = slot.frames;
        block.format = slot.format;
        block.more = tail - head > 1;
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Any thread: the number of blocks ever pushed, a mark for dropBefore().
    std::uint32_t pushed() const { return m_tail.load(std::memory_order_acquire); }

    // Consumer: drops the blocks pushed before `mark` (a recent pushed()) that still wait;
    // those pushed since stay.
    void dropBefore(std::uint32_t mark) {
        if (std::int32_t(mark - m_head.load(std::memory_order_relaxed)) > 0)
            m_head.store(mark, std::memory_order_release);
    }

    // Consumer: drops whatever waits.
    void clear() {
        m_head.store(m_tail.load(std::memory_order_acquire), std::memory_order_release);
    }

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        std::uint32_t frames = 0;
        AudioFormat format;
    };
    std::array<Slot, Capacity> m_slots;
    // Free-running counters; the difference is the fill. Each on its own cache line.
    alignas(64) std::atomic<std::uint32_t> m_head{0};
    alignas(64) std::atomic<std::uint32_t> m_tail{0};
};

} // namespace korvelin
