#include "audio/QNotificationClient.h"

#include "audio/AudioSourceChoice.h"
#include "audio/SpectrumImageAnalyser.h"
#include "audio/source/LoopbackSource.h"
#include "core/Log.h"
#include "core/LogCategories.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using korvelin::LoopbackSource;

QNotificationClient::QNotificationClient(std::unique_ptr<LoopbackSource> source, QObject* parent)
    : QObject(parent), m_source(std::move(source)) {
    // Runs on the source's own thread: only the debug line, nothing that waits on the source.
    m_source->setDeviceChangedHandler(
        [](const QString&) { qCDebug(korvelin::lcAudio).noquote() << "Audion Device Change one"; });
    m_source->start();
    probeAudio();
}

QNotificationClient::~QNotificationClient() {
    shutdown();
}

void QNotificationClient::shutdown() {
    stopCapture();
    m_thread.stop(); // a loop that ended by itself
    m_shutDown = true;
    m_source.reset();
}

bool QNotificationClient::probeAudio() {
    const bool available = m_source && m_source->probe(kProbeTimeoutMs);
    m_audioAvailable.store(available);
    return available;
}

bool QNotificationClient::hasAudioClient() const {
    return m_source && m_source->isOpen();
}

void QNotificationClient::setFrameRequestHandler(FrameRequestHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_frameRequest = std::move(handler);
}

void QNotificationClient::setImageAnalysis(bool on) {
    // A read that waits for sound must start the passes' pace now.
    if (m_imageAnalysis.exchange(on) != on && on && m_source &&
        m_captureState.load() == kCaptureRunning)
        m_source->interrupt();
}

bool QNotificationClient::setAnalysisGain(const QString& text) {
    m_imageAnalyser.analysisGain.store(text.toInt());
    return true;
}

bool QNotificationClient::setAnalyserColourMode(const QString& text) {
    m_imageAnalyser.colourMode.store(text.toInt());
    return true;
}

void QNotificationClient::startCapture() {
    if (m_shutDown || !m_source)
        return;
    if (m_captureState.load() != kCaptureStopped)
        return;
    // A loop that ended on its own is joined by the next start.
    m_thread.stop();
    m_captureState.store(kCaptureRunning);
    m_source->setActive(true);
    m_reportedFormat = korvelin::AudioFormat();
    m_haveChosen = false;
    // A read that waits for the next block is woken; the loop then sees the request at once.
    m_thread.start([this] { captureLoop(); }, [this] { m_source->interrupt(); });
}

bool QNotificationClient::stopCapture() {
    if (m_captureState.load() != kCaptureRunning)
        return false;
    m_captureState.store(kCaptureStopAsked);
    m_thread.stop();
    m_captureState.store(kCaptureStopped);
    m_source->setActive(false);
    return true;
}

korvelin::AnalysisSnapshot QNotificationClient::latestAnalysis() const {
    std::lock_guard lock(m_snapshotMutex);
    return m_snapshot;
}

korvelin::AnalysisSnapshot
QNotificationClient::publish(const korvelin::SpectrumAnalysis& analysis) {
    std::lock_guard lock(m_snapshotMutex);
    m_snapshot.level = analysis.level;
    std::copy(analysis.bands.begin(), analysis.bands.end(), m_snapshot.bands);
    m_snapshot.bandCount = analysis.bandCount;
    m_snapshot.samePacket = analysis.samePacket;
    ++m_snapshot.sequence;
    return m_snapshot;
}

bool QNotificationClient::analyseBlock(const korvelin::CaptureBlock& block,
                                       korvelin::AudioFormat& reportedFormat) {
    korvelin::SpectrumAnalysis& analysis = m_analysis;
    if (!(block.format == analysis.format()))
        analysis.setFormat(block.format);
    analysis.analysePacket(block.bytes.data(), block.bytes.size(), block.frames);
    if (analysis.error() == korvelin::AnalysisError::None)
        return true;
    // A format the analysis cannot read: say so once, skip its blocks, keep running (the
    // source may come back with another format, e.g. after a device change).
    if (!(reportedFormat == block.format)) {
        reportedFormat = block.format;
        korvelin::writeLog(QString::fromLatin1(korvelin::analysisErrorText(analysis.error())));
    }
    return false;
}

