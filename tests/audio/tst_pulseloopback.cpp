// Loopback capture from a real sound server that the test runs itself, with two null sinks of
// different formats: PulseAudio through libpulse, where the captured format tells which sink
// is being followed, and PipeWire natively, which captures stereo at the graph's rate (there
// only the tone played on one sink tells them apart).

#include "HandlerThreads.h"
#include "LoopbackSources.h"
#include "PulseServer.h"
#include "TestSupport.h"

#include "audio/QNotificationClient.h"
#if KORVELIN_WITH_PIPEWIRE
#include "audio/source/PipeWireLoopbackSource.h"
#endif
#include "audio/source/PulseLoopbackSource.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using korvelin::AnalysisSnapshot;
using korvelin::AudioFormat;
using korvelin::CaptureBlock;
using korvelin::LoopbackSource;
using korvelin::PulseLoopbackSource;
#if KORVELIN_WITH_PIPEWIRE
using korvelin::PipeWireLoopbackSource;
#endif
using testsupport::callbackThread;
using testsupport::currentSink;
using testsupport::droppedBlocks;
using testsupport::PulseServer;

namespace {

// init() makes this the default sink before each test, so a source created in a test starts out
// following it.
const QString kSinkA = QStringLiteral("korvelin_a"); // 48 kHz stereo
const QString kSinkB = QStringLiteral("korvelin_b"); // 44.1 kHz mono

// Treats the bytes as 32-bit float samples, hence the division by 4. One sample beyond 0.01 in
// either direction is enough, whichever channel it is in; an empty block is not audible.
bool audible(const CaptureBlock& block) {
    const auto* samples = reinterpret_cast<const float*>(block.bytes.data());
    for (std::size_t i = 0; i < block.bytes.size() / 4; ++i)
        if (std::fabs(samples[i]) > 0.01f)
            return true;
    return false;
}

// Blocks come whole, but for a sound's first one after digital silence (or at the start),
// which may go as soon as the part the analysis reads is in: whole frames, at least that.
class BlockSizes {
public:
    // Depends on the block before, so it has to be called once for each block, in the order read.
    // For 48 kHz stereo float a whole block is 480 frames of 8 bytes, 3840 bytes; a shorter one
    // passes only straight after silence.
    bool fits(const CaptureBlock& block) {
        const std::size_t frameBytes = block.format.bytesPerFrame();
        const std::size_t size = block.bytes.size();
        // An empty block counts as zero too, since all_of is true for an empty range, and so
        // cannot pass as an early one.
        const bool zero = std::all_of(block.bytes.begin(), block.bytes.end(),
                                      [](std::uint8_t byte) { return byte == 0; });
        const bool whole = size == std::size_t(block.frames) * frameBytes;
        // The test for frameBytes > 0 has to stand before the modulo, which would otherwise divide
        // by zero for a format without a frame size.
        const bool early = m_afterSilence && !zero && frameBytes > 0 && size % frameBytes == 0 &&
                           size >= korvelin::analysedBytes(block.frames) &&
                           size < std::size_t(block.frames) * frameBytes;
        // Set only after `early` is worked out, which needs the state left by the previous block,
        // not by this one.
        m_afterSilence = zero;
        return whole || early;
    }

private:
    // Starts true because the very first block of a capture may be an early one as well.
    bool m_afterSilence = true;
};

// The queue length of the source under test, which bounds what a slow reader can still find
// waiting.
int keptBlocks(bool native) {
#if KORVELIN_WITH_PIPEWIRE
    if (native)
        return PipeWireLoopbackSource::kQueueBlocks;
#endif
    // Without PipeWire in the build nothing else reads the parameter.
    Q_UNUSED(native);
    return PulseLoopbackSource::kQueueBlocks;
}

#if KORVELIN_WITH_PIPEWIRE
// The debounce must be equal because tests sleep for exactly that time; the retry limit only feeds
// an upper bound, so a smaller one for PipeWire is fine.
static_assert(PipeWireLoopbackSource::kDebounceMs == PulseLoopbackSource::kDebounceMs &&
                  PipeWireLoopbackSource::kMaxRetryMs <= PulseLoopbackSource::kMaxRetryMs,
              "the waits below hold for both sources");
#endif

// What a capture of `sink` delivers: libpulse records in the sink's own format, PipeWire
// natively in stereo at the graph's rate (48 kHz here).
AudioFormat captured(bool native, int rate, int channels) {
    // Rate and channels are ignored here: captured(true, 44100, 1) is still stereo at 48000, while
    // captured(false, 44100, 1) is mono at 44100.
    if (native)
        return AudioFormat{korvelin::kFormatTagFloat, 2, 48000, 32};
    return AudioFormat{korvelin::kFormatTagFloat, std::uint16_t(channels), std::uint32_t(rate), 32};
}

// Reads until a block satisfies `wanted` or `ms` pass; the time it took, or -1.
template <typename Pred> qint64 readUntil(LoopbackSource& source, int ms, Pred wanted) {
    // Blocks that do not match are taken from the source and lost, and any other read status is
    // simply retried. Each read waits 100 ms at most, so the deadline is checked often and overrun
    // by about one read.
    QElapsedTimer clock;
    clock.start();
    CaptureBlock block;
    while (clock.elapsed() < ms) {
        // The predicate runs only on a real block, and once for each, so callers can also use it
        // to copy the block out.
        if (source.read(block, 100) == LoopbackSource::ReadStatus::Block && wanted(block))
            return clock.elapsed();
    }
    return -1;
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// The helper tools (pulseaudio, pactl, pacat) are started with fork and exec while the capture
// threads run; the child only execs, which ThreadSanitizer would refuse by default.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

// Runs each test against both servers. init() provides the running server for the current row with
// sink A as default, the test builds its own source or client on top, and cleanup() stops the
// players and undoes changes to the default sink and mute. The server outlives single tests and is
// replaced only when the kind changes, so a test must not rely on what an earlier one left behind.
class TestPulseLoopback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void blocksArriveInTheSinksFormat();
    void slowReaderGetsOnlyRecentBlocks();
    void inactiveSourceDeliversNothing();
    void interruptWakesAWaitingReader();
    void blocksComeFromTheServersThreadInBatches();
    void frameRequestsRunOnTheCaptureThread_data();
    void frameRequestsRunOnTheCaptureThread();
    void silenceGivesRepeatsAndNoFrameRequests();
    void soundAfterSilenceStartsItsBlock();
    void muteStopsFrameRequests();
    void defaultSinkChangeMovesTheCapture();
    void burstOfDefaultChangesMovesOnce();
    void serverRestartIsSurvived();
    void noServerMeansNoAudio();

private:
    // Created once for the whole run, so the log read from it spans all tests so far. Declared
    // before the server and therefore destroyed after it.
    std::unique_ptr<testsupport::TempHome> m_home;
    std::unique_ptr<PulseServer> m_server;
    // The kind of server m_server holds; it means nothing while m_server is null.
    bool m_serverNative = false;
    // Why the PipeWire rows cannot run, or empty. Once set, later rows skip at the top of init()
    // without stopping the running server or looking for the tools again.
    QString m_pipeWireMissing;
};

void TestPulseLoopback::initTestCase_data() {
    // This is global data: QtTest repeats every test function for both rows, and the code reads
    // the column with QFETCH_GLOBAL.
    QTest::addColumn<bool>("native");
    QTest::newRow("PulseAudio") << false;
    QTest::newRow("PipeWire native") << true;
}

void TestPulseLoopback::initTestCase() {
    // A skip in initTestCase() skips the whole test class, so the tests below can count on these
    // tools.
    for (const char* tool : {"pulseaudio", "pactl", "pacat", "pacmd"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(
                QStringLiteral("%1 is not installed (packages pulseaudio, pulseaudio-utils)")
                    .arg(QLatin1String(tool))));
    }
    m_home = std::make_unique<testsupport::TempHome>();
    m_home->dataFolder(); // the log only writes into an existing folder
}

void TestPulseLoopback::init() {
    QFETCH_GLOBAL(bool, native);
    // The macro is used as a value here, not just in #if, so the build has to define it as 0 or 1.
    if (native && !KORVELIN_WITH_PIPEWIRE)
        QSKIP("built without libpipewire-0.3");
    if (native && !m_pipeWireMissing.isEmpty())
        QSKIP(qPrintable(m_pipeWireMissing));
    if (!m_server || m_serverNative != native) {
        // One server at a time: each sets this process's server variables.
        m_server.reset();
        PulseServer::Options options;
        options.kind = native ? PulseServer::Kind::PipeWire : PulseServer::Kind::PulseAudio;
        // Only a PipeWire row skips here; the tools for PulseAudio were already looked for in
        // initTestCase().
        if (const QString missing = PulseServer::missingTools(options.kind);
            native && !missing.isEmpty()) {
            m_pipeWireMissing = missing + QStringLiteral(" not installed");
            QSKIP(qPrintable(m_pipeWireMissing));
        }
        m_server = std::make_unique<PulseServer>(
            std::vector<PulseServer::Sink>{{kSinkA, 48000, 2}, {kSinkB, 44100, 1}}, options);
        // Recorded before start() is tried: if that fails, the next row of the same kind keeps
        // this object and tries to start it again below.
        m_serverNative = native;
        QVERIFY2(m_server->start(), m_server->log().constData());
    }
    // Reached with a stopped server when a test killed it and ended before starting it again.
    if (!m_server->isRunning())
        QVERIFY2(m_server->start(), m_server->log().constData());
    // Repeated before every test, since a newly started server need not have sink A as its
    // default.
    QVERIFY2(m_server->makeDefault(kSinkA), m_server->log().constData());
}

void TestPulseLoopback::cleanup() {
    // There may be no server: init() drops the old one before it finds out that tools for the new
    // one are missing.
    if (!m_server)
        return;
    // A tone left playing would be heard in the next test, and some tests expect sink A to be
    // silent.
    m_server->stopPlaying();
    if (m_server->isRunning() && m_server->defaultSink() != kSinkA)
        m_server->pactl({QStringLiteral("set-default-sink"), kSinkA});
    // Done after every test, so that a mute test that failed halfway does not leave the sink muted
    // for the rest.
    m_server->pactl({QStringLiteral("set-sink-mute"), kSinkA, QStringLiteral("0")});
}

void TestPulseLoopback::blocksArriveInTheSinksFormat() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    // start() alone does not mean the source is open; the probe gives it up to 3 seconds to get
    // there.
    QVERIFY(source.probe(3000));
    QVERIFY(source.isOpen());
    QCOMPARE(currentSink(source), kSinkA);
    QVERIFY(m_server->play(kSinkA, PulseServer::sine(440, 0.5, 48000, 2, 10), 48000, 2));
    source.setActive(true);

