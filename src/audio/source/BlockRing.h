#pragma once
// A bounded ring of capture blocks between one producer (a sound server's thread) and one
// reader, made once: the producer copies a block in and publishes it without a lock, a
// system call or an allocation; the reader copies the oldest block out.
//
// The one rule for a reader that falls behind: a full ring drops its oldest block to make
// room for the newest, and counts it in dropped(). The reader therefore always finds the
// latest blocks, never more than capacity() of them, so the keys never lag the sound.
//
// Every slot is written and read as atomic words. The producer may overwrite a slot the
// reader is copying (the reader was that far behind); the reader then loses the race for the
// head counter, throws its copy away and takes the next block, so no torn block is handed on.

#include "audio/AudioFormat.h"
#include "audio/source/LoopbackSource.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvelin {

class BlockRing {
public:
    explicit BlockRing(int capacity);

    int capacity() const { return m_capacity; }
    std::size_t maxBlockBytes() const { return m_maxBlockBytes; }

    // Room for blocks of up to `bytes`; grows only, and then drops whatever waits. May
    // allocate: call it on the producer's thread (never inside push()) or before it runs.
    void reserve(std::size_t bytes);

    // Producer: copies one block in behind the others; pop() sees it after publish(). A full
    // ring drops its oldest block for it. False, and nothing kept, only for a block larger
    // than reserve() made room for.
    bool push(const std::uint8_t* bytes, std::size_t size, std::uint32_t frames,
              const AudioFormat& format);
    // Producer: lets the reader see every block pushed so far, as one batch.
    void publish() {
        m_published.store(m_pushed.load(std::memory_order_relaxed), std::memory_order_release);
    }

    // Reader: takes the oldest published block into `block` (its buffer's capacity is
    // reused); false when none waits.
    bool pop(CaptureBlock& block);

    // Any thread: the published blocks waiting.
    int size() const;
    // Any thread: the number of blocks ever pushed, a mark for dropBefore().
    std::uint64_t pushed() const { return m_pushed.load(std::memory_order_acquire); }
    // Any thread: drops the blocks pushed before `mark` (a recent pushed()) that still wait;
    // those pushed since stay.
    void dropBefore(std::uint64_t mark);
    // Any thread: drops whatever was pushed so far.
    void clear() { dropBefore(pushed()); }
    // Any thread: blocks the ring dropped because it was full.
    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    using Word = std::atomic<std::uint64_t>;
    // A slot: the size and frame count, the format, its rate, then the bytes.
    static constexpr std::size_t kHeaderWords = 3;

    Word* slot(std::uint64_t index) const {
        return m_words.get() + (index % std::uint64_t(m_capacity)) * m_slotWords;
    }

    const int m_capacity;
    // Changed only by reserve(); the reader reads them with m_storageMutex held.
    std::unique_ptr<Word[]> m_words;
    std::size_t m_slotWords = kHeaderWords;
    std::size_t m_maxBlockBytes = 0;
    // The reader holds it while it copies, so that reserve() cannot free the slots under it.
    // The producer never takes it.
    std::mutex m_storageMutex;

    // Free-running counters: blocks pushed, published, and the oldest one still waiting. The
    // head moves only by compare-and-swap, so the reader, the producer dropping the oldest
    // and a drop up to a mark never take the same block twice. Each on its own cache line.
    alignas(64) std::atomic<std::uint64_t> m_head{0};
    alignas(64) std::atomic<std::uint64_t> m_pushed{0};
    alignas(64) std::atomic<std::uint64_t> m_published{0};
    alignas(64) std::atomic<std::uint64_t> m_dropped{0};
};

} // namespace korvelin
