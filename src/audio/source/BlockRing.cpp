/*
 * Keeps blocks in slots of atomic words, addressed by upward-running counters taken modulo the
 * capacity. push() writes at the pushed counter; pop() copies from the head and only then claims
 * the block by moving the head. The reader, a full ring and dropBefore() compete for that one
 * counter, and whoever moves it first decides what becomes of the block. push() keeps nothing
 * until reserve() has made the slots.
 */
#include "audio/source/BlockRing.h"

#include <algorithm>
#include <cstring>

namespace korvelin {

namespace {

std::uint64_t packFormat(const AudioFormat& format) {
    // Tag in the low 16 bits, channels from bit 16, sample size from bit 32: 3, 2 and 32 pack to
    // 0x2000020003.
    return std::uint64_t(format.formatTag) | std::uint64_t(format.channels) << 16 |
           std::uint64_t(format.bitsPerSample) << 32;
}

AudioFormat unpackFormat(std::uint64_t word, std::uint32_t sampleRate) {
    AudioFormat format;
    format.formatTag = std::uint16_t(word);
    format.channels = std::uint16_t(word >> 16);
    format.bitsPerSample = std::uint16_t(word >> 32);
    format.sampleRate = sampleRate;
    return format;
}

// Signed distance between two free-running counters.
std::int64_t ahead(std::uint64_t a, std::uint64_t b) {
    return std::int64_t(a - b);
}

} // namespace

BlockRing::BlockRing(int capacity) : m_capacity(std::max(capacity, 1)) {}

void BlockRing::reserve(std::size_t bytes) {
    if (bytes <= m_maxBlockBytes && m_words)
        return;
    // Rounded up to whole words: 10 bytes take 2, with the header 5 per slot.
    const std::size_t slotWords = kHeaderWords + (bytes + 7) / 8;
    auto words = std::make_unique<Word[]>(slotWords * std::size_t(m_capacity));
    {
        std::lock_guard lock(m_storageMutex);
        m_words = std::move(words);
        m_slotWords = slotWords;
        m_maxBlockBytes = bytes;
    }
    clear(); // what waits was in the old slots
}

bool BlockRing::push(const std::uint8_t* bytes, std::size_t size, std::uint32_t frames,
                     const AudioFormat& format) {
    if (size > m_maxBlockBytes || !m_words)
        return false;
    const std::uint64_t index = m_pushed.load(std::memory_order_relaxed);
    std::uint64_t head = m_head.load(std::memory_order_acquire);
    // With capacity 4, index 6 and head 2 the head goes to 3, and block 6 takes slot 2 from block
    // 2. A failed exchange reloads head; if the reader has made room by then, nothing counts as
    // dropped.
    while (ahead(index, head) >= m_capacity) {
        // Full: the oldest block goes, unless the reader or a drop took it meanwhile.
        if (m_head.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    Word* words = slot(index);
    words[0].store(std::uint64_t(size) | std::uint64_t(frames) << 32, std::memory_order_relaxed);
    words[1].store(packFormat(format), std::memory_order_relaxed);
    words[2].store(format.sampleRate, std::memory_order_relaxed);
    Word* data = words + kHeaderWords;
    for (std::size_t offset = 0; offset < size; offset += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + offset, std::min<std::size_t>(8, size - offset));
        data[offset / 8].store(word, std::memory_order_relaxed);
    }
    m_pushed.store(index + 1, std::memory_order_release);
    return true;
}

bool BlockRing::pop(CaptureBlock& block) {
    std::lock_guard lock(m_storageMutex);
    for (;;) {
        std::uint64_t head = m_head.load(std::memory_order_acquire);
        const std::uint64_t published = m_published.load(std::memory_order_acquire);
        // The head can be past the published count, since a full ring or dropBefore() may discard
        // blocks not yet published; the signed test reads that as empty.
        if (ahead(published, head) <= 0)
            return false;
        const Word* words = slot(head);
        const std::uint64_t sizeFrames = words[0].load(std::memory_order_relaxed);
        // A slot overwritten under the copy may say anything: never copy past its end.
        const std::size_t size = std::min(std::size_t(std::uint32_t(sizeFrames)), m_maxBlockBytes);
        // Filled before the claim below, so a lost race followed by an empty ring returns false
        // with these bytes already changed.
        block.bytes.resize(size);
        const Word* data = words + kHeaderWords;
        for (std::size_t offset = 0; offset < size; offset += 8) {
            const std::uint64_t word = data[offset / 8].load(std::memory_order_relaxed);
            std::memcpy(block.bytes.data() + offset, &word,
                        std::min<std::size_t>(8, size - offset));
        }
        const std::uint64_t format = words[1].load(std::memory_order_relaxed);
        const auto rate = std::uint32_t(words[2].load(std::memory_order_relaxed));
        // Taking the head proves the producer did not reach the slot during the copy.
        if (!m_head.compare_exchange_strong(head, head + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            continue;
        block.frames = std::uint32_t(sizeFrames >> 32);
        block.format = unpackFormat(format, rate);
        // A successful exchange leaves head at its old value: with block 5 taken and 7 published,
        // 7 - 6 = 1, so more is true.
        block.more = ahead(m_published.load(std::memory_order_acquire), head + 1) > 0;
        return true;
    }
}

int BlockRing::size() const {
    const std::uint64_t head = m_head.load(std::memory_order_acquire);
    const std::int64_t waiting = ahead(m_published.load(std::memory_order_acquire), head);
    // The counters are read at different moments, so the raw difference can fall outside this
    // range.
    return int(std::clamp<std::int64_t>(waiting, 0, m_capacity));
}

void BlockRing::dropBefore(std::uint64_t mark) {
    std::uint64_t head = m_head.load(std::memory_order_acquire);
    // A failed exchange reloads head and the distance is tested again, so a head already past the
    // mark is never moved back. These drops do not enter dropped().
    while (ahead(mark, head) > 0 &&
           !m_head.compare_exchange_weak(head, mark, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
}

} // namespace korvelin
