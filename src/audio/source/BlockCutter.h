#pragma once
// Cuts a sound server's stream of interleaved frames into the analysis's blocks, whatever
// sizes the server hands over.
//
// After a block of digital silence, zero frames at the head of the next block are held back
// and let go when sound comes: the first block of a sound then starts with it. The analysis
// reads a block from its head, so a sound that began in the middle of a block would only be
// seen a block later. A silence that goes on still gives its blocks at the usual pace.
//
// For the same reason the first block of such a sound can go early (flush()): once the part
// the analysis reads is in, waiting for the rest would only hold the keys back.
//
// Real-time safe: feed() neither allocates nor locks. configure() allocates only when the
// block is larger than any before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvelin {

class BlockCutter {
public:
    // Room for blocks up to `bytes`, so that configure() need not allocate for them.
    void reserve(std::size_t bytes) { m_block.reserve(bytes); }

    // Blocks of `blockBytes`, frames of `frameBytes`; drops what was collected. `headBytes`
    // is how much of a block the analysis reads (all of it when 0), for flush().
    void configure(std::size_t blockBytes, std::size_t frameBytes, std::size_t headBytes = 0) {
        m_block.resize(blockBytes);
        m_frameBytes = std::max<std::size_t>(frameBytes, 1);
        const std::size_t headFrames = (headBytes + m_frameBytes - 1) / m_frameBytes;
        m_headBytes = headBytes == 0 ? blockBytes : std::min(headFrames * m_frameBytes, blockBytes);
        discard();
    }

    // What was collected no longer joins up with what comes next (a hole in the stream).
    void discard() {
        m_filled = 0;
        m_zeroSoFar = true;
        m_afterSilence = true;
        m_onset = false;
    }

    std::size_t blockBytes() const { return m_block.size(); }

    // Appends `bytes`; calls onBlock(const std::uint8_t* block, std::size_t bytes, bool silent)
    // for every block completed, in order. `block` is valid during the call only.
    template <class OnBlock>
    void feed(const std::uint8_t* data, std::size_t bytes, OnBlock&& onBlock) {
        const std::size_t blockBytes = m_block.size();
        if (blockBytes == 0)
            return;
        while (bytes > 0) {
            std::size_t take = std::min(bytes, blockBytes - m_filled);
            bool zero = m_zeroSoFar && allZero(data, take);
            if (m_afterSilence && m_zeroSoFar && !zero && m_filled % m_frameBytes == 0) {
                // Sound after silence: the block starts at the frame where it begins.
                const std::size_t first = firstNonZero(data, take);
                const std::size_t skip = first - first % m_frameBytes;
                m_onset = true;
                if (m_filled > 0 || skip > 0) {
                    m_filled = 0;
                    data += skip;
                    bytes -= skip;
                    take = std::min(bytes, blockBytes);
                }
            }
            std::memcpy(m_block.data() + m_filled, data, take);
            m_filled += take;
            m_zeroSoFar = zero;
            data += take;
            bytes -= take;
            if (m_filled < blockBytes)
                break;
            const bool silent = m_zeroSoFar;
            m_filled = 0;
            m_zeroSoFar = true;
            m_afterSilence = silent;
            m_onset = false;
            onBlock(static_cast<const std::uint8_t*>(m_block.data()), blockBytes, silent);
        }
    }

    // Hands over the first block of a sound after silence before it is whole, with what has
    // come so far, once the analysed head is in; the next block carries on from there. Call
    // it when everything the server handed over has been fed. onBlock as for feed().
    template <class OnBlock> void flush(OnBlock&& onBlock) {
        // feed() hands a whole block over at once, so what waits here is always short of one.
        if (!m_onset || m_filled < m_headBytes)
            return;
        const std::size_t bytes = m_filled;
        m_filled = 0;
        m_zeroSoFar = true;
        m_afterSilence = false;
        m_onset = false;
        onBlock(static_cast<const std::uint8_t*>(m_block.data()), bytes, false);
    }

private:
    static bool allZero(const std::uint8_t* data, std::size_t bytes) {
        return std::all_of(data, data + bytes, [](std::uint8_t byte) { return byte == 0; });
    }
    static std::size_t firstNonZero(const std::uint8_t* data, std::size_t bytes) {
        return std::size_t(
            std::find_if(data, data + bytes, [](std::uint8_t byte) { return byte != 0; }) - data);
    }

    std::vector<std::uint8_t> m_block;
    std::size_t m_frameBytes = 1;
    std::size_t m_headBytes = 0;
    std::size_t m_filled = 0;
    // Everything collected for the current block is zero.
    bool m_zeroSoFar = true;
    // The last block was digital silence (or none has come yet).
    bool m_afterSilence = true;
    // The current block started with a sound after silence.
    bool m_onset = false;
};

} // namespace korvelin
