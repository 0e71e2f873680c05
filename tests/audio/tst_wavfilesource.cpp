// The WAV file source: every playable format, block cutting and looping, real-time pace,
// skipping ahead for a slow reader, and clear errors for broken files.

#include "WavWriter.h"

#include "audio/AudioSourceChoice.h"
#include "audio/SpectrumAnalysis.h"
#include "audio/source/WavFile.h"
#include "audio/source/WavFileSource.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using korvelin::CaptureBlock;
using korvelin::LoopbackSource;
using korvelin::WavFileSource;
using testsupport::WavSpec;

namespace {

// Bytes that differ from block to block, so a wrong offset shows.
QByteArray patternBytes(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + i / 256 * 7 + 5) & 0xFF);
    return data;
}

// Copies the block's bytes, so the result stays valid when the same block is read into again.
// Comparing bytes instead of floats also matters for pattern data: some bit patterns are NaN,
// which never equals itself.
QByteArray bytesOf(const CaptureBlock& block) {
    return QByteArray(reinterpret_cast<const char*>(block.bytes.data()), int(block.bytes.size()));
}

// A mono float file at 8 kHz whose every sample holds its own frame number.
QByteArray countingFile(int frames) {
    QByteArray data;
    for (int i = 0; i < frames; ++i) {
        const float value = float(i);
        data.append(reinterpret_cast<const char*>(&value), 4);
    }
    return testsupport::wavFile(WavSpec{3, 1, 8000, 32}, data);
}

// Needs a block with at least one sample from a countingFile() source. The value is then a whole,
// non-negative number and the cast loses nothing.
std::uint32_t firstSample(const CaptureBlock& block) {
    float value;
    std::memcpy(&value, block.bytes.data(), 4);
    return std::uint32_t(value);
}

// The list is sized in whole floats but the copy uses the full byte count, so the block's size
// must be a multiple of four.
QList<float> floatsOf(const CaptureBlock& block) {
    QList<float> values(qsizetype(block.bytes.size() / 4));
    std::memcpy(values.data(), block.bytes.data(), block.bytes.size());
    return values;
}

} // namespace

// Qt Test runs each private slot as a test and feeds a test once per row of the slot with the same
// name plus _data. The tests write their WAV files into one temporary directory, then read them
// back through readWavHeader() or a WavFileSource.
class TestWavFileSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void playsEveryFormat_data();
    void playsEveryFormat();
    void convertsSamplesToFloat_data();
    void convertsSamplesToFloat();
    void integerMusicIsHeard();
    void keepsRealTimePace();
    void slowReaderSkipsAhead();
    void waitsWhileInactiveAndWakesOnInterrupt();
    void brokenFilesGiveClearErrors_data();
    void brokenFilesGiveClearErrors();
    void toleratesStreamingHeadersAndOddChunks();
    void audioFileChoice();

private:
    QString path(const QString& name) const { return m_dir.path() + QLatin1Char('/') + name; }
    // Shared by all tests and deleted with the test object. Rows of one test reuse the same file
    // name, so each row has to write its file before opening it.
    QTemporaryDir m_dir;
};

void TestWavFileSource::playsEveryFormat_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<bool>("extensible");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    // The format tag expected after the header is parsed. For extensible files this is the
    // sub-format (1 or 3), not the 0xFFFE that stands in the header.
    QTest::addColumn<int>("reportedTag");

    QTest::newRow("PCM 8 mono 8 kHz") << 1 << false << 8 << 1 << 8000 << 1;
    // A rate that does not divide by 100: 11025 / 100 gives blocks of 110 frames, the fraction
    // dropped.
    QTest::newRow("PCM 8 stereo 11.025 kHz") << 1 << false << 8 << 2 << 11025 << 1;
    QTest::newRow("PCM 16 stereo 44.1 kHz") << 1 << false << 16 << 2 << 44100 << 1;
    QTest::newRow("PCM 16 mono 48 kHz") << 1 << false << 16 << 1 << 48000 << 1;
    QTest::newRow("PCM 24 stereo 48 kHz") << 1 << false << 24 << 2 << 48000 << 1;
    QTest::newRow("PCM 32 mono 96 kHz") << 1 << false << 32 << 1 << 96000 << 1;
    QTest::newRow("float 32 stereo 48 kHz") << 3 << false << 32 << 2 << 48000 << 3;
    QTest::newRow("float 32 mono 44.1 kHz") << 3 << false << 32 << 1 << 44100 << 3;
    QTest::newRow("float 64 mono 22.05 kHz") << 3 << false << 64 << 1 << 22050 << 3;
    QTest::newRow("float 64 stereo 48 kHz") << 3 << false << 64 << 2 << 48000 << 3;
    QTest::newRow("extensible PCM 24 stereo") << 1 << true << 24 << 2 << 48000 << 1;
    QTest::newRow("extensible float 32 stereo") << 3 << true << 32 << 2 << 48000 << 3;
}