    CaptureBlock block;
    BlockSizes sizes;
    int blocks = 0;
    bool heardTone = false;
    QElapsedTimer clock;
    clock.start();
    // Thirty blocks are only 300 ms of sound and the player needs time to start, so the loop goes
    // on past them until the tone is heard or 3 seconds are over.
    while (clock.elapsed() < 3000 && (blocks < 30 || !heardTone)) {
        if (source.read(block, 200) != LoopbackSource::ReadStatus::Block)
            continue;
        ++blocks;
        QVERIFY(block.format == captured(native, 48000, 2));
        QCOMPARE(block.frames, 480u); // 10 ms
        QVERIFY2(sizes.fits(block), qPrintable(QString::number(block.bytes.size())));
        heardTone = heardTone || audible(block);
    }
    QVERIFY(blocks >= 30);
    QVERIFY(heardTone);
}

void TestPulseLoopback::slowReaderGetsOnlyRecentBlocks() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    QVERIFY(source.probe(3000));
    source.setActive(true);
    // The first block proves that the capture is running; otherwise the pause could pass with
    // nothing captured and nothing to drop.
    QVERIFY(readUntil(source, 2000, [](const CaptureBlock&) { return true; }) >= 0);
    // 300 ms without reading: 30 blocks were captured, only the newest few are kept.
    QThread::msleep(300);
    CaptureBlock block;
    int waiting = 0;
    // With a timeout of 0 the read does not wait, so this empties the queue and ends at the first
    // read without a block.
    while (source.read(block, 0) == LoopbackSource::ReadStatus::Block)
        ++waiting;
    // The one extra allows for a block that arrives while the queue is being emptied.
    QVERIFY2(waiting <= keptBlocks(native) + 1, qPrintable(QString::number(waiting)));
    QVERIFY(droppedBlocks(source) > 0); // the older ones were counted as they went
}

