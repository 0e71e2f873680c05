#pragma once

#include "audio/AnalysisSnapshot.h"
#include "core/WorkerThread.h"
#include "device/FrameSender.h"
#include "device/HidDeviceRecord.h"

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QAudioEffctBass;

// Draws exactly one frame per request, from the snapshot that came with the request. The
// capture side asks (through the effect host) after every new, audible block; a request
// that arrives while a frame is pending or being drawn, or during the keyboard's pause after
// a frame, is dropped, never queued; only sound after a dark frame waits for the pause to
// end. One long-lived thread sleeps between requests. A caller that allows it draws a quick
// frame (one report, no pause inside it) itself, which spares the draw thread's wake-up.
//
// Effects draw into the thread's frame sender, bound for each frame to the keyboard the
// frame took; its copies for the page go to the page mirror.
//
// Effects and keyboards are shared: a frame holds its own references to both while it is
// drawn, so whoever replaces them on the GUI thread never waits for it to free them.
class QAudionDrawThread : public QObject {
    Q_OBJECT
public:
    using EffectPtr = std::shared_ptr<QAudioEffctBass>;
    static constexpr int kMaxBands = korvelin::AnalysisSnapshot::kMaxBands;

    // Who draws a requested frame: always the draw thread, or the requesting thread itself
    // when the frame is quick (a cable keyboard and an effect without pauses of its own).
    enum class DrawOn { DrawThread, CallerIfQuick };

    // Where frames look for the current keyboard (start-up points it at the device manager).
    struct Sources {
        std::function<HidDevicePtr()> currentDevice;
    };

    // Starts the thread.
    explicit QAudionDrawThread(Sources sources);
    // Finishes the frame in progress and ends the thread.
    ~QAudionDrawThread() override;

    // A frame is pending or being drawn.
    bool isBusy() const;
    // Blocks until no frame is pending or running and the pause after the last one has
    // passed, at most `timeoutMs`; true when idle.
    bool waitUntilIdle(int timeoutMs);
    // Ends the thread after the frame in progress; later requests are ignored.
    void shutdown();
    // The thread runs (until shutdown()).
    bool isRunning() const { return m_thread.isRunning(); }
    // Times the thread woke from its wait (diagnostics and tests).
    quint64 wakeups() const { return m_wakeups.load(std::memory_order_relaxed); }

    // Where the page's copies of the frames go from the next frame on; none drops them. A
    // frame in progress may still use the last one: waitUntilIdle() after a change.
    void setPageMirror(korvelin::FrameSender::Mirror mirror);
    // The sender every frame goes through. Tests give it their pauses and processor before
    // the first request.
    korvelin::FrameSender& frameSender() { return m_sender; }

    // The capture side's request: draws `effect` from `snapshot`. False when the request was
    // dropped (a frame in progress, or no effect).
    bool drawCurrent(const EffectPtr& effect, const korvelin::AnalysisSnapshot& snapshot,
                     DrawOn where = DrawOn::DrawThread);

    // Called on the draw thread once the blank has left (or there was no keyboard to blank).
    using Blanked = std::function<void()>;
    // Dark: pending requests are dropped and new ones refused; after the frame in progress
    // (and its pause) the current keyboard gets the blank, then `blanked` runs. Not dark:
    // requests are taken again. A second darkening while one is pending replaces its callback
    // after running the earlier one.
    void setDark(bool dark, Blanked blanked = {});
    bool isDark() const;

public Q_SLOTS:
    // Draws one frame of JobPtr from `snapshot`, unless a frame is pending or being drawn.
    void on_DrawKeyborad(const QAudionDrawThread::EffectPtr& JobPtr,
                         const korvelin::AnalysisSnapshot& snapshot = {});

private:
    void run();
    void drawFrame(const EffectPtr& effect, const korvelin::AnalysisSnapshot& snapshot);
    // No frame is pending or being drawn, by the thread or by a caller. m_mutex held.
    bool idleLocked() const { return !job && !busy && !m_callerDrawing && !m_blankPending; }
    // The blank of setDark(true), on the draw thread.
    void drawDarkBlank();

    Sources m_sources;
    std::atomic<quint64> m_wakeups{0};
    // Standard primitives, so that thread checkers see every hand-over.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    // Guarded by m_mutex.
    EffectPtr job;
    korvelin::AnalysisSnapshot m_jobSnapshot;
    bool busy = false;
    // A requesting thread draws a frame right now.
    bool m_callerDrawing = false;
    bool m_stopping = false;
    // setDark(): no request is taken; the blank and its callback are due.
    bool m_dark = false;
    bool m_blankPending = false;
    Blanked m_blanked;
    // The keyboard's pause after the last frame ends here: requests before it are dropped,
    // as they were while the thread slept through the pause.
    std::chrono::steady_clock::time_point m_readyAt{};
    // The last frame was a blank one by this effect to this keyboard (compared, never used):
    // another silent block would only send the same dark frame again, and its pause would
    // hold back the first sound that follows.
    std::weak_ptr<QAudioEffctBass> m_blankEffect;
    std::weak_ptr<HidDeviceRecord> m_blankDevice;
    // Taken by the next frame.
    korvelin::FrameSender::Mirror m_pageMirror;
    bool m_pageMirrorChanged = false;
    // The last frame was dark: the first sound that comes during its pause is kept and drawn
    // when the pause ends instead of being dropped (the keys would wait a whole batch more).
    bool m_lastBlank = false;

    // Touched only by whoever draws the frame (one at a time, handed over under m_mutex).
    korvelin::FrameSender m_sender;
    // The effect of the last frame drawn and the keyboard it drew to (compared, never used):
    // a blank goes to that keyboard only, never to one the effect did not draw to.
    std::weak_ptr<QAudioEffctBass> m_drawnEffect;
    std::weak_ptr<HidDeviceRecord> m_drawnDevice;

    // Last: it ends before the members its body uses.
    korvelin::WorkerThread m_thread{QStringLiteral("korvelin-draw")};
};