// Checks the header fields, then reads four blocks and compares each with the bytes expected at
// that place in the looped file. The reads must follow each other quickly, because a source whose
// reader falls behind skips frames and the offsets would no longer match.
void TestWavFileSource::playsEveryFormat() {
    QFETCH(int, tag);
    QFETCH(bool, extensible);
    QFETCH(int, bits);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(int, reportedTag);

    const WavSpec spec{std::uint16_t(tag), std::uint16_t(channels), std::uint32_t(rate),
                       std::uint16_t(bits), extensible};
    const int frameBytes = channels * bits / 8;
    const int blockFrames = rate / 100;
    // Counted in the file's own sample format, because it is used to find positions in the raw
    // data. The blocks handed out are float 32 and can differ in size.
    const int blockBytes = blockFrames * frameBytes;
    // Two and a half blocks, so the third block wraps round to the start.
    const int frames = blockFrames * 5 / 2;
    const QByteArray data = patternBytes(frames * frameBytes);
    const QString file = path(QStringLiteral("format.wav"));
    QVERIFY(testsupport::writeFile(file, testsupport::wavFile(spec, data)));

    korvelin::WavInfo info;
    QString error;
    QVERIFY2(korvelin::readWavHeader(file, &info, &error), qPrintable(error));
    QCOMPARE(int(info.format.formatTag), reportedTag);
    QCOMPARE(int(info.format.bitsPerSample), bits);
    QCOMPARE(int(info.format.channels), channels);
    QCOMPARE(int(info.format.sampleRate), rate);
    QCOMPARE(int(info.frames), frames);
    // fileFormatTag keeps the tag as written in the file, while format.formatTag above holds the
    // resolved one.
    QCOMPARE(int(info.fileFormatTag), extensible ? 0xFFFE : tag);

    WavFileSource source(file);
    source.start();
    QVERIFY(source.probe(0));
    QVERIFY(source.isOpen());
    QVERIFY(!source.muted());
    source.setActive(true);

    // Blocks are float 32 whatever the file holds.
    korvelin::AudioFormat floats = info.format;
    floats.formatTag = 3;
    floats.bitsPerSample = 32;
    QCOMPARE(source.blockFormat(), floats);

    const int used = frames * frameBytes;
    const QByteArray looped = data + data + data;
    korvelin::SpectrumAnalysis analysis;
    CaptureBlock block;
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
        QCOMPARE(block.format, floats);
        QCOMPARE(int(block.frames), blockFrames);
        // For 16-bit stereo at 48 kHz a block is 1920 bytes and the data 4800, so the offsets are
        // 0, 1920, 3840 and 5760 % 4800 = 960. The third block takes its last 960 bytes from the
        // start of the file, which the repeated copies in looped supply without a special case.
        const int offset = (k * blockBytes) % used;
        const QByteArray raw = looped.mid(offset, blockBytes);
        QByteArray expected(blockFrames * channels * 4, Qt::Uninitialized);
        // The expected bytes come from the same conversion function, so this test proves position,
        // wrapping and format. The converted values themselves are pinned by
        // convertsSamplesToFloat().
        korvelin::wavSamplesToFloat(reinterpret_cast<const std::uint8_t*>(raw.constData()),
                                    std::size_t(blockFrames * channels), info.format,
                                    reinterpret_cast<std::uint8_t*>(expected.data()));
        QCOMPARE(bytesOf(block), expected);
        // What the file reports is what the analysis reads.
        analysis.setFormat(block.format);
        analysis.analysePacket(block.bytes.data(), block.bytes.size(), block.frames);
        QCOMPARE(analysis.error(), korvelin::AnalysisError::None);
    }
}