void TestPulseLoopback::inactiveSourceDeliversNothing() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    QVERIFY(source.probe(3000));
    source.setActive(true);
    QVERIFY(readUntil(source, 2000, [](const CaptureBlock&) { return true; }) >= 0);
    source.setActive(false);
    // Leaves time for the change to take effect. The read after it must time out, so blocks queued
    // before the switch may not be handed out either.
    QThread::msleep(100);
    CaptureBlock block;
    QCOMPARE(source.read(block, 200), LoopbackSource::ReadStatus::Timeout);
    // And it comes back.
    source.setActive(true);
    QVERIFY(readUntil(source, 2000, [](const CaptureBlock&) { return true; }) >= 0);
}

void TestPulseLoopback::interruptWakesAWaitingReader() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    QVERIFY(source.probe(3000));
    // Inactive, so nothing arrives: only the interrupt can end the wait early.
    std::atomic<int> status{-1};
    // Both results are written by the reader thread and read here only after join(), when they are
    // final.
    std::atomic<qint64> waited{0};
    std::thread reader([&] {
        QElapsedTimer clock;
        clock.start();
        CaptureBlock block;
        // The 10 second timeout is twice the limit checked below, so a read that merely ran out
        // cannot pass for one that was woken.
        status = int(source.read(block, 10000));
        waited = clock.elapsed();
    });
    // Gives the reader time to be inside read() before the interrupt comes.
    QThread::msleep(100);
    source.interrupt();
    reader.join();
    QCOMPARE(status.load(), int(LoopbackSource::ReadStatus::Interrupted));
    QVERIFY(waited.load() < 5000);
}

