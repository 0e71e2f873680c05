// The capture object: the start/stop handshake, which blocks ask for a frame, recovery from
// unreadable formats, the published analysis, the frame requests and the processor check.

#include "TestSupport.h"
#include "WavWriter.h"

#include "audio/QNotificationClient.h"
#include "audio/SpectrumImageAnalyser.h"
#include "audio/source/LoopbackSource.h"
#include "audio/source/WavFileSource.h"
#include "core/ProcessorName.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using korvelin::AnalysisSnapshot;
using korvelin::AudioFormat;
using korvelin::CaptureBlock;
using korvelin::LoopbackSource;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A source that makes its blocks on demand at 1 ms intervals, as fast as a test wants them.
class FakeSource final : public LoopbackSource {
public:
    // Fragments: a sound server's pace, three tone blocks in a row every 30 ms.
    enum class Mode { Tone, Silence, Repeat, AlternatingLayouts, BadThenGood, CutShort, Fragments };

    // Nothing to connect here: whether the source can deliver is fixed by open, which probe() and
    // isOpen() report at once whatever the time-out.
    void start() override {}
    bool probe(int) override { return open; }
    bool isOpen() const override { return open; }
    // Counts every call, on or off, so a test can tell how often the client really switched the
    // source. It also clears a pending interrupt, so one raised before this call no longer ends a
    // later read. It does not wake a reader that is already waiting; only interrupt() does.
    void setActive(bool active) override {
        std::lock_guard lock(m_mutex);
        m_active = active;
        m_interrupted = false;
        ++activations;
    }
    // The flag stays set until a read reports it or setActive() clears it, so an interrupt that
    // arrives while no read is waiting still ends the next one.
    void interrupt() override {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
        m_wake.notify_all();
    }
    bool muted() const override { return mute.load(); }

    ReadStatus read(CaptureBlock& block, int timeoutMs) override {
        // Branches off before the lock below is taken, because readFragment() locks the same
        // non-recursive mutex itself.
        if (mode.load() == Mode::Fragments)
            return readFragment(block, timeoutMs);
        {
            std::unique_lock lock(m_mutex);
            const auto interrupted = [this] { return m_interrupted; };
            // An active, open source waits at most 1 ms and then makes a block, so it never
            // reports Timeout. An inactive or closed one waits out the caller's whole time-out,
            // which keeps a capture loop from spinning on it; with kNoTimeout only interrupt()
            // ends that wait.
            if (m_active && open)
                m_wake.wait_for(
                    lock,
                    std::chrono::milliseconds(timeoutMs == kNoTimeout ? 1 : std::min(timeoutMs, 1)),
                    interrupted);
            else if (timeoutMs == kNoTimeout)
                m_wake.wait(lock, interrupted);
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), interrupted);
            // Looked at before open and m_active, so an interrupt wins over every other result.
            // Clearing the flag makes one interrupt end exactly one read.
            if (m_interrupted) {
                m_interrupted = false;
                return ReadStatus::Interrupted;
            }
            if (!open)
                return ReadStatus::Unavailable;
            if (!m_active)
                return ReadStatus::Timeout;
        }
        // Made after the lock is released, so setActive() and interrupt() never wait for the sine
        // to be computed. Serials count from 0 and go on across stop and restart.
        make(block, m_count++);
        return ReadStatus::Block;
    }

    std::atomic<Mode> mode{Mode::Tone};
    std::atomic<bool> mute{false};
    // Reads that ended without a block (Fragments): wake-ups that brought nothing new.
    std::atomic<int> timeouts{0};
    // Off calls count as well: a start, a stop and another start make 3.
    std::atomic<int> activations{0};
    // Set before the client receives the source and not changed afterwards, which is why it needs
    // neither the mutex nor an atomic.
    bool open = true;