// Raw little-endian bytes with the floats they must become. Integers are divided by half their
// range, so the lowest value gives exactly -1 and the highest stays just below 1. All the expected
// values are exact in float.
void TestWavFileSource::convertsSamplesToFloat_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QList<float>>("expected");
    using testsupport::le16;
    using testsupport::le32;
    // 8-bit samples are unsigned with silence at 0x80: 0xC0 is (192 - 128) / 128 = 0.5. The
    // explicit length is needed because the literal contains a zero byte, which would otherwise
    // end it.
    QTest::newRow("PCM 8 (unsigned)") << 1 << 8 << QByteArray("\x80\xC0\x00\xFF", 4)
                                      << QList<float>{0.0f, 0.5f, -1.0f, 127.0f / 128.0f};
    QTest::newRow("PCM 16") << 1 << 16 << le16(0) + le16(0x4000) + le16(0x8000) + le16(0x7FFF)
                            << QList<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f};
    // The last sample, 0xE00000, checks sign extension from 24 bits: it is -2097152, and divided
    // by 8388608 that gives -0.25.
    QTest::newRow("PCM 24") << 1 << 24
                            << QByteArray("\x00\x00\x00\x00\x00\x40\x00\x00\x80\x00\x00\xE0", 12)
                            << QList<float>{0.0f, 0.5f, -1.0f, -0.25f};
    QTest::newRow("PCM 32") << 1 << 32 << le32(0x40000000) + le32(0x80000000)
                            << QList<float>{0.5f, -1.0f};
    QTest::newRow("float 32") << 3 << 32 << le32(0x3E800000) + le32(0xBF000000)
                              << QList<float>{0.25f, -0.5f};
    // The bytes are the double 0x3FD0000000000000, which is 0.25.
    QTest::newRow("float 64") << 3 << 64 << QByteArray("\0\0\0\0\0\0\xD0\x3F", 8)
                              << QList<float>{0.25f};
}

void TestWavFileSource::convertsSamplesToFloat() {
    QFETCH(int, tag);
    QFETCH(int, bits);
    QFETCH(QByteArray, raw);
    QFETCH(QList<float>, expected);
    const korvelin::AudioFormat format{std::uint16_t(tag), 1, 8000, std::uint16_t(bits)};
    CaptureBlock block;
    // The conversion writes through a bare pointer, so the buffer must already hold four bytes per
    // sample.
    block.bytes.resize(std::size_t(expected.size()) * 4);
    korvelin::wavSamplesToFloat(reinterpret_cast<const std::uint8_t*>(raw.constData()),
                                std::size_t(expected.size()), format, block.bytes.data());
    QCOMPARE(floatsOf(block), expected);
}

void TestWavFileSource::integerMusicIsHeard() {
    // 16- and 24-bit music reaches the analysis as sound, not as a level of nothing.
    for (const int bits : {16, 24}) {
        const int rate = 48000;
        QByteArray data;
        for (int i = 0; i < rate / 10; ++i) {
            const double value = 0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate);
            // Scales to the largest positive value of the bit depth, so both depths carry the same
            // tone at half of full scale.
            const auto sample = std::int32_t(std::lround(value * (bits == 16 ? 32767 : 8388607)));
            // Both channels get the same sample. The first bits / 8 bytes of a little-endian two's
            // complement number are its low bytes, so cutting the 32-bit form gives a valid 16- or
            // 24-bit sample: -1 is FF FF FF FF and becomes FF FF.
            for (int c = 0; c < 2; ++c)
                data += testsupport::le32(std::uint32_t(sample)).left(bits / 8);
        }
        const QString file = path(QStringLiteral("music%1.wav").arg(bits));
        QVERIFY(testsupport::writeFile(
            file,
            testsupport::wavFile(WavSpec{1, 2, std::uint32_t(rate), std::uint16_t(bits)}, data)));
        WavFileSource source(file);
        source.start();
        source.setActive(true);
        CaptureBlock block;
        QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
        korvelin::SpectrumAnalysis analysis;
        analysis.setFormat(block.format);
        analysis.analysePacket(block.bytes.data(), block.bytes.size(), block.frames);
        QCOMPARE(analysis.error(), korvelin::AnalysisError::None);
        // The level of the same tone as float samples (about 0.96), not what raw integer
        // bytes read as floats would give.
        QVERIFY2(analysis.level > 0.8f && analysis.level < 1.2f,
                 qPrintable(QString::number(analysis.level)));
    }
}