void TestPulseLoopback::blocksComeFromTheServersThreadInBatches() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    QVERIFY(source.probe(3000));
    QVERIFY(m_server->play(kSinkA, PulseServer::sine(440, 0.5, 48000, 2, 10), 48000, 2));
    source.setActive(true);
    int blocks = 0, lastOfBatch = 0, badBlocks = 0;
    BlockSizes sizes;
    QElapsedTimer clock;
    clock.start();
    CaptureBlock block;
    while (clock.elapsed() < 3000 && blocks < 60) {
        if (source.read(block, 200) != LoopbackSource::ReadStatus::Block)
            continue;
        ++blocks;
        // A block with `more` set has another one of the same batch behind it; one without ends
        // the batch.
        if (!block.more)
            ++lastOfBatch;
        // Bad blocks are counted rather than checked on the spot, so the loop still reaches its 60
        // blocks and the two results are reported apart.
        if (block.frames != 480 || block.format.channels != 2 || !sizes.fits(block))
            ++badBlocks;
    }
    QCOMPARE(blocks, 60);
    QCOMPARE(badBlocks, 0);
    QVERIFY(lastOfBatch > 0); // so that frames are asked for
    // The server's thread copied them; this reader only took them.
    QVERIFY(callbackThread(&source) != std::thread::id());
    QVERIFY(callbackThread(&source) != std::this_thread::get_id());
}