private:
    // Writes interleaved floats of one running sine with a peak of 0.5. The serial sets the phase:
    // 480 stereo frames are 960 samples, so serial 1 starts at sample 960, where serial 0 ended.
    // The same serial with the same layout gives identical bytes, which Repeat relies on.
    static void fill(CaptureBlock& block, AudioFormat format, int frames, int serial, bool silent) {
        block.format = format;
        block.frames = std::uint32_t(frames);
        block.bytes.resize(std::size_t(frames) * format.bytesPerFrame());
        auto* samples = reinterpret_cast<float*>(block.bytes.data());
        const int count = frames * format.channels;
        for (int i = 0; i < count; ++i)
            samples[i] = silent ? 0.0f : float(0.5 * std::sin(0.37 * (serial * count + i)));
    }

    // Hands out three blocks of 480 frames, 10 ms each at 48 kHz, every 30 ms, so the average pace
    // is real time. Waiting, time-outs and interrupts belong to the gap between batches: once a
    // batch has begun its remaining blocks come at once, and a pending interrupt is reported only
    // after the last of them. Neither m_active nor open is consulted.
    ReadStatus readFragment(CaptureBlock& block, int timeoutMs) {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(m_mutex);
        const auto interrupted = [this] { return m_interrupted; };
        if (m_batchLeft == 0) {
            const Clock::time_point now = Clock::now();
            // The clock's zero time means that no batch was scheduled yet: the first one is due
            // immediately.
            if (m_nextBatch == Clock::time_point{})
                m_nextBatch = now;
            // The caller's time-out ends before the next batch is due. With 25 ms to go and a
            // time-out of 10 ms, the read gives up after 10 ms and counts a wake-up without a
            // block. If an interrupt ends the wait, wait_for returns true and the check below
            // reports it.
            if (timeoutMs != kNoTimeout &&
                now + std::chrono::milliseconds(timeoutMs) < m_nextBatch) {
                if (!m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), interrupted)) {
                    timeouts.fetch_add(1);
                    return ReadStatus::Timeout;
                }
            } else {
                // Returns at once when the batch is already due, so a late reader does not wait
                // again.
                m_wake.wait_until(lock, m_nextBatch, interrupted);
            }
            if (m_interrupted) {
                m_interrupted = false;
                return ReadStatus::Interrupted;
            }
            // Advances from the planned time and not from now, so a late read does not shift the
            // batches after it and the 30 ms pace does not drift.
            m_nextBatch += std::chrono::milliseconds(30);
            m_batchLeft = 3;
        }
        --m_batchLeft;
        fill(block, AudioFormat{3, 2, 48000, 32}, 480, m_count++, false);
        // True for the first two blocks of a batch and false for the third: m_batchLeft goes 2, 1,
        // 0.
        block.more = m_batchLeft > 0;
        return ReadStatus::Block;
    }

    void make(CaptureBlock& block, int serial) {
        const AudioFormat stereo{3, 2, 48000, 32};
        switch (mode.load()) {
        case Mode::Tone:
        case Mode::Fragments:
            fill(block, stereo, 480, serial, false);
            break;
        case Mode::Silence:
            fill(block, stereo, 480, serial, true);
            break;
        // Always serial 0, so each block equals the one before it byte for byte.
        case Mode::Repeat:
            fill(block, stereo, 480, 0, false);
            break;
        case Mode::AlternatingLayouts:
            // 16 bands, then 20 bands: a torn copy would show values past bandCount.
            if (serial % 2)
                fill(block, AudioFormat{3, 1, 48000, 32}, 480, serial, false);
            else
                fill(block, stereo, 480, serial, false);
            break;
        case Mode::CutShort:
            // A sound's first block, handed over once the analysed head was in: 100 frames.
            fill(block, stereo, 100, serial, false);
            // The block claims 480 frames while its bytes hold only 100 of them, 800 instead of
            // 3840.
            block.frames = 480;
            break;
        case Mode::BadThenGood:
            // Serials 0 to 4 carry float data labelled as 12-bit samples with format tag 1; from
            // serial 5 on the label is right again.
            if (serial < 5) {
                fill(block, stereo, 480, serial, false);
                block.format.formatTag = 1;
                block.format.bitsPerSample = 12;
            } else {
                fill(block, stereo, 480, serial, false);
            }
            break;
        }
    }

    // Guards the flags and the batch schedule, which the test's thread and the capture thread
    // share. The atomics above are outside it so that tests can change or read them while a read
    // is waiting.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_batchLeft = 0;
    std::chrono::steady_clock::time_point m_nextBatch{};
    bool m_active = false;
    bool m_interrupted = false;
    int m_count = 0; // capture thread only
};

// Builds a client around a FakeSource and keeps a plain pointer to it for steering. The client
// owns the source, so the pointer is good only while the client holds on to it.
struct Fixture {
    FakeSource* source = nullptr;
    std::unique_ptr<QNotificationClient> client;
    // Mode and open are set before the source is moved into the client, so the client finds them
    // in place from its construction on.
    explicit Fixture(FakeSource::Mode mode = FakeSource::Mode::Tone, bool open = true) {
        auto fake = std::make_unique<FakeSource>();
        fake->mode = mode;
        fake->open = open;
        source = fake.get();
        client = std::make_unique<QNotificationClient>(std::move(fake));
    }
};

