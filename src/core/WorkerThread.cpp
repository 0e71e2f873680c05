/*
 * Runs one thread at a time for an owner and joins it before the next one starts. start and
 * startEventLoop build different thread objects, and both hand them to launch. From then on
 * m_thread stays set until a join succeeds, even after the body has returned. stop and stopWithin
 * share one order: request, wake, wait, then drop the object.
 */
#include "core/WorkerThread.h"

#include <QDeadlineTimer>
#include <QThread>
#include <utility>

namespace korvelin {

WorkerThread::WorkerThread(QString name) : m_name(std::move(name)) {}

WorkerThread::~WorkerThread() {
    stop();
}

bool WorkerThread::start(std::function<void()> body, std::function<void()> wake) {
    if (isRunning())
        return false;
    stop(); // joins a thread that ended by itself
    std::unique_ptr<QThread> thread(QThread::create([this, body = std::move(body)] {
        m_id.store(std::this_thread::get_id());
        body();
    }));
    return launch(std::move(thread), std::move(wake));
}

bool WorkerThread::startEventLoop(std::function<void()> wake) {
    if (isRunning())
        return false;
    stop();
    auto thread = std::make_unique<QThread>();
    // The signal is emitted in the new thread, but the receiver belongs to the thread that built
    // it, so a queued call would store the wrong id.
    QObject::connect(
        thread.get(), &QThread::started, thread.get(),
        [this] { m_id.store(std::this_thread::get_id()); }, Qt::DirectConnection);
    return launch(std::move(thread), std::move(wake));
}

bool WorkerThread::launch(std::unique_ptr<QThread> thread, std::function<void()> wake) {
    // Qt names the system thread after the object.
    thread->setObjectName(m_name);
    // Both members are set before start(), so the body can call stopRequested() or isCurrent()
    // from its first line.
    m_wake = std::move(wake);
    m_thread = std::move(thread);
    m_thread->start();
    return true;
}

void WorkerThread::stop() {
    if (!m_thread)
        return;
    // The request comes before the wake-up, so a body that wakes and checks stopRequested() finds
    // it set.
    m_thread->requestInterruption();
    if (isCurrent())
        return; // a thread cannot join itself; its owner does
    if (!m_thread->isFinished()) {
        if (m_wake)
            m_wake();
        else
            m_thread->quit(); // an event loop; a plain body ignores it
    }
    m_thread->wait();
    m_thread.reset();
    m_wake = nullptr;
}

bool WorkerThread::stopWithin(int timeoutMs) {
    if (!m_thread)
        return true;
    m_thread->requestInterruption();
    if (isCurrent())
        return false;
    if (!m_thread->isFinished()) {
        if (m_wake)
            m_wake();
        else
            m_thread->quit();
    }
    // After a timeout m_thread and m_wake are kept, so a later stop() can wake and join the same
    // thread.
    if (!m_thread->wait(QDeadlineTimer(timeoutMs)))
        return false;
    m_thread.reset();
    m_wake = nullptr;
    return true;
}

bool WorkerThread::waitFinished(int timeoutMs) {
    return !m_thread || m_thread->wait(QDeadlineTimer(timeoutMs));
}

bool WorkerThread::stopRequested() const {
    return m_thread && m_thread->isInterruptionRequested();
}

bool WorkerThread::isRunning() const {
    return m_thread && !m_thread->isFinished();
}

bool WorkerThread::isCurrent() const {
    return m_thread && QThread::currentThread() == m_thread.get();
}

} // namespace korvelin