// The read callback only queues; analysis and the frame request handler, which may draw and
// write to the keyboard, run on the capture thread, also while the image analyser sets the
// loop's pace, and the passes stop again when it is switched off.
void TestPulseLoopback::frameRequestsRunOnTheCaptureThread_data() {
    QTest::addColumn<bool>("image");
    QTest::newRow("sound only") << false;
    QTest::newRow("with the image analyser") << true;
}

// Combines its own rows with the global ones, so it runs four times: with and without the image
// analyser on each server.
void TestPulseLoopback::frameRequestsRunOnTheCaptureThread() {
    QFETCH(bool, image);
    // Declared before the client, so it is still there while the client is being destroyed.
    testsupport::HandlerThreads handler;
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    // Only borrowed: the client took over the source, and the pointer serves to look up its
    // callback thread.
    LoopbackSource* source = client.source();
    handler.attach(client);
    QVERIFY(m_server->play(kSinkA, PulseServer::sine(997, 0.5, 48000, 2, 10), 48000, 2));
    client.startCapture();
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= 10, 5000);
    if (image) {
        client.setImageAnalysis(true);
        // Counters are read after the switch and only their growth is checked, as they already
        // hold what happened before.
        const quint64 passes = client.imagePasses();
        QTRY_VERIFY_WITH_TIMEOUT(client.imagePasses() >= passes + 10, 3000);
        const quint64 requests = client.frameRequests();
        QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= requests + 10, 3000);
        client.setImageAnalysis(false);
        // Time for a pass already under way to finish; the check further down still allows one
        // more.
        QTest::qWait(100);
    }
    const quint64 passes = client.imagePasses();
    const quint64 requests = client.frameRequests();
    // Waiting for ten more requests shows that sound alone drives the loop again, and gives image
    // passes that had not stopped time to show up in the count.
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= requests + 10, 3000);
    QVERIFY(client.imagePasses() <= passes + 1);
    QVERIFY(client.stopCapture());
    // Compared only after the capture has stopped, when neither count can move any more.
    QCOMPARE(quint64(handler.calls()), client.frameRequests());
    const QString misplaced = handler.misplaced(client.captureThread(), callbackThread(source));
    QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
}

void TestPulseLoopback::silenceGivesRepeatsAndNoFrameRequests() {
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    QVERIFY(client.hasAudioClient());
    QVERIFY(client.audioAvailable());
    // Ten seconds of zeros: 48000 frames a second of 8 bytes each, two float channels.
    QVERIFY(m_server->play(kSinkA, QByteArray(48000 * 8 * 10, 0), 48000, 2));
    client.startCapture();
    // Forty blocks are 400 ms of silence, all analysed, before the request count is looked at.
    QTRY_VERIFY_WITH_TIMEOUT(client.analysedBlocks() >= 40, 5000);
    QCOMPARE(client.frameRequests(), quint64(0));
    QVERIFY(client.latestAnalysis().samePacket);
    QVERIFY(client.stopCapture());
}

