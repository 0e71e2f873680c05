// The built-in demo music (--demo): a loud, beating loop the analysis sees as music, played
// block by block at real-time pace, chosen only where no sound server answers.

#include "audio/AudioSourceChoice.h"
#include "audio/SpectrumAnalysis.h"
#include "audio/source/DemoMusicSource.h"

#include <QElapsedTimer>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstring>

using korvelin::CaptureBlock;
using korvelin::DemoMusicSource;
using korvelin::LoopbackSource;

class TestDemoMusicSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The whole loop through the block analysis: never silent, clearly beating, and the
    // last frame runs into the first.
    void loopSoundsLikeMusic() {
        const korvelin::AudioFormat format = DemoMusicSource::format();
        korvelin::SpectrumAnalysis analysis;
        analysis.setFormat(format);
        const std::uint32_t frames = format.blockFrames();
        std::vector<std::uint8_t> bytes(std::size_t(frames) * format.bytesPerFrame());
        std::vector<float> levels;
        float peak = 0.0f;
        for (std::uint64_t first = 0; first < korvelin::kDemoLoopFrames; first += frames) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                float pair[2];
                korvelin::demoMusicFrame(first + i, &pair[0], &pair[1]);
                peak = std::max({peak, std::fabs(pair[0]), std::fabs(pair[1])});
                std::memcpy(bytes.data() + std::size_t(i) * sizeof pair, pair, sizeof pair);
            }
            analysis.analysePacket(bytes.data(), bytes.size(), frames);
            QCOMPARE(analysis.error(), korvelin::AnalysisError::None);
            levels.push_back(analysis.level);
        }
        QVERIFY2(peak > 0.5f && peak <= 1.0f, qPrintable(QString::number(peak)));
        std::sort(levels.begin(), levels.end());
        const float quiet = levels[levels.size() / 10];
        const float loud = levels[levels.size() * 9 / 10];
        QVERIFY2(quiet > 0.0f, "silent blocks in the loop");
        QVERIFY2(loud > 3.0f * quiet, qPrintable(QStringLiteral("%1 %2").arg(quiet).arg(loud)));

        for (const std::uint64_t frame : {std::uint64_t(0), std::uint64_t(12345)}) {
            float a[2], b[2];
            korvelin::demoMusicFrame(frame, &a[0], &a[1]);
            korvelin::demoMusicFrame(frame + korvelin::kDemoLoopFrames, &b[0], &b[1]);
            QCOMPARE(a[0], b[0]);
            QCOMPARE(a[1], b[1]);
        }
    }

    // 10 ms blocks of float stereo that continue the music, at the pace of playing it; an
    // inactive source only waits, an interrupt ends a wait at once.
    void playsInRealTime() {
        DemoMusicSource source;
        source.start();
        QVERIFY(source.probe(0));
        QVERIFY(source.isOpen());
        CaptureBlock block;
        QCOMPARE(source.read(block, 30), LoopbackSource::ReadStatus::Timeout);

        source.setActive(true);
        QElapsedTimer clock;
        clock.start();
        constexpr int kBlocks = 25;
        for (int b = 0; b < kBlocks; ++b) {
            QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
            QCOMPARE(block.format, DemoMusicSource::format());
            QCOMPARE(block.frames, 480u);
            QCOMPARE(block.bytes.size(), std::size_t(480 * 8));
            if (b == 0 || b == kBlocks - 1) {
                float expected[2], got[2];
                korvelin::demoMusicFrame(std::uint64_t(b) * 480 + 7, &expected[0], &expected[1]);
                std::memcpy(got, block.bytes.data() + 7 * 8, 8);
                QCOMPARE(got[0], expected[0]);
                QCOMPARE(got[1], expected[1]);
            }
        }
        QVERIFY2(clock.elapsed() >= kBlocks * 10 - 5, qPrintable(QString::number(clock.elapsed())));

        source.interrupt();
        QCOMPARE(source.read(block, 5000), LoopbackSource::ReadStatus::Interrupted);
        QVERIFY(!source.muted());
    }

    // --demo takes over only where no sound server answers; a file always wins.
    void demoOnlyWithoutSoundServer() {
        QTemporaryDir dir;
        qputenv("PULSE_SERVER", QFile::encodeName("unix:" + dir.filePath("none")));
        korvelin::AudioSourceKind kind = korvelin::AudioSourceKind::Demo;
        auto source = korvelin::makeLoopbackSource({QString(), false}, &kind);
        QCOMPARE(kind, korvelin::AudioSourceKind::Output);
        QVERIFY(!dynamic_cast<DemoMusicSource*>(source.get()));

        source = korvelin::makeLoopbackSource({QString(), true}, &kind);
        QCOMPARE(kind, korvelin::AudioSourceKind::Demo);
        QVERIFY(dynamic_cast<DemoMusicSource*>(source.get()));
        qunsetenv("PULSE_SERVER");
    }
};

QTEST_GUILESS_MAIN(TestDemoMusicSource)
#include "tst_demomusicsource.moc"