// Reads 20 blocks of 10 ms from one second of silence and checks the time that took.
void TestWavFileSource::keepsRealTimePace() {
    const QString file = path(QStringLiteral("pace.wav"));
    QVERIFY(testsupport::writeFile(
        file, testsupport::wavFile(WavSpec{3, 2, 48000, 32}, QByteArray(48000 * 8, 0))));
    WavFileSource source(file);
    source.start();
    source.setActive(true);
    // Started after setActive(), so it can show slightly less than the full 200 ms. The lower
    // bound below leaves 5 ms for that.
    QElapsedTimer clock;
    clock.start();
    CaptureBlock block;
    for (int k = 0; k < 20; ++k)
        QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
    // Block 20 ends 200 ms into the file: never sooner.
    QVERIFY2(clock.elapsed() >= 195, qPrintable(QString::number(clock.elapsed())));
    // A loose bound that only catches a source running far too slowly, so a busy machine does not
    // fail the test.
    QVERIFY(clock.elapsed() < 2000);
}

void TestWavFileSource::slowReaderSkipsAhead() {
    const QString file = path(QStringLiteral("counting.wav"));
    // Ten seconds of audio, so the skip cannot wrap to the start and the frame numbers keep
    // rising.
    QVERIFY(testsupport::writeFile(file, countingFile(8000 * 10)));
    WavFileSource source(file);
    source.start();
    source.setActive(true);
    QThread::msleep(300); // 30 blocks' worth
    CaptureBlock first, second;
    QCOMPARE(source.read(first, 1000), LoopbackSource::ReadStatus::Block);
    QCOMPARE(first.frames, 80u);
    // After 300 ms the source is about 2400 frames in. Requiring 80 * 25 = 2000 leaves 50 ms of
    // slack, yet rules out a reader that is handed the file from frame 0.
    QVERIFY2(firstSample(first) >= 80 * 25, qPrintable(QString::number(firstSample(first))));
    QCOMPARE(source.read(second, 1000), LoopbackSource::ReadStatus::Block);
    QCOMPARE(firstSample(second), firstSample(first) + 80); // then on in order
}

void TestWavFileSource::waitsWhileInactiveAndWakesOnInterrupt() {
    const QString file = path(QStringLiteral("idle.wav"));
    QVERIFY(testsupport::writeFile(file, countingFile(8000)));
    WavFileSource source(file);
    source.start();
    CaptureBlock block;
    // A readable file that is not active gives Timeout, not Unavailable.
    QCOMPARE(source.read(block, 50), LoopbackSource::ReadStatus::Timeout);

    std::atomic<int> status{-1};
    // The thread writes into block by reference, so the test must not touch block again before
    // join(). The 10 second timeout is far longer than the test needs, so an early return can only
    // come from the interrupt.
    std::thread reader([&] { status = int(source.read(block, 10000)); });
    // Gives the thread time to be waiting inside read() when the interrupt arrives.
    QThread::msleep(50);
    source.interrupt();
    reader.join();
    QCOMPARE(status.load(), int(LoopbackSource::ReadStatus::Interrupted));

    // Activation starts at the beginning of the file.
    source.setActive(true);
    QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
    // Frame 0 although at least 100 ms have passed since start(): time spent inactive does not
    // move the position. It also shows that an interrupted source can still be read.
    QCOMPARE(firstSample(block), 0u);
}

