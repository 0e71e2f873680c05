#pragma once

#include "audio/AnalysisSnapshot.h"

#include <QList>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class QAudioEffctBass;
struct HidDeviceRecord;

// Draws exactly one frame per request, from the snapshot that came with the request. The
// capture side asks (through the effect host) after every new, audible block; a request
// that arrives while a frame is pending or being drawn, or during the keyboard's pause after
// a frame, is dropped, never queued; only sound after a dark frame waits for the pause to
// end. One long-lived thread sleeps between requests. A caller that allows it draws a quick
// frame (one report, no pause inside it) itself, which spares the draw thread's wake-up.
class QAudionDrawThread : public QThread {
    Q_OBJECT
public:
    static constexpr int kMaxBands = AnalysisSnapshot::kMaxBands;

    // Who draws a requested frame: always the draw thread, or the requesting thread itself
    // when the frame is quick (a cable keyboard and an effect without pauses of its own).
    enum class DrawOn { DrawThread, CallerIfQuick };

    // Where frames look for the current keyboard. The process-wide thread uses the device
    // manager; tests give their own.
    struct Sources {
        std::function<HidDeviceRecord*()> currentDevice;
    };

    explicit QAudionDrawThread(Sources sources = defaultSources());
    // Finishes the frame in progress and ends the thread.
    ~QAudionDrawThread() override;

    // The program's draw thread, made on first use; it ends when the application object goes.
    static QAudionDrawThread* instance();
    // The instance if it was made, without making it.
    static QAudionDrawThread* existingInstance();
    static Sources defaultSources();

    // A frame is pending or being drawn.
    bool isBusy() const;
    // The draw thread may still use `effect` (it is the job of a pending or running frame).
    bool holds(const QAudioEffctBass* effect) const;
    // Blocks until no frame is pending or running and the pause after the last one has
    // passed, at most `timeoutMs`; true when idle.
    bool waitUntilIdle(int timeoutMs);
    // Ends the thread after the frame in progress; later requests are ignored.
    void shutdown();

    // Frees every effect of `retired` that the draw thread can no longer reach, and keeps the
    // others for a later call. The caller must already have replaced them as current effect,
    // so no new frame can pick them up.
    static void releaseRetired(QList<QAudioEffctBass*>& retired);
    // The same against a given draw thread (none: nothing is held).
    static void releaseRetired(QList<QAudioEffctBass*>& retired, const QAudionDrawThread* thread);

    // The capture side's request: draws the effect `current` holds at this moment from
    // `snapshot`. The pointer is read under the draw thread's lock, so once an effect has
    // been replaced in `current`, releaseRetired() can tell for sure whether a frame still
    // uses it. False when the request was dropped (a frame in progress, or no effect).
    bool drawCurrent(const std::atomic<QAudioEffctBass*>& current, const AnalysisSnapshot& snapshot,
                     DrawOn where = DrawOn::DrawThread);

public Q_SLOTS:
    // Draws one frame of JobPtr from `snapshot`, unless a frame is pending or being drawn.
    void on_DrawKeyborad(QAudioEffctBass* JobPtr, const AnalysisSnapshot& snapshot = {});

protected:
    void run() override;

private:
    void drawFrame(QAudioEffctBass* effect, const AnalysisSnapshot& snapshot);
    // No frame is pending or being drawn, by the thread or by a caller. m_mutex held.
    bool idleLocked() const { return job == nullptr && !busy && m_callerEffect == nullptr; }

    Sources m_sources;
    // Standard primitives, so that thread checkers see every hand-over.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    // Guarded by m_mutex.
    QAudioEffctBass* job = nullptr;
    AnalysisSnapshot m_jobSnapshot;
    bool busy = false;
    // The effect a requesting thread draws a frame of right now.
    const QAudioEffctBass* m_callerEffect = nullptr;
    bool m_stopping = false;
    // The keyboard's pause after the last frame ends here: requests before it are dropped,
    // as they were while the thread slept through the pause.
    std::chrono::steady_clock::time_point m_readyAt{};
    // The last frame was a blank one by this effect to this keyboard (compared, never used):
    // another silent block would only send the same dark frame again, and its pause would
    // hold back the first sound that follows.
    const QAudioEffctBass* m_blankEffect = nullptr;
    const HidDeviceRecord* m_blankDevice = nullptr;
    // The last frame was dark: the first sound that comes during its pause is kept and drawn
    // when the pause ends instead of being dropped (the keys would wait a whole batch more).
    bool m_lastBlank = false;
};

namespace korvelin {

// Before a keyboard switch: waits until the draw thread has finished its frame (at most 10 s).
// True when it is idle; false when it still draws after the time-out.
bool waitForDrawThreadIdle(int timeoutMs = 10000);

} // namespace korvelin
