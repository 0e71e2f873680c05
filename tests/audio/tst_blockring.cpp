// The ring between a sound server's real-time thread and the capture thread: blocks arrive
// whole and in order across the two threads, and a full ring drops its oldest block instead
// of growing.

#include "audio/source/BlockRing.h"

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

using korvelin::AudioFormat;
using korvelin::BlockRing;
using korvelin::CaptureBlock;

namespace {
const AudioFormat kStereo48{korvelin::kFormatTagFloat, 2, 48000, 32};
constexpr std::size_t kBlockBytes = 480 * 8;
std::vector<std::uint8_t> filled(std::uint8_t value) {
    return std::vector<std::uint8_t>(kBlockBytes, value);
}

struct Ring : BlockRing {
    Ring() : BlockRing(4) { reserve(kBlockBytes); }
    bool pushNow(const std::vector<std::uint8_t>& bytes) {
        const bool kept = push(bytes.data(), bytes.size(), 480, kStereo48);
        publish();
        return kept;
    }
};
} // namespace

class TestBlockRing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fullRingDropsTheOldest();
    void blocksWaitForPublish();
    void dropBeforeKeepsWhatCameAfterTheMark();
    void blocksCrossThreadsWholeAndInOrder();
};

void TestBlockRing::fullRingDropsTheOldest() {
    Ring ring;
    for (std::uint8_t i = 1; i <= 6; ++i)
        QVERIFY(ring.pushNow(filled(i)));
    QVERIFY(!ring.pushNow(std::vector<std::uint8_t>(kBlockBytes + 1, 9))); // larger than a slot
    QCOMPARE(ring.size(), 4);
    QCOMPARE(ring.dropped(), 2u);

    CaptureBlock block;
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(3));
    QCOMPARE(block.frames, 480u);
    QVERIFY(block.format == kStereo48);
    QVERIFY(block.more);
    // Room again for one: nothing more goes.
    QVERIFY(ring.pushNow(filled(7)));
    QCOMPARE(ring.dropped(), 2u);
    for (const std::uint8_t expected : {4, 5, 6, 7}) {
        QVERIFY(ring.pop(block));
        QCOMPARE(block.bytes, filled(expected));
    }
    QVERIFY(!block.more);
    QVERIFY(ring.pushNow(filled(8)));
    ring.clear();
    QCOMPARE(ring.size(), 0);
    QVERIFY(!ring.pop(block));
    // A block shorter than a slot, not a whole number of words, in another format.
    QVERIFY(ring.push(std::vector<std::uint8_t>(441 * 4 - 3, 8).data(), 441 * 4 - 3, 441,
                      AudioFormat{3, 1, 44100, 32}));
    ring.publish();
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, std::vector<std::uint8_t>(441 * 4 - 3, 8));
    QCOMPARE(block.frames, 441u);
    QVERIFY(block.format == (AudioFormat{3, 1, 44100, 32}));
    QVERIFY(!block.more);
}

void TestBlockRing::blocksWaitForPublish() {
    // A callback's blocks reach the reader together; a batch longer than the ring keeps its
    // newest blocks.
    Ring ring;
    CaptureBlock block;
    for (std::uint8_t i = 1; i <= 5; ++i)
        QVERIFY(ring.push(filled(i).data(), kBlockBytes, 480, kStereo48));
    QCOMPARE(ring.size(), 0);
    QVERIFY(!ring.pop(block));
    ring.publish();
    QCOMPARE(ring.size(), 4);
    QCOMPARE(ring.dropped(), 1u);
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(2));
    // Dropping up to a mark reaches blocks not yet published.
    QVERIFY(ring.push(filled(6).data(), kBlockBytes, 480, kStereo48));
    ring.dropBefore(ring.pushed());
    ring.publish();
    QCOMPARE(ring.size(), 0);
    QVERIFY(!ring.pop(block));
    QVERIFY(ring.pushNow(filled(7)));
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(7));
}

void TestBlockRing::dropBeforeKeepsWhatCameAfterTheMark() {
    // An old stream's blocks, the mark as it closes, then a new stream's first blocks.
    Ring ring;
    CaptureBlock block;
    for (std::uint8_t i = 1; i <= 3; ++i)
        QVERIFY(ring.pushNow(filled(i)));
    QVERIFY(ring.pop(block));
    const std::uint64_t mark = ring.pushed();
    QVERIFY(ring.pushNow(filled(4)));
    ring.dropBefore(mark);
    QCOMPARE(ring.size(), 1);
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(4));
    // A mark the reader is already past drops nothing.
    QVERIFY(ring.pushNow(filled(5)));
    ring.dropBefore(mark);
    QVERIFY(ring.pop(block));
    QCOMPARE(block.bytes, filled(5));
}

void TestBlockRing::blocksCrossThreadsWholeAndInOrder() {
    Ring ring;
    constexpr int kBlocks = 20000;
    std::atomic<bool> done{false};
    // The producer outruns the reader, so it overwrites slots the reader is copying.
    std::thread producer([&] {
        std::vector<std::uint8_t> bytes(kBlockBytes);
        for (int i = 0; i < kBlocks; ++i) {
            std::fill(bytes.begin(), bytes.end(), std::uint8_t(i));
            bytes[0] = std::uint8_t(i >> 8);
            ring.pushNow(bytes);
        }
        done = true;
    });
    int taken = 0, torn = 0, outOfOrder = 0, last = -1;
    CaptureBlock block;
    while (!done || ring.size() > 0) {
        if (!ring.pop(block))
            continue;
        ++taken;
        const int index = (block.bytes[0] << 8) | block.bytes[1];
        for (std::size_t i = 1; i < block.bytes.size(); ++i)
            torn += block.bytes[i] != std::uint8_t(index) ? 1 : 0;
        outOfOrder += index <= last ? 1 : 0;
        last = index;
    }
    producer.join();
    // Every block was either taken or counted as dropped, never both.
    QCOMPARE(taken + int(ring.dropped()), kBlocks);
    QCOMPARE(torn, 0);
    QCOMPARE(outOfOrder, 0);
}

QTEST_GUILESS_MAIN(TestBlockRing)
#include "tst_blockring.moc"
