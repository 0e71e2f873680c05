// Cutting a sound server's stream into analysis blocks: any chunking gives the same blocks,
// a sound after digital silence starts a block of its own, and that block can go as soon as
// the analysed head is in.

#include "audio/source/BlockCutter.h"

#include <QtTest>
#include <cstring>
#include <vector>

using korvelin::BlockCutter;

namespace {
constexpr std::size_t kFrameBytes = 8; // float stereo
constexpr std::size_t kBlockFrames = 480;
constexpr std::size_t kBlockBytes = kBlockFrames * kFrameBytes;

using Bytes = std::vector<std::uint8_t>;
struct Block {
    Bytes bytes;
    bool silent;
};

// `frames` frames of sound, every frame different and no byte zero.
Bytes sound(std::size_t frames, std::uint8_t seed = 1) {
    Bytes bytes(frames * kFrameBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(1 + (i / kFrameBytes * 7 + seed) % 250);
    return bytes;
}
Bytes zeros(std::size_t frames) {
    return Bytes(frames * kFrameBytes, 0);
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes slice(const Bytes& bytes, std::size_t fromFrame, std::size_t frames = kBlockFrames) {
    return Bytes(bytes.begin() + long(fromFrame * kFrameBytes),
                 bytes.begin() + long((fromFrame + frames) * kFrameBytes));
}

// Feeds `stream` in chunks; with `flush`, as the sources do after each of the server's
// callbacks.
std::vector<Block> cut(BlockCutter& cutter, const Bytes& stream, std::size_t chunkBytes,
                       bool flush = false) {
    std::vector<Block> blocks;
    const auto onBlock = [&](const std::uint8_t* block, std::size_t bytes, bool silent) {
        blocks.push_back({Bytes(block, block + bytes), silent});
    };
    for (std::size_t at = 0; at < stream.size(); at += chunkBytes) {
        const std::size_t size = std::min(chunkBytes, stream.size() - at);
        cutter.feed(stream.data() + at, size, onBlock);
        if (flush)
            cutter.flush(onBlock);
    }
    return blocks;
}
std::vector<Block> cut(const Bytes& stream, std::size_t chunkBytes) {
    BlockCutter cutter;
    cutter.configure(kBlockBytes, kFrameBytes);
    return cut(cutter, stream, chunkBytes);
}
} // namespace

class TestBlockCutter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chunkingDoesNotMatter_data();
    void chunkingDoesNotMatter();
    void soundAfterSilenceStartsItsBlock_data();
    void soundAfterSilenceStartsItsBlock();
    void soundGoesOnceItsHeadIsIn_data();
    void soundGoesOnceItsHeadIsIn();
    void onlyASoundAfterSilenceGoesEarly();
    void zerosWithinSoundAreKept();
    void discardStartsAfresh();
};

void TestBlockCutter::chunkingDoesNotMatter_data() {
    QTest::addColumn<int>("chunkBytes");
    QTest::newRow("a byte at a time") << 1;
    QTest::newRow("odd frames") << int(7 * kFrameBytes);
    QTest::newRow("a block") << int(kBlockBytes);
    QTest::newRow("PipeWire quantum 512") << int(512 * kFrameBytes);
    QTest::newRow("PulseAudio 2.5 ms") << int(120 * kFrameBytes);
    QTest::newRow("all at once") << int(10 * kBlockBytes);
}

void TestBlockCutter::chunkingDoesNotMatter() {
    QFETCH(int, chunkBytes);
    // Sound, then three blocks and a bit of silence (kept at the block pace), then sound:
    // blocks come whole, in order, the last half block waits.
    const Bytes stream = join({sound(2 * kBlockFrames), zeros(3 * kBlockFrames),
                               sound(kBlockFrames + kBlockFrames / 2, 9)});
    const std::vector<Block> blocks = cut(stream, std::size_t(chunkBytes));
    QCOMPARE(blocks.size(), std::size_t(6));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        QVERIFY2(blocks[i].bytes == slice(stream, i * kBlockFrames),
                 qPrintable(QString::number(i)));
        QCOMPARE(blocks[i].silent, i >= 2 && i < 5);
    }
}

void TestBlockCutter::soundAfterSilenceStartsItsBlock_data() {
    QTest::addColumn<int>("chunkFrames");
    QTest::addColumn<int>("zeroFrames"); // after a silent block, before the sound
    QTest::addColumn<int>("zeroBytesInFirstFrame");
    QTest::newRow("within a chunk") << 512 << 300 << 0;
    QTest::newRow("at a chunk's start") << 100 << 300 << 0;
    QTest::newRow("a whole block of zeros more") << 256 << int(kBlockFrames) + 37 << 0;
    QTest::newRow("left channel still zero") << 512 << 123 << 4;
    QTest::newRow("right at the block's head") << 480 << 0 << 0;
}

void TestBlockCutter::soundAfterSilenceStartsItsBlock() {
    QFETCH(int, chunkFrames);
    QFETCH(int, zeroFrames);
    QFETCH(int, zeroBytesInFirstFrame);
    Bytes tone = sound(2 * kBlockFrames);
    std::memset(tone.data(), 0, std::size_t(zeroBytesInFirstFrame));
    const Bytes stream = join({zeros(kBlockFrames), zeros(std::size_t(zeroFrames)), tone});
    const std::vector<Block> blocks = cut(stream, std::size_t(chunkFrames) * kFrameBytes);

    // The silent block, one more when a whole block of zeros came, then the sound from the
    // frame where it starts: the zeros before it never make a block.
    const std::size_t silentBlocks = 1 + std::size_t(zeroFrames) / kBlockFrames;
    QCOMPARE(blocks.size(), silentBlocks + 2);
    for (std::size_t i = 0; i < silentBlocks; ++i)
        QVERIFY(blocks[i].silent);
    QVERIFY(!blocks[silentBlocks].silent);
    QVERIFY(blocks[silentBlocks].bytes == slice(tone, 0));
    QVERIFY(blocks[silentBlocks + 1].bytes == slice(tone, kBlockFrames));
}

