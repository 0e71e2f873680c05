#include "effects/QAudionDrawThread.h"

#include "device/HidDeviceRecord.h"
#include "effects/QAudioEffctBass.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace {

// The same object, also when `remembered` has expired meanwhile (no address reuse can fool it).
template <typename T>
bool sameObject(const std::weak_ptr<T>& remembered, const std::shared_ptr<T>& object) {
    return object && !remembered.owner_before(object) && !object.owner_before(remembered);
}

} // namespace

QAudionDrawThread::QAudionDrawThread(Sources sources) : m_sources(std::move(sources)) {
    qRegisterMetaType<EffectPtr>("QAudionDrawThread::EffectPtr");
    qRegisterMetaType<korvelin::AnalysisSnapshot>();
    m_sender.setDeferPauses(true);
    m_thread.start([this] { run(); },
                   [this] {
                       {
                           std::lock_guard lock(m_mutex);
                           m_stopping = true;
                       }
                       m_wake.notify_all();
                   });
}

QAudionDrawThread::~QAudionDrawThread() {
    shutdown();
}

bool QAudionDrawThread::isBusy() const {
    std::lock_guard lock(m_mutex);
    return !idleLocked();
}

bool QAudionDrawThread::waitUntilIdle(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_idle.wait_until(lock, deadline, [this] { return idleLocked(); }))
            return false;
        // The keyboard's pause after the last frame, which the thread used to sleep through.
        const auto readyAt = m_readyAt;
        if (readyAt <= Clock::now())
            return true;
        if (readyAt > deadline) {
            lock.unlock();
            std::this_thread::sleep_until(deadline);
            lock.lock();
            return idleLocked() && m_readyAt <= Clock::now();
        }
        lock.unlock();
        std::this_thread::sleep_until(readyAt);
        lock.lock();
        // A request that came while the pause ran (the capture goes on) is waited for too.
    }
}

void QAudionDrawThread::shutdown() {
    {
        // Later requests are ignored, also when the thread is gone already.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_thread.stop();
}

void QAudionDrawThread::setPageMirror(korvelin::FrameSender::Mirror mirror) {
    std::lock_guard lock(m_mutex);
    m_pageMirror = std::move(mirror);
    m_pageMirrorChanged = true;
}

void QAudionDrawThread::on_DrawKeyborad(const EffectPtr& JobPtr,
                                        const korvelin::AnalysisSnapshot& snapshot) {
    {
        std::lock_guard lock(m_mutex);
        // One frame at a time: a request during a frame or its pause is dropped.
        if (!idleLocked() || m_stopping || m_dark || !JobPtr ||
            std::chrono::steady_clock::now() < m_readyAt)
            return;
        job = JobPtr;
        m_jobSnapshot = snapshot;
    }
    m_wake.notify_one();
}

bool QAudionDrawThread::drawCurrent(const EffectPtr& effect,
                                    const korvelin::AnalysisSnapshot& snapshot, DrawOn where) {
    bool here = false;
    HidDevicePtr device;
    {
        std::lock_guard lock(m_mutex);
        if (!idleLocked() || m_stopping || m_dark)
            return false;
        const bool early = std::chrono::steady_clock::now() < m_readyAt;
        if (early && !(m_lastBlank && snapshot.audible()))
            return false;
        if (!effect)
            return false;
        device = m_sources.currentDevice ? m_sources.currentDevice() : nullptr;
        if (!snapshot.audible() && m_lastBlank && sameObject(m_blankEffect, effect) &&
            sameObject(m_blankDevice, device))
            return false; // the keys are dark already
        // A wireless frame sleeps between its chunks and a paced effect inside its frame; the
        // caller must not, and an early request waits for the pause on the draw thread.
        here = where == DrawOn::CallerIfQuick && !early && device &&
               !korvelin::isWirelessLink(device.get()) && !effect->pausesWithinFrames();
        if (here) {
            m_callerDrawing = true;
        } else {
            job = effect;
            m_jobSnapshot = snapshot;
        }
    }
    if (!here) {
        m_wake.notify_one();
        return true;
    }
    drawFrame(effect, snapshot);
    bool blankWaits = false;
    {
        std::lock_guard lock(m_mutex);
        m_callerDrawing = false;
        blankWaits = m_blankPending;
    }
    m_idle.notify_all();
    // Only a blank waits for this frame; waking the draw thread for nothing costs a wake-up
    // per frame.
    if (blankWaits)
        m_wake.notify_one();
    return true;
}

void QAudionDrawThread::setDark(bool dark, Blanked blanked) {
    Blanked earlier;
    {
        std::lock_guard lock(m_mutex);
        m_dark = dark;
        if (dark && !m_stopping) {
            job.reset(); // sound from before the dark: never drawn
            earlier = std::exchange(m_blanked, std::move(blanked));
            m_blankPending = true;
        } else {
            blanked = {}; // nothing will be sent; the caller's fallback covers it
        }
    }
    if (earlier)
        earlier();
    m_wake.notify_one();
}

bool QAudionDrawThread::isDark() const {
    std::lock_guard lock(m_mutex);
    return m_dark;
}

void QAudionDrawThread::drawDarkBlank() {
    // The keyboard in use, whichever effect drew to it last.
    const HidDevicePtr device = m_sources.currentDevice ? m_sources.currentDevice() : nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_pageMirrorChanged, false))
            m_sender.setMirror(m_pageMirror);
    }
    int owedMs = 0;
    if (device) {
        m_sender.bind(device);
        m_sender.sendBlank();
        m_sender.bind(nullptr);
        owedMs = m_sender.takeOwedPause();
    }
    std::lock_guard lock(m_mutex);
    if (owedMs > 0)
        m_readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(owedMs);
    // The next frame after the dark is drawn in full, even from silence.
    m_blankEffect.reset();
    m_blankDevice.reset();
    m_lastBlank = false;
}

