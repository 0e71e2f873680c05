// The ring between a sound server's real-time thread and the capture thread: blocks arrive
// whole and in order across the two threads, and a full ring refuses instead of growing.

#include "audio/source/BlockRing.h"

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

using korvelin::AudioFormat;
using korvelin::BlockRing;
using korvelin::CaptureBlock;

namespace {
// Float samples on two channels take 8 bytes a frame, the factor 8 in kBlockBytes.
const AudioFormat kStereo48{korvelin::kFormatTagFloat, 2, 48000, 32};
// 480 frames of 8 bytes make 3840 bytes, 10 ms at 48 kHz. It is also the slot size, so these
// blocks fill a slot exactly.
constexpr std::size_t kBlockBytes = 480 * 8;
using Ring = BlockRing<4, kBlockBytes>;

std::vector<std::uint8_t> filled(std::uint8_t value) {
    return std::vector<std::uint8_t>(kBlockBytes, value);
}
} // namespace

class TestBlockRing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fullRingRefusesTheNewest();
    void dropBeforeKeepsWhatCameAfterTheMark();
    void blocksCrossThreadsWholeAndInOrder();
};

void TestBlockRing::fullRingRefusesTheNewest() {
    Ring ring;
    for (std::uint8_t i = 1; i <= 4; ++i)
        QVERIFY(ring.push(filled(i).data(), kBlockBytes, 480, kStereo48));
    QVERIFY(!ring.push(filled(5).data(), kBlockBytes, 480, kStereo48));
    QVERIFY(!ring.push(filled(6).data(), kBlockBytes + 1, 480, kStereo48)); // larger than a slot
    QCOMPARE(ring.size(), 4);

    CaptureBlock block;
    // The oldest block comes out first, and the refused fives and sixes have left no trace in it.
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(1));
    QCOMPARE(block.frames, 480u);
    QVERIFY(block.format == kStereo48);
    // Blocks 2 to 4 still wait behind this one; the last pop below finds the ring empty and
    // reports false.
    QVERIFY(block.more);
    // Room again for one.
    QVERIFY(ring.push(filled(7).data(), kBlockBytes, 480, kStereo48));
    ring.clear();
    QCOMPARE(ring.size(), 0);
    QVERIFY(!ring.pop(block));
    // A slot takes a shorter block of another format too: 441 mono frames are 1764 bytes. The
    // reused block must shrink from 3840 bytes to that size, or the comparison below fails.
    QVERIFY(ring.push(filled(8).data(), 441 * 4, 441, AudioFormat{3, 1, 44100, 32}));
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, std::vector<std::uint8_t>(441 * 4, 8));
    QCOMPARE(block.format.sampleRate, 44100u);
    QVERIFY(!block.more);
}

void TestBlockRing::dropBeforeKeepsWhatCameAfterTheMark() {
    // An old stream's blocks, the mark as it closes, then a new stream's first blocks.
    Ring ring;
    CaptureBlock block;
    for (std::uint8_t i = 1; i <= 3; ++i)
        QVERIFY(ring.push(filled(i).data(), kBlockBytes, 480, kStereo48));
    QVERIFY(ring.pop(block));
    // The mark is taken after three pushes and one pop, so blocks 2 and 3 lie before it and only
    // block 4 survives the drop.
    const std::uint32_t mark = ring.pushed();
    QVERIFY(ring.push(filled(4).data(), kBlockBytes, 480, kStereo48));
    ring.dropBefore(mark);
    QCOMPARE(ring.size(), 1);
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(4));
    // A mark the reader is already past drops nothing.
    QVERIFY(ring.push(filled(5).data(), kBlockBytes, 480, kStereo48));
    ring.dropBefore(mark);
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(5));
}

void TestBlockRing::blocksCrossThreadsWholeAndInOrder() {
    Ring ring;
    constexpr int kBlocks = 20000;
    std::atomic<bool> done{false};
    int accepted = 0;
    std::thread producer([&] {
        std::vector<std::uint8_t> bytes(kBlockBytes);
        for (int i = 0; i < kBlocks; ++i) {
            // The index is spread over the block so that the reader can rebuild it and spot a mix
            // of two blocks: 300 gives a first byte of 1 and 44 in the rest, and 1 * 256 + 44 is
            // 300 again.
            std::fill(bytes.begin(), bytes.end(), std::uint8_t(i));
            bytes[0] = std::uint8_t(i >> 8);
            // A refused block is skipped, not retried, so the reader may see gaps in the numbers.
            if (ring.push(bytes.data(), kBlockBytes, 480, kStereo48))
                ++accepted;
        }
        done = true;
    });
    int taken = 0, torn = 0, outOfOrder = 0, last = -1;
    CaptureBlock block;
    // The flag is read before the size. The other way round, a last push between the two reads
    // could end the loop with a block still inside.
    while (!done || ring.size() > 0) {
        if (!ring.pop(block))
            continue;
        ++taken;
        const int index = (block.bytes[0] << 8) | block.bytes[1];
        for (std::size_t i = 1; i < block.bytes.size(); ++i)
            torn += block.bytes[i] != std::uint8_t(index) ? 1 : 0;
        // Gaps are fine; a repeated or earlier index is not.
        outOfOrder += index <= last ? 1 : 0;
        last = index;
    }
    // The plain counter of accepted blocks may be read only once the producer has ended.
    producer.join();
    QCOMPARE(taken, accepted);
    QCOMPARE(torn, 0);
    QCOMPARE(outOfOrder, 0);
}

QTEST_GUILESS_MAIN(TestBlockRing)
#include "tst_blockring.moc"