void TestPulseLoopback::soundAfterSilenceStartsItsBlock() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    QVERIFY(source.probe(3000));
    // Digital silence of no whole number of blocks, then a tone loud from its first frame.
    const int silentFrames = 48000 / 2 + 137;
    QByteArray samples(silentFrames * 8, 0);
    for (int f = 0; f < 48000; ++f) {
        // A cosine starts at its peak, so the first frame is already 0.5; a sine would start at 0
        // and hide where the sound begins.
        const float value = float(0.5 * std::cos(2 * M_PI * 440.0 * f / 48000));
        for (int c = 0; c < 2; ++c)
            samples.append(reinterpret_cast<const char*>(&value), 4);
    }
    // Active before playing, so the source sees the silence as well and has to find the start of
    // the tone in it.
    source.setActive(true);
    QVERIFY(m_server->play(kSinkA, samples, 48000, 2));

    CaptureBlock first;
    QVERIFY(readUntil(source, 3000, [&](const CaptureBlock& block) {
                if (!audible(block))
                    return false;
                first = block;
                return true;
            }) >= 0);
    // The block starts where the sound does, not somewhere in the silence before it.
    float head[2];
    std::memcpy(head, first.bytes.data(), sizeof head);
    // The tone falls from 0.5 to about 0.403 by frame 11 and 0.385 by frame 12, so a block
    // starting 12 frames late fails here. The loop below is stricter.
    QVERIFY2(std::fabs(head[0]) > 0.4f && std::fabs(head[1]) > 0.4f,
             qPrintable(QStringLiteral("%1 %2").arg(head[0]).arg(head[1])));

    // It may have gone before it was whole; the next block carries on right after it.
    CaptureBlock next;
    // Takes whatever block comes next, without a condition, so a gap after the first one cannot be
    // passed over.
    QVERIFY(readUntil(source, 1000, [&](const CaptureBlock& block) {
                next = block;
                return true;
            }) >= 0);
    QVERIFY(first.bytes.size() >= korvelin::analysedBytes(first.frames));
    // This one follows sound, not silence, so it has to be whole.
    QCOMPARE(next.bytes.size(), std::size_t(next.frames) * 8);
    const std::size_t firstFrames = first.bytes.size() / 8;
    // Walks both blocks as one run of the tone: if the first held 480 frames, f = 490 is frame 10
    // of the next and is compared with frame 490 of the cosine.
    for (std::size_t f = 0; f < firstFrames + next.frames; ++f) {
        const CaptureBlock& block = f < firstFrames ? first : next;
        const std::size_t at = f < firstFrames ? f : f - firstFrames;
        float frame[2];
        std::memcpy(frame, block.bytes.data() + at * 8, sizeof frame);
        const float expected = float(0.5 * std::cos(2 * M_PI * 440.0 * double(f) / 48000));
        // From one frame to the next the tone changes by up to 0.029, far more than the tolerance,
        // so a lost or repeated frame shows up.
        QVERIFY2(std::fabs(frame[0] - expected) < 1e-3f && std::fabs(frame[1] - expected) < 1e-3f,
                 qPrintable(QStringLiteral("frame %1 of %2: %3 %4, not %5")
                                .arg(f)
                                .arg(firstFrames)
                                .arg(frame[0])
                                .arg(frame[1])
                                .arg(expected)));
    }
}

void TestPulseLoopback::muteStopsFrameRequests() {
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    // Not a multiple of 100 Hz: every 10 ms block of the tone differs from the one before.
    QVERIFY(m_server->play(kSinkA, PulseServer::sine(997, 0.5, 48000, 2, 10), 48000, 2));
    client.startCapture();
    QTRY_VERIFY2_WITH_TIMEOUT(client.frameRequests() >= 20,
                              qPrintable(QStringLiteral("blocks %1 requests %2 muted %3")
                                             .arg(client.analysedBlocks())
                                             .arg(client.frameRequests())
                                             .arg(client.muted())),
                              5000);
    const AnalysisSnapshot sound = client.latestAnalysis();
    QCOMPARE(int(sound.bandCount), 16);
    QVERIFY(sound.level > 0.0f);

    QVERIFY(m_server->pactl({QStringLiteral("set-sink-mute"), kSinkA, QStringLiteral("1")}));
    // The mute reaches the client with a delay; the counters are read only once it is known, so
    // requests made before that do not count.
    QTRY_VERIFY_WITH_TIMEOUT(client.muted(), 3000);
    const quint64 requests = client.frameRequests();
    const quint64 blocks = client.analysedBlocks();
    QTest::qWait(400);
    // 400 ms hold 40 blocks of 10 ms; half of them are enough, which leaves room for a slow
    // machine.
    QVERIFY(client.analysedBlocks() >= blocks + 20); // capture goes on
    QCOMPARE(client.frameRequests(), requests);      // but asks for no frames

    QVERIFY(m_server->pactl({QStringLiteral("set-sink-mute"), kSinkA, QStringLiteral("0")}));
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= requests + 10, 3000);
    QVERIFY(client.stopCapture());
}

