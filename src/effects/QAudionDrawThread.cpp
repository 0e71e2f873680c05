#include "effects/QAudionDrawThread.h"

#include "device/HID_API.h"
#include "device/HidDeviceRecord.h"
#include "effects/QAudioEffctBass.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <thread>

namespace {

std::atomic<QAudionDrawThread*> g_instance{nullptr};
QBasicMutex g_instanceMutex;

// A block the effects light keys for; the others give a dark frame (except the spectrum).
bool audible(const AnalysisSnapshot& snapshot) {
    return snapshot.bandCount != 0 && snapshot.level > 0.0f;
}

// The thread must not outlive the objects its frames use; the application's end stops it.
void stopDrawThreadAtExit() {
    if (QAudionDrawThread* thread = g_instance.load())
        thread->shutdown();
}

} // namespace

QAudionDrawThread::QAudionDrawThread(Sources sources) : m_sources(std::move(sources)) {
    qRegisterMetaType<QAudioEffctBass*>("QAudioEffctBass*");
    qRegisterMetaType<AnalysisSnapshot>("AnalysisSnapshot");
    start();
}

QAudionDrawThread::~QAudionDrawThread() {
    shutdown();
    QAudionDrawThread* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

QAudionDrawThread* QAudionDrawThread::instance() {
    if (QAudionDrawThread* thread = g_instance.load())
        return thread;
    QMutexLocker lock(&g_instanceMutex);
    if (QAudionDrawThread* thread = g_instance.load())
        return thread;
    auto* thread = new QAudionDrawThread(); // lives until the process ends
    // Often made on the capture thread, which comes and goes; the object belongs with the
    // application (its own thread runs the frames either way).
    if (QCoreApplication* app = QCoreApplication::instance())
        thread->moveToThread(app->thread());
    g_instance.store(thread);
    qAddPostRoutine(stopDrawThreadAtExit);
    return thread;
}

QAudionDrawThread* QAudionDrawThread::existingInstance() {
    return g_instance.load();
}

QAudionDrawThread::Sources QAudionDrawThread::defaultSources() {
    Sources sources;
    sources.currentDevice = []() -> HidDeviceRecord* {
        HID_API* manager = GETUSBINSTANCE;
        return manager ? manager->current.load() : nullptr;
    };
    return sources;
}

bool QAudionDrawThread::isBusy() const {
    std::lock_guard lock(m_mutex);
    return !idleLocked();
}

bool QAudionDrawThread::holds(const QAudioEffctBass* effect) const {
    std::lock_guard lock(m_mutex);
    return effect && (job == effect || m_callerEffect == effect);
}

bool QAudionDrawThread::waitUntilIdle(int timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    std::unique_lock lock(m_mutex);
    if (!m_idle.wait_until(lock, deadline, [this] { return idleLocked(); }))
        return false;
    // The keyboard's pause after the last frame, which the thread used to sleep through.
    const auto readyAt = m_readyAt;
    if (readyAt > std::chrono::steady_clock::now()) {
        lock.unlock();
        std::this_thread::sleep_until(std::min(readyAt, deadline));
        lock.lock();
    }
    return idleLocked() && m_readyAt <= std::chrono::steady_clock::now();
}

void QAudionDrawThread::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (QThread::currentThread() != this)
        wait();
}

void QAudionDrawThread::releaseRetired(QList<QAudioEffctBass*>& retired) {
    releaseRetired(retired, existingInstance());
}

void QAudionDrawThread::releaseRetired(QList<QAudioEffctBass*>& retired,
                                       const QAudionDrawThread* thread) {
    QList<QAudioEffctBass*> kept;
    QList<QAudioEffctBass*> unreachable;
    for (QAudioEffctBass* effect : std::as_const(retired)) {
        if (!effect)
            continue;
        // An effect that is no longer current can only be reached through a job taken
        // before it was replaced; with none, nothing can take it any more.
        if (thread && thread->holds(effect))
            kept.append(effect);
        else
            unreachable.append(effect);
    }
    retired = kept;
    qDeleteAll(unreachable);
}

