#include "audio/QNotificationClient.h"

#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/Log.h"
#include "core/LogCategories.h"

#include <QCoreApplication>
#include <pthread.h>

namespace korvelin {

namespace {
std::atomic<bool> g_audioAvailable{false};
} // namespace

bool audioAvailable() {
    return g_audioAvailable.load();
}

} // namespace korvelin

using korvelin::LoopbackSource;

QNotificationClient::QNotificationClient(std::unique_ptr<LoopbackSource> source, QObject* parent)
    : QObject(parent), m_source(std::move(source)) {
    // Runs on the source's own thread: only the debug line, nothing that waits on the source.
    m_source->setDeviceChangedHandler(
        [](const QString&) { qCDebug(korvelin::lcAudio).noquote() << "Audion Device Change one"; });
    m_source->start();
    probeAudio();
    // The capture thread must not outlive what it uses when the event loop ends.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &QNotificationClient::shutdown);
}

QNotificationClient::~QNotificationClient() {
    shutdown();
}

void QNotificationClient::shutdown() {
    stopCapture();
    if (m_thread.joinable())
        m_thread.join();
    m_shutDown = true;
    m_source.reset();
}

bool QNotificationClient::probeAudio() {
    const bool available = m_source && m_source->probe(kProbeTimeoutMs);
    korvelin::g_audioAvailable.store(available);
    return available;
}

bool QNotificationClient::hasAudioClient() const {
    return m_source && m_source->isOpen();
}

void QNotificationClient::setFrameRequestHandler(FrameRequestHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_frameRequest = std::move(handler);
}

void QNotificationClient::startCapture() {
    if (m_shutDown || !m_source)
        return;
    if (m_thread.joinable()) {
        if (m_captureState.load() != kCaptureStopped)
            return;
        // A loop that ended on its own would otherwise block every later start.
        m_thread.join();
    }
    m_captureState.store(kCaptureRunning);
    m_source->setActive(true);
    m_thread = std::thread([this] { captureLoop(); });
}

bool QNotificationClient::stopCapture() {
    if (m_captureState.load() != kCaptureRunning)
        return false;
    m_captureState.store(kCaptureStopAsked);
    // Wake a read that waits for the next block; the loop then sees the request at once.
    m_source->interrupt();
    if (m_thread.joinable())
        m_thread.join();
    m_captureState.store(kCaptureStopped);
    m_source->setActive(false);
    return true;
}

AnalysisSnapshot QNotificationClient::latestAnalysis() const {
    std::lock_guard lock(m_snapshotMutex);
    return m_snapshot;
}

AnalysisSnapshot QNotificationClient::publish(const korvelin::SpectrumAnalysis& analysis) {
    std::lock_guard lock(m_snapshotMutex);
    m_snapshot.level = analysis.level;
    std::copy(analysis.bands.begin(), analysis.bands.end(), m_snapshot.bands);
    m_snapshot.bandCount = analysis.bandCount;
    m_snapshot.samePacket = analysis.samePacket;
    ++m_snapshot.sequence;
    return m_snapshot;
}

void QNotificationClient::captureLoop() {
    pthread_setname_np(pthread_self(), "korvelin-capt");
    // The analysis (with the previous block's sum) lives across stops; only this thread uses it.
    korvelin::SpectrumAnalysis& analysis = m_analysis;
    korvelin::CaptureBlock block;
    korvelin::AudioFormat reportedFormat; // the format whose analysis error was logged
    while (m_captureState.load() == kCaptureRunning) {
        if (m_source->read(block, kReadTimeoutMs) != LoopbackSource::ReadStatus::Block)
            continue;
        if (!(block.format == analysis.format()))
            analysis.setFormat(block.format);
        analysis.analysePacket(block.bytes.data(), block.bytes.size(), block.frames);
        if (analysis.error() != korvelin::AnalysisError::None) {
            // A format the analysis cannot read: say so once, skip its blocks, keep running
            // (the source may come back with another format, e.g. after a device change).
            if (!(reportedFormat == block.format)) {
                reportedFormat = block.format;
                korvelin::writeLog(
                    QString::fromLatin1(korvelin::analysisErrorText(analysis.error())));
            }
            continue;
        }
        m_analysedBlocks.fetch_add(1);
        const AnalysisSnapshot snapshot = publish(analysis);
        const bool muted = m_source->muted();
        m_muted.store(muted);
        if (!analysis.samePacket && !muted) {
            m_frameRequests.fetch_add(1);
            requestFrame(snapshot);
        }
    }
    m_captureState.store(kCaptureStopped);
}

void QNotificationClient::requestFrame(const AnalysisSnapshot& snapshot) {
    // The receiver drops it while a frame is in progress.
    std::lock_guard lock(m_handlerMutex);
    if (m_frameRequest)
        m_frameRequest(snapshot);
}

QNotificationClient* captureInstance() {
    static QNotificationClient* const instance =
        new QNotificationClient(korvelin::makeLoopbackSource()); // lives until the process ends
    return instance;
}