// Each row pairs a file's bytes with a part of the expected message. Most rows damage a single
// thing and keep the rest valid, so the message must come from that check.
void TestWavFileSource::brokenFilesGiveClearErrors_data() {
    using namespace testsupport;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray pcm = formatBody(WavSpec{1, 2, 48000, 16});
    const QByteArray someData = riffChunk("data", QByteArray(400, 1));
    QTest::newRow("empty file") << QByteArray() << "not a WAV file";
    QTest::newRow("text file") << QByteArray("hello, this is not audio\n") << "not a WAV file";
    // The literal is split because a hex escape takes in every hex digit that follows: \x00
    // directly before AVI would swallow the A. The length 16 keeps the zero bytes.
    QTest::newRow("RIFF but not WAVE") << QByteArray("RIFF\x10\x00\x00\x00"
                                                     "AVI LIST",
                                                     16)
                                       << "not a WAV file";
    QTest::newRow("no fmt chunk") << riffFile(someData) << "no format chunk";
    QTest::newRow("fmt chunk too short")
        << riffFile(riffChunk("fmt ", pcm.left(12)) + someData) << "format chunk too short";
    // Built by hand so that the chunk declares 16 bytes while only 8 follow.
    QTest::newRow("fmt chunk cut off by the end of the file")
        << riffFile(QByteArray("fmt ") + le32(16) + pcm.left(8)) << "format chunk cut short";
    QTest::newRow("ADPCM") << riffFile(riffChunk("fmt ", formatBody(WavSpec{2, 2, 48000, 4})) +
                                       someData)
                           << "unsupported format tag 0x2";
    // The message names the outer tag 0xfffe, not the sub-format 7.
    QTest::newRow("extensible with an unknown sub-format")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{7, 2, 48000, 16, true})) + someData)
        << "unsupported format tag 0xfffe";
    // 18 bytes keep the basic fields and the extension's size but cut off the sub-format.
    QTest::newRow("extensible chunk without its extension")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{1, 2, 48000, 16, true}).left(18)) +
                    someData)
        << "extensible format chunk too short";
    // The last field sets the block align by hand.
    QTest::newRow("PCM 12 bits")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{1, 2, 48000, 12, false, 4})) + someData)
        << "unsupported PCM bit depth 12";
    QTest::newRow("float 16 bits")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{3, 2, 48000, 16})) + someData)
        << "unsupported float bit depth 16";
    QTest::newRow("six channels")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{1, 6, 48000, 16})) + someData)
        << "unsupported channel count 6";
    QTest::newRow("no channels")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{1, 0, 48000, 16})) + someData)
        << "unsupported channel count 0";
    QTest::newRow("rate 0") << riffFile(riffChunk("fmt ", formatBody(WavSpec{1, 2, 0, 16})) +
                                        someData)
                            << "unsupported sample rate 0";
    // Two channels of 16 bits need a block align of 4.
    QTest::newRow("block align wrong")
        << riffFile(riffChunk("fmt ", formatBody(WavSpec{1, 2, 48000, 16, false, 3})) + someData)
        << "block align 3 does not match";
    QTest::newRow("no data chunk") << riffFile(riffChunk("fmt ", pcm)) << "no data chunk";
    QTest::newRow("empty data chunk")
        << riffFile(riffChunk("fmt ", pcm) + riffChunk("data", {})) << "no audio frames";
    // Two bytes, where a 16-bit stereo frame needs four.
    QTest::newRow("data shorter than one frame")
        << riffFile(riffChunk("fmt ", pcm) + riffChunk("data", "ab")) << "no audio frames";
    // The declared size runs past the end, so the chunks behind it must not be found. In 32-bit
    // arithmetic the next position would be 20 + 0xFFFFFFF0, which wraps to 4, back inside the
    // file.
    QTest::newRow("huge junk chunk hides the rest")
        << riffFile(QByteArray("junk") + le32(0xFFFFFFF0u) + riffChunk("fmt ", pcm) + someData)
        << "no format chunk";
}

