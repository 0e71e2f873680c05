#pragma once
// The capture object: reads the loopback of the default output on its own thread, analyses
// every block and publishes it as a snapshot; after every new, audible block it hands the
// snapshot to the frame request handler (start-up points it at the effects' draw thread).
//
// Threads: construction and every public operation except latestAnalysis() run on the GUI
// thread; the capture loop and the frame request handler run on a thread of its own, never
// on a sound server's thread (a source only queues blocks there); latestAnalysis() returns a
// consistent copy to anyone.

#include "audio/AnalysisSnapshot.h"
#include "audio/SpectrumAnalysis.h"
#include "audio/SpectrumImageAnalyser.h"
#include "core/WorkerThread.h"

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvelin {
class LoopbackSource;
struct CaptureBlock;
} // namespace korvelin

class QNotificationClient : public QObject {
    Q_OBJECT
public:
    static constexpr quint8 kCaptureRunning = 0;
    static constexpr quint8 kCaptureStopAsked = 1;
    static constexpr quint8 kCaptureStopped = 2;
    static constexpr quint8 kSpeedValue = 40;
    // How long the start-up probe waits for the sound server to answer.
    static constexpr int kProbeTimeoutMs = 2000;
    // Spacing of the image analyser's passes: 25 pictures a second, and the moving colour
    // modes (5 degrees a pass) turn once in about three seconds.
    static constexpr int kImagePassMs = 40;
    // A block that comes this much before or after a pass is due brings the pass along: with
    // sound coming in 30 ms fragments every pass then rides on a block's wake-up instead of
    // waking the capture thread on its own. Half a fragment, so that one always falls within.
    static constexpr int kImagePassSlackMs = 15;

    // Gets every new, audible block's snapshot on the capture thread, which it may use to draw
    // and write a quick frame; the capture drops blocks rather than queue them meanwhile.
    using FrameRequestHandler = std::function<void(const korvelin::AnalysisSnapshot&)>;

    // Takes the source, starts it and runs the start-up probe.
    explicit QNotificationClient(std::unique_ptr<korvelin::LoopbackSource> source,
                                 QObject* parent = nullptr);
    ~QNotificationClient() override;

    // The start-up probe: can a loopback stream be captured now? Sets audioAvailable().
    bool probeAudio();
    // The result of the latest probe.
    bool audioAvailable() const { return m_audioAvailable.load(); }
    // A loopback stream is open; without one the server reports that no audio device exists.
    bool hasAudioClient() const;

    // Where frame requests go (none: blocks are analysed and published only).
    void setFrameRequestHandler(FrameRequestHandler handler);

    // For the spectrum effect: while on, every block also feeds the image analyser and a
    // pass runs every kImagePassMs, with or without sound.
    void setImageAnalysis(bool on);
    bool imageAnalysis() const { return m_imageAnalysis.load(); }
    quint64 imagePasses() const { return m_imagePasses.load(); }
    // The image analyser's gain ("Db") and colour mode ("ColorTyp"), as decimal text.
    bool setAnalysisGain(const QString& text);
    bool setAnalyserColourMode(const QString& text);

    // Starts the capture thread unless it runs.
    void startCapture();
    // Stops the capture thread within one block; true when it was running.
    bool stopCapture();
    quint8 captureState() const { return m_captureState.load(); }
    // The last capture thread started (default id before the first); GUI thread, for tests.
    std::thread::id captureThread() const { return m_thread.id(); }

    korvelin::AnalysisSnapshot latestAnalysis() const;
    // Mute state of the output, as read after the latest block.
    bool muted() const { return m_muted.load(); }

    quint8 speedValue() const { return kSpeedValue; }

    // Blocks analysed and frames asked for since construction (diagnostics and tests).
    quint64 analysedBlocks() const { return m_analysedBlocks.load(); }
    quint64 frameRequests() const { return m_frameRequests.load(); }

    korvelin::LoopbackSource* source() const { return m_source.get(); }
    // The spectrum effect's picture, fed by this object's capture thread; it lives as long as
    // this object.
    korvelin::SpectrumImageAnalyser& imageAnalyser() { return m_imageAnalyser; }

    // End of the application: stops the capture and closes the source for good.
    void shutdown();

private:
    void captureLoop();
    // Analyses one block and keeps it as the batch's candidate for a frame; false when the
    // block could not be analysed.
    bool considerBlock(const korvelin::CaptureBlock& block);
    // Asks for the frame of the batch's chosen block, if any.
    void endBatch();
    // The general analysis of one block; false (logged once per format) when unreadable.
    bool analyseBlock(const korvelin::CaptureBlock& block, korvelin::AudioFormat& reportedFormat);
    void feedImageAnalyser(const korvelin::CaptureBlock& block);
    // Stores the block as the latest snapshot and returns a copy.
    korvelin::AnalysisSnapshot publish(const korvelin::SpectrumAnalysis& analysis);
    // Hands a block's snapshot to the frame request handler.
    void requestFrame(const korvelin::AnalysisSnapshot& snapshot);
    // Of the blocks read in one go, the one a frame is asked for.
    static bool preferredForFrame(const korvelin::AnalysisSnapshot& candidate,
                                  const korvelin::AnalysisSnapshot& chosen);

    std::unique_ptr<korvelin::LoopbackSource> m_source;
    korvelin::WorkerThread m_thread{QStringLiteral("korvelin-capt")};
    std::atomic<quint8> m_captureState{kCaptureStopped};
    bool m_shutDown = false;

    std::mutex m_handlerMutex;
    FrameRequestHandler m_frameRequest;

    // Capture thread only (reset by startCapture() before the thread starts).
    korvelin::AudioFormat m_reportedFormat; // the format whose analysis error was logged
    // The blocks of one fragment come in a row: each is analysed, but one frame is asked
    // for per batch, from its newest block that can change the keys (a frame takes longer
    // than a block, so an earlier request would only draw older sound).
    korvelin::AnalysisSnapshot m_chosen;
    bool m_haveChosen = false;
    korvelin::SpectrumAnalysis m_analysis;
    std::vector<float> m_imageSamples;
    std::atomic<bool> m_imageAnalysis{false};
    std::atomic<quint64> m_imagePasses{0};
    std::atomic<bool> m_muted{false};
    std::atomic<quint64> m_analysedBlocks{0};
    std::atomic<quint64> m_frameRequests{0};

    mutable std::mutex m_snapshotMutex;
    korvelin::AnalysisSnapshot m_snapshot;

    korvelin::SpectrumImageAnalyser m_imageAnalyser;
    std::atomic<bool> m_audioAvailable{false};
};
