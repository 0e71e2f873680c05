// The hand-off both sound-server sources use: a reader that falls behind gets the newest
// blocks and the count of those it lost, a published block wakes a waiting reader, and going
// inactive or closing a stream leaves nothing stale behind.

#include "audio/source/BlockHandoff.h"

#include <QElapsedTimer>
#include <QtTest>
#include <thread>
#include <vector>

using korvelin::AudioFormat;
using korvelin::BlockHandoff;
using korvelin::CaptureBlock;
using Take = BlockHandoff::Take;

namespace {
const AudioFormat kStereo48{korvelin::kFormatTagFloat, 2, 48000, 32};
constexpr std::size_t kBlockBytes = 480 * 8;
constexpr int kCapacity = 4;

std::vector<std::uint8_t> filled(std::uint8_t value) {
    return std::vector<std::uint8_t>(kBlockBytes, value);
}

struct Handoff : BlockHandoff {
    Handoff() : BlockHandoff(kCapacity) {
        reserve(kBlockBytes);
        setActive(true);
    }
    bool push(std::uint8_t value) {
        return BlockHandoff::push(filled(value).data(), kBlockBytes, 480, kStereo48);
    }
};

// The first byte of every block take() gives without waiting.
QList<int> takeAll(BlockHandoff& handoff) {
    QList<int> values;
    CaptureBlock block;
    while (handoff.take(block, 0) == Take::Block)
        values.push_back(block.bytes.front());
    return values;
}
} // namespace

class TestBlockHandoff : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void slowReaderGetsTheNewestBlocks_data();
    void slowReaderGetsTheNewestBlocks();
    void publishedBlockWakesAWaitingReader();
    void interruptIsOneShot();
    void inactiveHandoffKeepsNothing();
    void closedStreamsBlocksGoUpToTheMark();
};

void TestBlockHandoff::slowReaderGetsTheNewestBlocks_data() {
    QTest::addColumn<int>("blocks");
    QTest::addColumn<bool>("oneBatch"); // all in one callback, or one callback each
    QTest::addColumn<QList<int>>("taken");
    QTest::addColumn<int>("dropped");
    QTest::addRow("fits") << 3 << false << QList<int>{1, 2, 3} << 0;
    QTest::addRow("just full") << 4 << false << QList<int>{1, 2, 3, 4} << 0;
    QTest::addRow("behind, batches") << 9 << false << QList<int>{6, 7, 8, 9} << 5;
    QTest::addRow("behind, one batch") << 9 << true << QList<int>{6, 7, 8, 9} << 5;
}

void TestBlockHandoff::slowReaderGetsTheNewestBlocks() {
    QFETCH(int, blocks);
    QFETCH(bool, oneBatch);
    QFETCH(QList<int>, taken);
    QFETCH(int, dropped);
    Handoff handoff;
    for (int i = 1; i <= blocks; ++i) {
        QVERIFY(handoff.push(std::uint8_t(i)));
        if (!oneBatch)
            handoff.publish();
    }
    handoff.publish();
    QCOMPARE(handoff.dropped(), std::uint64_t(dropped));

    CaptureBlock block;
    QCOMPARE(handoff.take(block, 0), Take::Block);
    QCOMPARE(block.bytes, filled(std::uint8_t(taken.front())));
    QCOMPARE(block.frames, 480u);
    QVERIFY(block.format == kStereo48);
    QCOMPARE(block.more, taken.size() > 1);
    QList<int> rest = takeAll(handoff);
    rest.prepend(block.bytes.front());
    QCOMPARE(rest, taken);
    QCOMPARE(handoff.take(block, 0), Take::Timeout);
    QCOMPARE(handoff.dropped(), std::uint64_t(dropped)); // taking loses nothing more
}

void TestBlockHandoff::publishedBlockWakesAWaitingReader() {
    Handoff handoff;
    // Published without a wake-up, it is there for the next take all the same.
    QVERIFY(handoff.push(1));
    handoff.publish(false);
    CaptureBlock block;
    QCOMPARE(handoff.take(block, 0), Take::Block);
    const std::uint64_t wakeupsBefore = handoff.readerWakeups();

    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handoff.push(2);
        handoff.push(3);
        handoff.publish();
    });
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(handoff.take(block, -1), Take::Block);
    server.join();
    QVERIFY(clock.elapsed() < 5000);
    QCOMPARE(block.bytes.front(), std::uint8_t(2));
    QVERIFY(block.more); // the batch came whole
    QVERIFY(handoff.readerWakeups() > wakeupsBefore);
}

void TestBlockHandoff::interruptIsOneShot() {
    Handoff handoff;
    CaptureBlock block;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handoff.interrupt();
    });
    QCOMPARE(handoff.take(block, -1), Take::Interrupted);
    other.join();
    QCOMPARE(handoff.take(block, 20), Take::Timeout);
    // It comes before a waiting block, once.
    QVERIFY(handoff.push(1));
    handoff.publish();
    handoff.interrupt();
    QCOMPARE(handoff.take(block, 0), Take::Interrupted);
    QCOMPARE(handoff.take(block, 0), Take::Block);
    // Activating again forgets one that was not taken yet.
    handoff.interrupt();
    handoff.setActive(true);
    QCOMPARE(handoff.take(block, 20), Take::Timeout);
}

void TestBlockHandoff::inactiveHandoffKeepsNothing() {
    Handoff handoff;
    QVERIFY(handoff.push(1));
    handoff.publish();
    handoff.setActive(false);
    QVERIFY(!handoff.push(2));
    handoff.publish();
    QVERIFY(takeAll(handoff).empty());
    // Activating drops what a callback under way pushed before it.
    handoff.setActive(true);
    QVERIFY(handoff.push(3));
    handoff.setActive(true);
    QVERIFY(handoff.push(4));
    handoff.publish();
    QCOMPARE(takeAll(handoff), QList<int>{4});
    QCOMPARE(handoff.dropped(), 0u); // none of these was lost to a slow reader
}

void TestBlockHandoff::closedStreamsBlocksGoUpToTheMark() {
    // The old stream's blocks, its close, then the next stream's first blocks before the
    // reader looks: only the new ones are handed on.
    Handoff handoff;
    QVERIFY(handoff.push(1));
    QVERIFY(handoff.push(2));
    handoff.publish();
    const std::uint64_t closed = handoff.mark();
    QVERIFY(handoff.push(3));
    handoff.publish();
    handoff.dropStale(closed);
    QCOMPARE(takeAll(handoff), QList<int>{3});
    // A mark the reader is already past drops nothing.
    QVERIFY(handoff.push(4));
    handoff.publish();
    handoff.dropStale(closed);
    QCOMPARE(takeAll(handoff), QList<int>{4});
}

QTEST_GUILESS_MAIN(TestBlockHandoff)
#include "tst_blockhandoff.moc"