void TestPulseLoopback::defaultSinkChangeMovesTheCapture() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    std::atomic<int> moves{0};
    QString movedTo;
    std::mutex movedMutex;
    // Set before start(), so that no move can be missed. The handler may run on another thread,
    // hence the mutex around the name and the atomic counter.
    source.setDeviceChangedHandler([&](const QString& sink) {
        std::lock_guard lock(movedMutex);
        movedTo = sink;
        ++moves;
    });
    source.start();
    QVERIFY(source.probe(3000));
    source.setActive(true);
    // Sink B already sounds before the switch, so the tone can be heard as soon as the capture has
    // moved.
    QVERIFY(m_server->play(kSinkB, PulseServer::sine(660, 0.5, 44100, 1, 10), 44100, 1));
    // Sink A has only silence: the tone tells sink B, and so does the format through libpulse.
    const auto onA = [native](const CaptureBlock& b) {
        return b.format == captured(native, 48000, 2) && !audible(b);
    };
    QVERIFY(readUntil(source, 2000, onA) >= 0);

    QElapsedTimer clock;
    // Started before pactl, so the one second allowed covers the command, the debounce and the
    // reopening.
    clock.start();
    QVERIFY(m_server->pactl({QStringLiteral("set-default-sink"), kSinkB}));
    const qint64 moved = readUntil(source, 3000, [native](const CaptureBlock& b) {
        const AudioFormat format = captured(native, 44100, 1);
        return b.format == format && b.frames == format.blockFrames() && audible(b);
    });
    QVERIFY2(moved >= 0, "the capture did not follow the default sink");
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(clock.elapsed())));
    QCOMPARE(currentSink(source), kSinkB);
    QCOMPARE(moves.load(), 1);
    {
        std::lock_guard lock(movedMutex);
        QCOMPARE(movedTo, kSinkB);
    }

    // And back again, after the debounce. The player follows the default sink too (it was
    // on the default before), so only the format through libpulse, and the sink's name, tell.
    QThread::msleep(PulseLoopbackSource::kDebounceMs);
    QVERIFY(m_server->pactl({QStringLiteral("set-default-sink"), kSinkA}));
    QTRY_COMPARE_WITH_TIMEOUT(currentSink(source), kSinkA, 3000);
    QVERIFY(readUntil(source, 3000, [native](const CaptureBlock& b) {
                return b.format == captured(native, 48000, 2);
            }) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(moves.load(), 2, 1000); // told right after the name changed
}

void TestPulseLoopback::burstOfDefaultChangesMovesOnce() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    std::atomic<int> moves{0};
    source.setDeviceChangedHandler([&](const QString&) { ++moves; });
    source.start();
    // The source has to be open on sink A first, or the burst could merge with the first opening
    // and leave no move to count.
    QVERIFY(source.probe(3000));
    QThread::msleep(PulseLoopbackSource::kDebounceMs); // clear of the first opening
    if (native) {
        // pipewire-pulse has no pacmd; three pactl calls land within the settle time.
        for (const QString& sink : {kSinkB, kSinkA, kSinkB})
            QVERIFY(m_server->pactl({QStringLiteral("set-default-sink"), sink}));
    } else {
        // All three commands go in one call, so they reach the server close together. The burst
        // ends on B, not A where it began, so one move is right; following each step would give
        // three.
        QVERIFY(m_server->pacmd({QStringLiteral("set-default-sink ") + kSinkB,
                                 QStringLiteral("set-default-sink ") + kSinkA,
                                 QStringLiteral("set-default-sink ") + kSinkB}));
    }
    QTRY_COMPARE_WITH_TIMEOUT(currentSink(source), kSinkB, 3000);
    // Two debounce times, so that a second, late move would have happened before the count is
    // checked.
    QTest::qWait(2 * PulseLoopbackSource::kDebounceMs);
    QCOMPARE(moves.load(), 1);
    QCOMPARE(currentSink(source), kSinkB);
}