// A stereo float WAV file at 48 kHz with the same sample in both channels, 8 bytes a frame: one
// second is 384000 bytes of data. An amplitude of 0 gives pure digital silence.
QByteArray floatWav(double hz, double amplitude, int seconds) {
    QByteArray data;
    for (int f = 0; f < 48000 * seconds; ++f) {
        const float v = float(amplitude * std::sin(2 * kPi * hz * f / 48000.0));
        data.append(reinterpret_cast<const char*>(&v), 4);
        data.append(reinterpret_cast<const char*>(&v), 4);
    }
    return testsupport::wavFile(testsupport::WavSpec{3, 2, 48000, 32}, data);
}

} // namespace

class TestNotificationClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void startAndStopHandshake();
    void framesAreAskedForOnlyForNewAudibleBlocks_data();
    void framesAreAskedForOnlyForNewAudibleBlocks();
    void muteStopsFrameRequests();
    void unreadableFormatIsLoggedOnceAndSkipped();
    void snapshotsAreConsistent();
    void imagePassesKeepTheirPace_data();
    void imagePassesKeepTheirPace();
    void imagePassesRideOnTheBlocks();
    void noAudioDevice();
    void wavFileThroughTheCaptureObject();
    void processorName_data();
    void processorName();
    void processorNameOfThisMachine();
    void shutdownEndsCaptureForGood();

private:
    std::unique_ptr<testsupport::TempHome> m_home;
};

// Qt Test runs this before every test function and every data row, so each starts with a home of
// its own and a log that holds only its own lines.
void TestNotificationClient::init() {
    m_home = std::make_unique<testsupport::TempHome>();
    m_home->dataFolder();
}

// Clients are locals of the test functions, so they are gone before the home is released here.
void TestNotificationClient::cleanup() {
    m_home.reset();
}

void TestNotificationClient::startAndStopHandshake() {
    Fixture f;
    QNotificationClient& c = *f.client;
    QCOMPARE(c.captureState(), QNotificationClient::kCaptureStopped);
    QVERIFY(!c.stopCapture()); // nothing to stop

    c.startCapture();
    QCOMPARE(c.captureState(), QNotificationClient::kCaptureRunning);
    c.startCapture(); // already running: nothing
    QTRY_VERIFY(c.analysedBlocks() >= 10);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(c.stopCapture());
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(c.captureState(), QNotificationClient::kCaptureStopped);
    // A running tone source makes a block about every millisecond, so a capture thread that was
    // still reading would raise this count during the 30 ms sleep.
    const quint64 blocks = c.analysedBlocks();
    QThread::msleep(30);
    QCOMPARE(c.analysedBlocks(), blocks);
    QVERIFY(!c.stopCapture());

    c.startCapture();
    // The count of analysed blocks is not reset by a restart, hence the comparison with the
    // earlier value.
    QTRY_VERIFY(c.analysedBlocks() >= blocks + 10);
    QVERIFY(c.stopCapture());
    // The second startCapture() and the two refused stops must not reach the source, or this would
    // be more than 4.
    QCOMPARE(f.source->activations.load(), 4); // on, off, on, off
}

void TestNotificationClient::framesAreAskedForOnlyForNewAudibleBlocks_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("asks");
    QTest::newRow("tone") << int(FakeSource::Mode::Tone) << true;
    QTest::newRow("digital silence") << int(FakeSource::Mode::Silence) << false;
    QTest::newRow("the same block again and again") << int(FakeSource::Mode::Repeat) << false;
}

