#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QThread;

namespace korvelin {

// The one way Korvelin runs a thread of its own. Its owner starts it, and its owner ends it:
// a stop request, the owner's wake-up for a body that waits, then a join. The destructor
// ends a thread still running, so a thread never outlives the object that holds it, and
// objects that own threads end them in reverse order of creation as their owners go.
//
// A body either runs a function (start) or an event loop for objects moved to the thread
// (startEventLoop). start, stop and the destructor belong to the owner's thread.
class WorkerThread {
public:
    // `name` is the thread's name in ps and debuggers (15 characters at most).
    explicit WorkerThread(QString name);
    ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `body` on a new thread; `wake` makes a waiting body notice stop(). A thread whose
    // body has returned is joined first; false (and nothing started) while one still runs.
    bool start(std::function<void()> body, std::function<void()> wake = {});
    // Runs an event loop; stop() ends it with `wake` when given (which must end the loop),
    // else by quitting the loop.
    bool startEventLoop(std::function<void()> wake = {});

    // Asks the body to end, wakes it and joins it. From the thread itself it only asks.
    void stop();
    // As stop(), but waits at most `timeoutMs`: a body stuck in the system (a file system that
    // does not answer) is left running, asked to end, and joined by a later stop(). True when
    // the thread ended.
    bool stopWithin(int timeoutMs);
    // Waits at most `timeoutMs` for the body to return by itself; true when none runs.
    bool waitFinished(int timeoutMs);

    // The body has been asked to end (read it from the body).
    bool stopRequested() const;
    // A thread was started and its body has not returned yet.
    bool isRunning() const;
    // The caller is this thread.
    bool isCurrent() const;
    // The running (or last) thread's id; the default id before the first start.
    std::thread::id id() const { return m_id.load(); }
    // The Qt thread object, for moving objects onto an event-loop thread; null when none runs.
    QThread* qthread() const { return m_thread.get(); }

private:
    bool launch(std::unique_ptr<QThread> thread, std::function<void()> wake);

    const QString m_name;
    std::unique_ptr<QThread> m_thread;
    std::function<void()> m_wake;
    std::atomic<std::thread::id> m_id{};
};

} // namespace korvelin