void TestWavFileSource::brokenFilesGiveClearErrors() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const QString file = path(QStringLiteral("broken.wav"));
    QVERIFY(testsupport::writeFile(file, bytes));
    QString error;
    // The info pointer may be null when only the verdict and the message are wanted.
    QVERIFY(!korvelin::readWavHeader(file, nullptr, &error));
    QVERIFY2(error.startsWith(file + QStringLiteral(": ")), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));

    WavFileSource source(file);
    source.start();
    QVERIFY(!source.probe(0));
    QVERIFY(!source.isOpen());
    // The source must report the very text readWavHeader() gave, path included.
    QCOMPARE(source.errorText(), error);
    CaptureBlock block;
    source.setActive(true);
    // Even when active, a source that could not open its file returns Unavailable, not Timeout.
    QCOMPARE(source.read(block, 20), LoopbackSource::ReadStatus::Unavailable);
}

void TestWavFileSource::toleratesStreamingHeadersAndOddChunks() {
    using namespace testsupport;
    const WavSpec spec{3, 1, 8000, 32};
    QByteArray data;
    for (int i = 0; i < 200; ++i) {
        const float value = float(i);
        data.append(reinterpret_cast<const char*>(&value), 4);
    }
    // An odd-sized chunk (padded) before fmt; data declared far longer than the file, as a
    // recorder that never fixed its header leaves it; a trailing half frame.
    QByteArray bytes =
        riffFile(riffChunk("LIST", "odd") + riffChunk("fmt ", formatBody(spec)) +
                 QByteArray("data") + le32(0xFFFFFFFFu) + data + QByteArray("\x01\x02", 2));
    const QString file = path(QStringLiteral("streamed.wav"));
    QVERIFY(writeFile(file, bytes));
    korvelin::WavInfo info;
    QString error;
    QVERIFY2(korvelin::readWavHeader(file, &info, &error), qPrintable(error));
    // The 802 bytes really present decide the count, not the declared size: 802 / 4 is 200 whole
    // frames.
    QCOMPARE(int(info.frames), 200);

    WavFileSource source(file);
    source.start();
    source.setActive(true);
    CaptureBlock block;
    // Each read replaces the block, so the check below sees the third one, which holds frames 160
    // to 199 and then 0 to 39.
    for (int k = 0; k < 3; ++k)
        QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
    QCOMPARE(firstSample(block), 160u); // 0, 80, 160: the half frame is never played

    QCOMPARE(source.read(block, 1000), LoopbackSource::ReadStatus::Block);
    QCOMPARE(firstSample(block), 40u); // 240 wraps to 40 in a 200-frame file
}

void TestWavFileSource::audioFileChoice() {
    const QString good = path(QStringLiteral("choice.wav"));
    QVERIFY(testsupport::writeFile(good, countingFile(800)));
    QString error;
    QVERIFY(korvelin::checkAudioFile(good, &error));
    // Starts as the other value, so the check for File proves that the call set it.
    korvelin::AudioSourceKind kind = korvelin::AudioSourceKind::Output;
    auto source = korvelin::makeLoopbackSource({good}, &kind);
    QVERIFY(dynamic_cast<WavFileSource*>(source.get()));
    QCOMPARE(kind, korvelin::AudioSourceKind::File);

    const QString bad = path(QStringLiteral("bad.wav"));
    QVERIFY(testsupport::writeFile(bad, "nope"));
    QVERIFY(!korvelin::checkAudioFile(bad, &error));
    QVERIFY(error.contains(QStringLiteral("not a WAV file")));
    QVERIFY(!korvelin::checkAudioFile(path(QStringLiteral("missing.wav")), &error));
    QVERIFY(error.contains(QStringLiteral("cannot open")));

    // With no file given, the choice falls back to another kind of source. kind still holds File
    // from the call above, so this also proves it is written again.
    QVERIFY(!dynamic_cast<WavFileSource*>(korvelin::makeLoopbackSource({}, &kind).get()));
    QCOMPARE(kind, korvelin::AudioSourceKind::Output);
}

// Runs the tests with a core application, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestWavFileSource)
#include "tst_wavfilesource.moc"