void TestNotificationClient::framesAreAskedForOnlyForNewAudibleBlocks() {
    QFETCH(int, mode);
    QFETCH(bool, asks);
    Fixture f{FakeSource::Mode(mode)};
    QNotificationClient& c = *f.client;
    // Each request carries the snapshot of its own block (capture thread only until the join).
    QList<AnalysisSnapshot> requests;
    c.setFrameRequestHandler([&requests](const AnalysisSnapshot& s) { requests.append(s); });
    c.startCapture();
    QTRY_VERIFY(c.analysedBlocks() >= 30);
    // The handler appends on the capture thread, so the list may be read only after the capture
    // has stopped.
    QVERIFY(c.stopCapture());
    const quint64 blocks = c.analysedBlocks();
    QCOMPARE(quint64(requests.size()), c.frameRequests());
    if (asks) {
        QCOMPARE(c.frameRequests(), blocks);
        QCOMPARE(int(c.latestAnalysis().bandCount), 16);
        // Sequence numbers start at 1 and have no gaps: request 0 carries 1, request 1 carries 2.
        // A request that carried a later block's snapshot would break the row.
        for (qsizetype i = 0; i < requests.size(); ++i) {
            QCOMPARE(requests[i].sequence, quint64(i + 1));
            QCOMPARE(int(requests[i].bandCount), 16);
            QVERIFY(!requests[i].samePacket);
        }
        QCOMPARE(requests.last().level, c.latestAnalysis().level);
    } else {
        // A repeated block is the first one's twin: at most that first one asks.
        QVERIFY(c.frameRequests() <= 1);
        // Silent blocks are flagged as the same packet too, so this holds for both rows that must
        // not ask.
        QVERIFY(c.latestAnalysis().samePacket);
    }
}

void TestNotificationClient::muteStopsFrameRequests() {
    Fixture f;
    QNotificationClient& c = *f.client;
    c.startCapture();
    QTRY_VERIFY(c.frameRequests() >= 10);
    f.source->mute = true;
    // Wait until the client itself reports the mute before taking the counts; a request made
    // before that would spoil the comparison below.
    QTRY_VERIFY(c.muted());
    const quint64 requests = c.frameRequests();
    const quint64 blocks = c.analysedBlocks();
    // Twenty more analysed blocks show that the unchanged request count comes from the mute and
    // not from a stalled capture.
    QTRY_VERIFY(c.analysedBlocks() >= blocks + 20);
    QCOMPARE(c.frameRequests(), requests);
    f.source->mute = false;
    QTRY_VERIFY(c.frameRequests() >= requests + 10);
    QVERIFY(c.stopCapture());
}

void TestNotificationClient::unreadableFormatIsLoggedOnceAndSkipped() {
    Fixture f(FakeSource::Mode::BadThenGood);
    QNotificationClient& c = *f.client;
    c.startCapture();
    QTRY_VERIFY(c.analysedBlocks() >= 10);
    QVERIFY(c.stopCapture());
    // The five unreadable blocks were neither counted nor asked to be drawn.
    QCOMPARE(c.frameRequests(), c.analysedBlocks());
    // Five bad blocks arrive in a row, but the message may appear only once.
    QCOMPARE(m_home->readLog().count("Unsupported bit depth!"), 1);
    QCOMPARE(int(c.latestAnalysis().bandCount), 16);
}

void TestNotificationClient::snapshotsAreConsistent() {
    Fixture f(FakeSource::Mode::AlternatingLayouts);
    QNotificationClient& c = *f.client;
    c.startCapture();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        quint64 last = 0;
        while (!stop) {
            const AnalysisSnapshot s = c.latestAnalysis();
            // A snapshot older than the previous one counts as torn as well.
            if (s.sequence < last)
                ++torn;
            last = s.sequence;
            // Sequence 0 means nothing was published yet, so there is no band count to check.
            if (s.sequence == 0)
                continue;
            ++seen;
            if (s.bandCount != 16 && s.bandCount != 20)
                ++torn;
            // Bands past bandCount must be zero. If a 16-band snapshot were mixed with a 20-band
            // one, values would show up in bands 16 to 19.
            for (int i = s.bandCount; i < AnalysisSnapshot::kMaxBands; ++i)
                if (s.bands[i] != 0.0f)
                    ++torn;
        }
    });
    QTRY_VERIFY(c.analysedBlocks() >= 200);
    stop = true;
    reader.join();
    QVERIFY(c.stopCapture());
    // Without this the test would also pass if the reader had never seen a published snapshot.
    QVERIFY(seen.load() > 0);
    QCOMPARE(torn.load(), 0);
}

// While the spectrum effect runs, blocks also feed the image analyser, and its passes come
// every 40 ms whether or not sound arrives (a stream that delivers nothing still gets its
// picture redrawn), never in a tight loop.
void TestNotificationClient::imagePassesKeepTheirPace_data() {
    QTest::addColumn<bool>("sound");
    QTest::addColumn<int>("mode");
    QTest::newRow("blocks every millisecond") << true << int(FakeSource::Mode::Tone);
    QTest::newRow("blocks cut short after their head") << true << int(FakeSource::Mode::CutShort);
    QTest::newRow("no stream") << false << int(FakeSource::Mode::Tone);
}