void TestPulseLoopback::serverRestartIsSurvived() {
    QFETCH_GLOBAL(bool, native);
    const std::unique_ptr<LoopbackSource> owned = testsupport::makeLoopbackSource(native);
    LoopbackSource& source = *owned;
    source.start();
    QVERIFY(source.probe(3000));
    source.setActive(true);
    QVERIFY(readUntil(source, 2000, [](const CaptureBlock&) { return true; }) >= 0);

    m_server->kill();
    // The loss is noticed with a delay; only then must a read report Unavailable instead of timing
    // out.
    QTRY_VERIFY_WITH_TIMEOUT(!source.isOpen(), 3000);
    CaptureBlock block;
    QCOMPARE(source.read(block, 100), LoopbackSource::ReadStatus::Unavailable);

    QVERIFY2(m_server->start(), m_server->log().constData());
    // Leaves room for several attempts, as the server may come up just after one has failed.
    QTRY_VERIFY_WITH_TIMEOUT(source.isOpen(), 4 * PulseLoopbackSource::kMaxRetryMs);
    QVERIFY(m_server->play(kSinkA, PulseServer::sine(440, 0.5, 48000, 2, 10), 48000, 2));
    QVERIFY(readUntil(source, 3000, [](const CaptureBlock& b) { return audible(b); }) >= 0);

    const QByteArray log = m_home->readLog();
    // However many attempts failed while the server was away, the failure is logged once. The log
    // covers the whole run, so an earlier test with a failed connection would raise this count;
    // the two servers' messages differ and do not mix.
    QCOMPARE(log.count(native ? "pw_context_connect Fail" : "pa_context_connect Fail"), 1);
    QVERIFY(
        log.contains(native ? "PipeWire connection restored" : "PulseAudio connection restored"));
}

void TestPulseLoopback::noServerMeansNoAudio() {
    QFETCH_GLOBAL(bool, native);
    const QByteArray saved = qgetenv("PULSE_SERVER");
    const QByteArray savedRuntime = qgetenv("PIPEWIRE_RUNTIME_DIR");
    // Both variables are changed, so that neither kind of source finds the server which is still
    // running.
    qputenv("PULSE_SERVER", "unix:" + QFile::encodeName(m_home->path()) + "/no-such-socket");
    qputenv("PIPEWIRE_RUNTIME_DIR", QFile::encodeName(m_home->path()));
    QElapsedTimer clock;
    clock.start();
    {
        // The inner scope ends the client before the variables are put back, so it cannot connect
        // to the real server late.
        QNotificationClient client(testsupport::makeLoopbackSource(native));
        // A refused connection has to end the constructor's wait early rather than use up the
        // whole probe time.
        QVERIFY(clock.elapsed() < QNotificationClient::kProbeTimeoutMs);
        QVERIFY(!client.hasAudioClient());
        QVERIFY(!client.audioAvailable());
        CaptureBlock block;
        QCOMPARE(client.source()->read(block, 50), LoopbackSource::ReadStatus::Unavailable);
        // Capture can still be started and stopped; it just finds nothing.
        client.startCapture();
        // Lets the capture thread go round for a while without a source to read from before it is
        // stopped.
        QThread::msleep(150);
        QVERIFY(client.stopCapture());
        QCOMPARE(client.analysedBlocks(), quint64(0));
    }
    qputenv("PULSE_SERVER", saved);
    qputenv("PIPEWIRE_RUNTIME_DIR", savedRuntime);
}

// No display is needed: this main sets up a QCoreApplication, which is enough for the event loop
// that qWait and the QTRY macros run.
QTEST_GUILESS_MAIN(TestPulseLoopback)
#include "tst_pulseloopback.moc"
