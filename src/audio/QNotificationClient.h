#pragma once
// The capture object: reads the loopback of the default output on its own thread, analyses
// every block, asks for a frame after every new, audible block, and hosts the current effect.
//
// Threads: construction and every public operation except latestAnalysis() run on the GUI
// thread; the capture loop runs on a thread of its own; latestAnalysis() is for the draw
// thread (and anyone else) and returns a consistent copy.

#include "audio/SpectrumAnalysis.h"

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class QAudioEffctBass;

namespace korvelin {
class LoopbackSource;
}

// One analysed block as the effects draw from it.
struct AnalysisSnapshot {
    static constexpr int kMaxBands = korvelin::SpectrumAnalysis::kMaxBands;
    float level = 0.0f;
    float bands[kMaxBands] = {};
    quint8 bandCount = 0;
    bool samePacket = false;
    quint64 sequence = 0; // counts published blocks
};

class QNotificationClient : public QObject {
    Q_OBJECT
public:
    static constexpr quint8 kCaptureRunning = 0;
    static constexpr quint8 kCaptureStopAsked = 1;
    static constexpr quint8 kCaptureStopped = 2;
    static constexpr int kNoEffect = 180;
    static constexpr quint8 kSpeedValue = 40;
    // Longest wait for one block, so that a stop request is seen even in silence.
    static constexpr int kReadTimeoutMs = 100;
    // How long the start-up probe waits for the sound server to answer.
    static constexpr int kProbeTimeoutMs = 2000;

    // Takes the source, starts it and runs the start-up probe.
    explicit QNotificationClient(std::unique_ptr<korvelin::LoopbackSource> source,
                                 QObject* parent = nullptr);
    ~QNotificationClient() override;

    // The start-up probe: can a loopback stream be captured now? Sets korvelin::audioAvailable().
    bool probeAudio();
    // A loopback stream is open; without one the server reports that no audio device exists.
    bool hasAudioClient() const;

    // Stores the type as "AudioParam/DefaultAudio", makes it current (the previous effect is
    // retired) and starts the capture for an effect, stops it for none. Always true.
    bool selectEffect(int type);
    // "#rrggbb" gives the effect that fixed colour and the fixed-colour mode; any other text the
    // multicolour mode. False without a current effect.
    bool applyColour(const QString& text);
    // Gain and colour mode of the spectrum image analyser; false without analyser or effect.
    bool setAnalysisGain(const QString& text);
    bool setAnalyserColourMode(const QString& text);

    // Starts the capture thread unless it runs.
    void startCapture();
    // Stops the capture thread within one block; true when it was running.
    bool stopCapture();
    quint8 captureState() const { return m_captureState.load(); }

    AnalysisSnapshot latestAnalysis() const;
    // Mute state of the output, as read after the latest block.
    bool muted() const { return m_muted.load(); }

    QAudioEffctBass* currentEffect() const { return m_currentEffect.load(); }
    quint16 currentEffectType() const { return m_currentEffectType.load(); }
    quint8 speedValue() const { return kSpeedValue; }
    // Replaced effects the draw thread may still hold; freed by a later selectEffect once it
    // cannot (so at most one or two wait here).
    QList<QAudioEffctBass*>& retiredEffects() { return m_retiredEffects; }

    // Blocks analysed and frames asked for since construction (diagnostics and tests).
    quint64 analysedBlocks() const { return m_analysedBlocks.load(); }
    quint64 frameRequests() const { return m_frameRequests.load(); }

    korvelin::LoopbackSource* source() const { return m_source.get(); }

    // End of the application: stops the capture and closes the source for good.
    void shutdown();

private:
    void captureLoop();
    void publish(const korvelin::SpectrumAnalysis& analysis);
    // Starts the draw thread on the current effect for the block just analysed.
    void requestFrame();

    std::unique_ptr<korvelin::LoopbackSource> m_source;
    std::thread m_thread;
    std::atomic<quint8> m_captureState{kCaptureStopped};
    bool m_shutDown = false;

    std::atomic<QAudioEffctBass*> m_currentEffect{nullptr};
    std::atomic<quint16> m_currentEffectType{kNoEffect};
    QList<QAudioEffctBass*> m_retiredEffects;

    // Used by the capture thread only (handed over by the thread's start and join).
    korvelin::SpectrumAnalysis m_analysis;
    std::atomic<bool> m_muted{false};
    std::atomic<quint64> m_analysedBlocks{0};
    std::atomic<quint64> m_frameRequests{0};

    mutable std::mutex m_snapshotMutex;
    AnalysisSnapshot m_snapshot;
};

// The process-wide capture object, made on first call (on the GUI thread) and never destroyed.
QNotificationClient* captureInstance();

namespace korvelin {

// Result of the latest start-up probe.
bool audioAvailable();
// The processor's name contains "AMD"; effects copy it to space their wireless reports.
bool amdProcessor();

// "#rrggbb" (every "#" removed, then two hexadecimal digits per colour, unreadable digits 0)
// as a colour; none for a text without "#".
bool parseColourText(const QString& text, quint8* red, quint8* green, quint8* blue);

} // namespace korvelin