void TestNotificationClient::imagePassesKeepTheirPace() {
    QFETCH(bool, sound);
    QFETCH(int, mode);
    // The sound flag becomes the source's open: without sound every read ends as Unavailable and
    // no block arrives.
    Fixture f(FakeSource::Mode(mode), sound);
    QNotificationClient& c = *f.client;
    korvelin::SpectrumImageAnalyser& analyser = c.imageAnalyser();
    c.setImageAnalysis(true);
    c.startCapture();
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY(c.imagePasses() >= 5);
    QThread::msleep(200);
    QVERIFY(c.stopCapture());
    const qint64 elapsed = clock.elapsed();
    c.setImageAnalysis(false);
    // One pass per 40 ms at most, give or take the first one at the start.
    QVERIFY2(c.imagePasses() <= quint64(elapsed / 40 + 2),
             qPrintable(QStringLiteral("%1 passes in %2 ms").arg(c.imagePasses()).arg(elapsed)));
    if (sound) {
        // Blocks come about every millisecond and passes every 40 ms, so a pass for each block
        // would fail here.
        QVERIFY(c.analysedBlocks() > c.imagePasses());
        // The ring is read only now that the capture has stopped. A non-zero sample shows that the
        // blocks reached the image analyser.
        QVERIFY(std::any_of(analyser.sampleRing.begin(), analyser.sampleRing.end(),
                            [](float v) { return v != 0.0f; }));
    } else {
        QCOMPARE(c.analysedBlocks(), quint64(0));
    }
    // Off again: blocks no longer run passes.
    const quint64 passes = c.imagePasses();
    // The pass count carries over the restart, so with image analysis off a hundred more blocks
    // must leave it as it was.
    if (sound) {
        c.startCapture();
        QTRY_VERIFY(c.analysedBlocks() >= 100);
        QVERIFY(c.stopCapture());
        QCOMPARE(c.imagePasses(), passes);
    }
}

// With sound coming in 30 ms fragments, the passes keep their 40 ms pace on the fragments'
// wake-ups: the capture thread does not wake between fragments only to run a pass.
void TestNotificationClient::imagePassesRideOnTheBlocks() {
    Fixture f(FakeSource::Mode::Fragments);
    QNotificationClient& c = *f.client;
    c.setImageAnalysis(true);
    c.startCapture();
    QElapsedTimer clock;
    clock.start();
    QThread::msleep(600);
    QVERIFY(c.stopCapture());
    const qint64 elapsed = clock.elapsed();
    const quint64 passes = c.imagePasses();
    // Over 600 ms that is 15 passes, with 13 to 17 accepted. Fragments wake the thread about 20
    // times in that span, so roughly three wake-ups in four have to run a pass.
    QVERIFY2(passes >= quint64(elapsed / 40 - 2) && passes <= quint64(elapsed / 40 + 2),
             qPrintable(QStringLiteral("%1 passes in %2 ms").arg(passes).arg(elapsed)));
    // A late fragment on a busy machine may leave a pass to its own wake-up now and then.
    QVERIFY2(f.source->timeouts.load() <= 2,
             qPrintable(QStringLiteral("%1 wake-ups for passes alone, %2 passes")
                            .arg(f.source->timeouts.load())
                            .arg(passes)));
}

void TestNotificationClient::noAudioDevice() {
    Fixture f(FakeSource::Mode::Tone, false);
    QNotificationClient& c = *f.client;
    QVERIFY(!c.audioAvailable());
    QVERIFY(!c.hasAudioClient());
    QVERIFY(!c.probeAudio());
    // Nothing is captured.
    c.startCapture();
    QThread::msleep(50);
    // Starting without a device still counts as a running capture, so the stop succeeds although
    // no block ever came.
    QVERIFY(c.stopCapture());
    QCOMPARE(c.analysedBlocks(), quint64(0));
    QCOMPARE(c.frameRequests(), quint64(0));

    // The same checks with an open source, to show that the answers above come from the missing
    // device.
    Fixture g;
    QVERIFY(g.client->audioAvailable());
    QVERIFY(g.client->hasAudioClient());
}