void TestBlockCutter::soundGoesOnceItsHeadIsIn_data() {
    QTest::addColumn<int>("chunkFrames");
    QTest::addColumn<int>("soundAt");   // frame of the stream where the sound starts
    QTest::addColumn<int>("headBytes"); // 0: the whole block
    QTest::addColumn<int>("firstFrames");
    // 60 frames is the head at 48 kHz: 480 bytes. Chunks start at multiples of chunkFrames.
    QTest::newRow("a quantum, sound within it") << 256 << 580 << 480 << 188;
    QTest::newRow("exactly the head") << 256 << 708 << 480 << 60;
    QTest::newRow("less than the head: a chunk later") << 256 << 738 << 480 << 286;
    QTest::newRow("head of 441 bytes: 56 frames do") << 256 << 712 << 441 << 56;
    QTest::newRow("head of 441 bytes: 55 do not") << 256 << 713 << 441 << 311;
    QTest::newRow("2.5 ms pieces") << 120 << 480 << 480 << 120;
    QTest::newRow("a whole block in one chunk") << 1024 << 480 << 480 << int(kBlockFrames);
    QTest::newRow("no head given: blocks stay whole") << 256 << 580 << 0 << int(kBlockFrames);
}

void TestBlockCutter::soundGoesOnceItsHeadIsIn() {
    QFETCH(int, chunkFrames);
    QFETCH(int, soundAt);
    QFETCH(int, headBytes);
    QFETCH(int, firstFrames);
    const Bytes tone = sound(3 * kBlockFrames);
    const Bytes stream = join({zeros(std::size_t(soundAt)), tone});
    BlockCutter cutter;
    cutter.configure(kBlockBytes, kFrameBytes, std::size_t(headBytes));
    const std::vector<Block> blocks =
        cut(cutter, stream, std::size_t(chunkFrames) * kFrameBytes, true);

    // The silent block, then the sound's first block with what had come, then whole blocks
    // that carry on right after it: nothing lost, nothing twice.
    QVERIFY(blocks.size() >= 3);
    QVERIFY(blocks[0].silent);
    QCOMPARE(blocks[1].bytes.size(), std::size_t(firstFrames) * kFrameBytes);
    Bytes heard;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        QVERIFY(!blocks[i].silent);
        if (i > 1)
            QCOMPARE(blocks[i].bytes.size(), kBlockBytes);
        heard.insert(heard.end(), blocks[i].bytes.begin(), blocks[i].bytes.end());
    }
    QVERIFY(heard.size() > tone.size() - kBlockBytes);
    QVERIFY(heard == Bytes(tone.begin(), tone.begin() + long(heard.size())));
}

void TestBlockCutter::onlyASoundAfterSilenceGoesEarly() {
    // Sound from the start of the stream is a sound after nothing: its first block goes
    // early. The blocks of the sound that goes on, a sound after its own quiet tail, and a
    // silence wait to be whole, however the stream is chunked.
    const Bytes stream = join({sound(2 * kBlockFrames + 100), zeros(200), sound(kBlockFrames, 5),
                               zeros(3 * kBlockFrames)});
    BlockCutter cutter;
    cutter.configure(kBlockBytes, kFrameBytes, 480);
    const std::vector<Block> blocks = cut(cutter, stream, 100 * kFrameBytes, true);
    QVERIFY(blocks[0].bytes == slice(stream, 0, 100));
    std::size_t frame = 100;
    for (std::size_t i = 1; i < blocks.size(); ++i, frame += kBlockFrames)
        QVERIFY2(blocks[i].bytes == slice(stream, frame), qPrintable(QString::number(i)));
    QVERIFY(stream.size() / kFrameBytes - frame < kBlockFrames); // the rest waits
    QVERIFY(blocks.back().silent);
}

void TestBlockCutter::zerosWithinSoundAreKept() {
    // Digital zeros in the middle of a sound, and a sound right after its own quiet tail:
    // no block before was silent, so nothing is held back or skipped.
    const Bytes stream =
        join({sound(kBlockFrames + 100), zeros(200), sound(kBlockFrames, 5), zeros(180)});
    const std::vector<Block> blocks = cut(stream, 64 * kFrameBytes);
    QCOMPARE(blocks.size(), std::size_t(3));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        QVERIFY(blocks[i].bytes == slice(stream, i * kBlockFrames));
        QVERIFY(!blocks[i].silent);
    }
}

void TestBlockCutter::discardStartsAfresh() {
    BlockCutter cutter;
    cutter.configure(kBlockBytes, kFrameBytes);
    // Sound that ends in the middle of a block, a hole, then sound again.
    QVERIFY(cut(cutter, sound(kBlockFrames + 200), kBlockBytes).size() == 1);
    cutter.discard();
    const Bytes after = sound(kBlockFrames, 3);
    const std::vector<Block> blocks = cut(cutter, after, 100 * kFrameBytes);
    QCOMPARE(blocks.size(), std::size_t(1));
    QVERIFY(blocks[0].bytes == after);

    // A new block size drops what was collected too.
    QVERIFY(cut(cutter, sound(100), kBlockBytes).empty());
    cutter.configure(kBlockBytes / 2, kFrameBytes);
    const std::vector<Block> half = cut(cutter, after, kBlockBytes);
    QCOMPARE(half.size(), std::size_t(2));
}

QTEST_GUILESS_MAIN(TestBlockCutter)
#include "tst_blockcutter.moc"