void QAudionDrawThread::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_blankPending && !job && !m_callerDrawing) {
            if (const auto readyAt = m_readyAt; std::chrono::steady_clock::now() < readyAt) {
                m_wake.wait_until(lock, readyAt); // the last frame's pause first
                m_wakeups.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            busy = true;
            lock.unlock();
            drawDarkBlank();
            lock.lock();
            busy = false;
            m_blankPending = false;
            Blanked blanked = std::move(m_blanked);
            m_blanked = {};
            lock.unlock();
            if (blanked)
                blanked();
            lock.lock();
            m_idle.notify_all();
            continue;
        }
        if (!job) {
            m_wake.wait(lock);
            m_wakeups.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (const auto readyAt = m_readyAt; std::chrono::steady_clock::now() < readyAt) {
            m_wake.wait_until(lock, readyAt); // sound after a dark frame: the pause first
            m_wakeups.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        EffectPtr effect = std::move(job);
        job.reset();
        const korvelin::AnalysisSnapshot snapshot = m_jobSnapshot;
        busy = true;
        lock.unlock();
        drawFrame(effect, snapshot);
        // The frame's own reference goes here, off the lock: the last one frees the effect.
        effect.reset();
        lock.lock();
        busy = false;
        m_idle.notify_all();
    }
    // A request that raced with the end is answered as done.
    job.reset();
    m_blankPending = false;
    Blanked blanked = std::move(m_blanked);
    m_blanked = {};
    m_idle.notify_all();
    lock.unlock();
    if (blanked)
        blanked(); // nothing more goes out: whoever waits for the blank may go on
}

void QAudionDrawThread::drawFrame(const EffectPtr& effect,
                                  const korvelin::AnalysisSnapshot& analysis) {
    // This frame's own reference: the keyboard may be replaced or closed meanwhile.
    const HidDevicePtr device = m_sources.currentDevice ? m_sources.currentDevice() : nullptr;
    if (!device || !effect)
        return;

    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_pageMirrorChanged, false))
            m_sender.setMirror(m_pageMirror);
    }

    const quint8 bandCount = qMin<quint8>(analysis.bandCount, kMaxBands);

    bool blank = false;
    int owedMs = 0;
    {
        QMutexLocker frameLock(&effect->frameMutex);
        if (bandCount != 0 && analysis.audible()) {
            m_sender.bind(device);
            effect->render(analysis.bands, bandCount, m_sender, analysis.level * 10.0f);
        } else if (effect->effectType() == korvelin::kEffectDynamicSpectrum) {
            m_sender.bind(device);
            effect->render(nullptr, 0, m_sender, 0.0f);
        } else {
            blank = true;
            // To the keyboard the effect last drew to (none when it never drew). A keyboard
            // that is no longer current may be closing on the GUI thread: it is not touched,
            // and the effect counts as not having drawn at all.
            if (sameObject(m_drawnEffect, effect) && sameObject(m_drawnDevice, device)) {
                m_sender.bind(device);
                m_sender.sendBlank();
            } else {
                m_drawnDevice.reset();
            }
        }
        if (!blank) {
            m_drawnEffect = effect;
            m_drawnDevice = device;
        }
        m_sender.bind(nullptr);
        owedMs = m_sender.takeOwedPause();
    }
    std::lock_guard lock(m_mutex);
    if (owedMs > 0)
        m_readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(owedMs);
    m_blankEffect = blank ? effect : EffectPtr();
    m_blankDevice = blank ? device : HidDevicePtr();
    m_lastBlank = blank;
}