void TestNotificationClient::wavFileThroughTheCaptureObject() {
    const QString tone = m_home->path() + QStringLiteral("/tone.wav");
    QVERIFY(testsupport::writeFile(tone, floatWav(443.0, 0.6, 1)));
    QNotificationClient client(std::make_unique<korvelin::WavFileSource>(tone));
    QVERIFY(client.hasAudioClient());
    client.startCapture();
    QTRY_VERIFY(client.frameRequests() >= 10);
    const AnalysisSnapshot s = client.latestAnalysis();
    QCOMPARE(int(s.bandCount), 16);
    QVERIFY(s.level > 0.0f);
    QVERIFY(client.stopCapture());

    const QString silence = m_home->path() + QStringLiteral("/silence.wav");
    QVERIFY(testsupport::writeFile(silence, floatWav(0.0, 0.0, 1)));
    QNotificationClient quiet(std::make_unique<korvelin::WavFileSource>(silence));
    quiet.startCapture();
    QTRY_VERIFY(quiet.analysedBlocks() >= 10);
    QVERIFY(quiet.stopCapture());
    // Not even the first silent block may ask for a frame.
    QCOMPARE(quiet.frameRequests(), quint64(0));
}

void TestNotificationClient::processorName_data() {
    QTest::addColumn<QByteArray>("cpuinfo");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("amd");
    // Two processors are listed, so the name must be taken once and not joined from both lines;
    // the tabs before the colon must not end up in it.
    QTest::newRow("AMD")
        << QByteArray("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X "
                      "8-Core Processor\n"
                      "\nprocessor\t: 1\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n")
        << "AMD Ryzen 7 5800X 8-Core Processor" << true;
    QTest::newRow("Intel")
        << QByteArray("processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n")
        << "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz" << false;
    QTest::newRow("AMD EPYC") << QByteArray("model name : AMD EPYC\n") << "AMD EPYC" << true;
    QTest::newRow("lower-case amd is not AMD")
        << QByteArray("model name : amd epyc\n") << "amd epyc" << false;
    QTest::newRow("no model name (ARM)")
        << QByteArray("processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n") << ""
        << false;
}

void TestNotificationClient::processorName() {
    QFETCH(QByteArray, cpuinfo);
    QFETCH(QString, name);
    QFETCH(bool, amd);
    const QString file = m_home->path() + QStringLiteral("/cpuinfo");
    QVERIFY(testsupport::writeFile(file, cpuinfo));
    QCOMPARE(korvelin::readProcessorName(file), name);
    // Tested on the expected name and not on the one just read, so a reading error and a wrong AMD
    // check fail separately.
    QCOMPARE(korvelin::isAmdProcessorName(name), amd);
    QCOMPARE(korvelin::readProcessorName(m_home->path() + QStringLiteral("/missing")), QString());
}

// /proc/cpuinfo reports a size of 0: the name must still be read from it, as the processor
// flag of every wireless frame depends on it.
void TestNotificationClient::processorNameOfThisMachine() {
    QProcess cat;
    cat.start(QStringLiteral("cat"), {QStringLiteral("/proc/cpuinfo")});
    QVERIFY(cat.waitForFinished(5000));
    QString expected;
    // Finds the name independently of the code under test and stops at the first match, since the
    // file repeats the line for each processor.
    for (const QByteArray& line : cat.readAllStandardOutput().split('\n')) {
        if (line.startsWith("model name")) {
            expected = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
            break;
        }
    }
    if (expected.isEmpty())
        QSKIP("this machine's processor has no name in /proc/cpuinfo");
    QCOMPARE(korvelin::readProcessorName(), expected);
    QCOMPARE(korvelin::amdProcessor(), expected.contains(QLatin1String("AMD")));
}

void TestNotificationClient::shutdownEndsCaptureForGood() {
    Fixture f;
    QNotificationClient& c = *f.client;
    c.startCapture();
    QTRY_VERIFY(c.analysedBlocks() >= 5);
    // Called while blocks are still flowing, without a stopCapture() first: shutdown has to end
    // the capture itself. The fixture's source pointer is not used after this, because the client
    // has given up its source.
    c.shutdown();
    QCOMPARE(c.captureState(), QNotificationClient::kCaptureStopped);
    QVERIFY(!c.hasAudioClient());
    QVERIFY(!c.source());
    // A start after shutdown must do nothing, as there is no source left to read from.
    c.startCapture();
    QCOMPARE(c.captureState(), QNotificationClient::kCaptureStopped);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestNotificationClient)
#include "tst_notificationclient.moc"