void QNotificationClient::feedImageAnalyser(const korvelin::CaptureBlock& block) {
    // The image analyser reads interleaved floats; integer blocks are scaled to -1..1.
    const korvelin::AudioFormat& format = block.format;
    const std::size_t bytesPerSample = format.bitsPerSample / 8;
    if (bytesPerSample == 0 || format.channels == 0)
        return;
    // A sound's first block may come early, before it is whole: the samples that are there.
    const std::size_t frameBytes = bytesPerSample * format.channels;
    const std::size_t frames = std::min<std::size_t>(block.frames, block.bytes.size() / frameBytes);
    const std::size_t count = frames * format.channels;
    if (count == 0)
        return;
    m_imageSamples.resize(count);
    const std::uint8_t* bytes = block.bytes.data();
    if (format.formatTag == korvelin::kFormatTagFloat && bytesPerSample == 4) {
        std::memcpy(m_imageSamples.data(), bytes, count * 4);
    } else if (format.formatTag == korvelin::kFormatTagPcm && bytesPerSample >= 2) {
        // Little-endian signed samples; the top two bytes carry enough for a picture.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* sample = bytes + i * bytesPerSample + bytesPerSample - 2;
            const auto value = std::int16_t(std::uint16_t(sample[0] | (sample[1] << 8)));
            m_imageSamples[i] = float(value) / 32768.0f;
        }
    } else {
        return;
    }
    m_imageAnalyser.addPacket(m_imageSamples.data(), count, block.frames);
}

void QNotificationClient::captureLoop() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPassPeriod = std::chrono::milliseconds(kImagePassMs);
    constexpr auto kPassSlack = std::chrono::milliseconds(kImagePassSlackMs);
    korvelin::CaptureBlock block;
    Clock::time_point nextPass = Clock::now();
    while (m_captureState.load() == kCaptureRunning) {
        // With the image analyser on, a read never waits more than the slack past the next
        // pass, so the picture keeps its pace when no sound arrives (a suspended sink);
        // otherwise it waits for sound as long as it takes: nothing playing costs no wake-ups.
        const bool image = m_imageAnalysis.load();
        int timeoutMs = LoopbackSource::kNoTimeout;
        if (image) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(nextPass + kPassSlack - Clock::now());
            timeoutMs = int(std::clamp<qint64>(left.count(), 0, kImagePassMs + kImagePassSlackMs));
        }
        const bool analysed =
            m_source->read(block, timeoutMs) == LoopbackSource::ReadStatus::Block &&
            considerBlock(block);
        if (image) {
            if (analysed)
                feedImageAnalyser(block);
            const Clock::time_point now = Clock::now();
            // A block that comes within the slack before the pass takes it along.
            if (now + (analysed ? kPassSlack : Clock::duration::zero()) >= nextPass) {
                m_imageAnalyser.runPass();
                m_imagePasses.fetch_add(1);
                // A late pass does not make up for lost ones: the hue keeps its pace. An
                // early one keeps the schedule.
                nextPass = std::max(nextPass + kPassPeriod, now);
            }
        }
        if (!analysed || !block.more) // the batch ended, early or with its last block
            endBatch();
    }
    m_captureState.store(kCaptureStopped);
}

bool QNotificationClient::considerBlock(const korvelin::CaptureBlock& block) {
    if (!analyseBlock(block, m_reportedFormat))
        return false;
    m_analysedBlocks.fetch_add(1);
    const korvelin::AnalysisSnapshot snapshot = publish(m_analysis);
    const bool muted = m_source->muted();
    m_muted.store(muted);
    if (!m_analysis.samePacket && !muted &&
        (!m_haveChosen || preferredForFrame(snapshot, m_chosen))) {
        m_chosen = snapshot;
        m_haveChosen = true;
    }
    return true;
}

void QNotificationClient::endBatch() {
    if (!m_haveChosen)
        return;
    m_haveChosen = false;
    m_frameRequests.fetch_add(1);
    requestFrame(m_chosen);
}

bool QNotificationClient::preferredForFrame(const korvelin::AnalysisSnapshot& candidate,
                                            const korvelin::AnalysisSnapshot& chosen) {
    // Newer wins, except that a silent block does not hide a sound just before it in the
    // same batch (a short beat would otherwise never light the keys).
    return candidate.audible() || !chosen.audible();
}

void QNotificationClient::requestFrame(const korvelin::AnalysisSnapshot& snapshot) {
    // The receiver drops it while a frame is in progress.
    std::lock_guard lock(m_handlerMutex);
    if (m_frameRequest)
        m_frameRequest(snapshot);
}