void QAudionDrawThread::on_DrawKeyborad(QAudioEffctBass* JobPtr, const AnalysisSnapshot& snapshot) {
    {
        std::lock_guard lock(m_mutex);
        // One frame at a time: a request during a frame or its pause is dropped.
        if (!idleLocked() || m_stopping || !JobPtr || std::chrono::steady_clock::now() < m_readyAt)
            return;
        job = JobPtr;
        m_jobSnapshot = snapshot;
    }
    m_wake.notify_one();
}

bool QAudionDrawThread::drawCurrent(const std::atomic<QAudioEffctBass*>& current,
                                    const AnalysisSnapshot& snapshot, DrawOn where) {
    QAudioEffctBass* effect = nullptr;
    bool here = false;
    {
        std::lock_guard lock(m_mutex);
        if (!idleLocked() || m_stopping)
            return false;
        const bool early = std::chrono::steady_clock::now() < m_readyAt;
        if (early && !(m_lastBlank && audible(snapshot)))
            return false;
        effect = current.load();
        if (!effect)
            return false;
        const HidDeviceRecord* device =
            m_sources.currentDevice ? m_sources.currentDevice() : nullptr;
        if (!audible(snapshot) && effect == m_blankEffect && m_blankEffect &&
            device == m_blankDevice)
            return false; // the keys are dark already
        // A wireless frame sleeps between its chunks and a paced effect inside its frame; the
        // caller must not, and an early request waits for the pause on the draw thread.
        here = where == DrawOn::CallerIfQuick && !early && device &&
               !korvelin::isWirelessLink(device) && !effect->pausesWithinFrames();
        if (here) {
            m_callerEffect = effect;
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
    {
        std::lock_guard lock(m_mutex);
        m_callerEffect = nullptr;
    }
    m_idle.notify_all();
    return true;
}

void QAudionDrawThread::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!job) {
            m_wake.wait(lock);
            continue;
        }
        if (const auto readyAt = m_readyAt; std::chrono::steady_clock::now() < readyAt) {
            m_wake.wait_until(lock, readyAt); // sound after a dark frame: the pause first
            continue;
        }
        QAudioEffctBass* effect = job;
        const AnalysisSnapshot snapshot = m_jobSnapshot;
        busy = true;
        lock.unlock();
        drawFrame(effect, snapshot);
        lock.lock();
        busy = false;
        job = nullptr;
        m_idle.notify_all();
    }
    // A request that raced with the end is answered as done.
    job = nullptr;
    m_idle.notify_all();
}

void QAudionDrawThread::drawFrame(QAudioEffctBass* effect, const AnalysisSnapshot& analysis) {
    HidDeviceRecord* device = m_sources.currentDevice ? m_sources.currentDevice() : nullptr;
    if (!device)
        return;
    if (!effect || effect->alive.load() != QAudioEffctBass::kAliveMarker)
        return;

    const quint8 bandCount = qMin<quint8>(analysis.bandCount, kMaxBands);

    bool blank = false;
    int owedMs = 0;
    {
        QMutexLocker frameLock(&effect->frameMutex);
        effect->frameSender.setDeferPauses(true);
        if (bandCount != 0 && audible(analysis)) {
            effect->render(analysis.bands, bandCount, device, analysis.level * 10.0f);
        } else if (effect->effectType() == korvelin::kEffectDynamicSpectrum) {
            effect->render(nullptr, 0, device, 0.0f);
        } else {
            blank = true;
            // To the keyboard the effect last drew to (none when it never drew). A keyboard
            // that is no longer current may be closing on the GUI thread: it is not touched.
            if (effect->device != device)
                effect->device = nullptr;
            effect->sendBlank();
        }
        owedMs = effect->frameSender.takeOwedPause();
    }
    std::lock_guard lock(m_mutex);
    if (owedMs > 0)
        m_readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(owedMs);
    m_blankEffect = blank ? effect : nullptr;
    m_blankDevice = blank ? device : nullptr;
    m_lastBlank = blank;
}

namespace korvelin {

bool waitForDrawThreadIdle(int timeoutMs) {
    return QAudionDrawThread::instance()->waitUntilIdle(timeoutMs);
}

} // namespace korvelin
