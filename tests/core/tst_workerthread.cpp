// The one thread helper: a body that waits is woken and joined by stop(), a body that ended
// by itself is joined by the next start, the thread carries its name, an event-loop thread
// ends with its loop, and the destructor never leaves a thread behind.

#include "core/WorkerThread.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

using korvelin::WorkerThread;

namespace {

// A body that sleeps until it is woken, the way the capture and draw threads wait.
struct Sleeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<int> rounds{0};

    void body() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            ++rounds;
            wake.wait(lock);
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
    }
};

// A thread of this process has this system name, read the way ps and top read it.
bool hasThreadNamed(const QByteArray& name) {
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return true;
    }
    return false;
}

} // namespace

class TestWorkerThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stopWakesAndJoinsAWaitingBody() {
        Sleeper sleeper;
        WorkerThread thread(QStringLiteral("korvelin-test"));
        QVERIFY(thread.start([&] { sleeper.body(); }, [&] { sleeper.stop(); }));
        QTRY_COMPARE(sleeper.rounds.load(), 1);
        QVERIFY(thread.isRunning());
        QVERIFY(thread.id() != std::thread::id());
        QVERIFY(hasThreadNamed("korvelin-test"));
        // A second start while it runs changes nothing.
        QVERIFY(!thread.start([] {}));
        thread.stop();
        QVERIFY(!thread.isRunning());
        QCOMPARE(sleeper.rounds.load(), 1);
        thread.stop(); // again: nothing to do
    }

    void aBodyThatEndedIsJoinedByTheNextStart() {
        WorkerThread thread(QStringLiteral("korvelin-test"));
        std::atomic<int> runs{0};
        QVERIFY(thread.start([&] { ++runs; }));
        QVERIFY(thread.waitFinished(5000));
        QVERIFY(!thread.isRunning());
        QVERIFY(thread.start([&] { ++runs; }));
        QVERIFY(thread.waitFinished(5000));
        QCOMPARE(runs.load(), 2);
    }

    // The body sees the request: a loop without a wake of its own polls it between steps.
    void theBodySeesTheStopRequest() {
        WorkerThread thread(QStringLiteral("korvelin-test"));
        std::atomic<bool> sawRequest{false};
        QVERIFY(thread.start([&] {
            while (!thread.stopRequested())
                QThread::msleep(1);
            sawRequest = true;
        }));
        thread.stop();
        QVERIFY(sawRequest.load());
    }

    // From inside, stop() only asks; the owner joins later.
    void stopFromTheThreadItselfOnlyAsks() {
        WorkerThread thread(QStringLiteral("korvelin-test"));
        std::atomic<bool> asked{false};
        QVERIFY(thread.start([&] {
            thread.stop();
            asked = thread.stopRequested();
        }));
        QVERIFY(thread.waitFinished(5000));
        QVERIFY(asked.load());
        thread.stop();
    }

    // A body that does not answer in time is left running, and joined later.
    void stopWithinLeavesAStuckBodyRunning() {
        WorkerThread thread(QStringLiteral("korvelin-test"));
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        QVERIFY(thread.start([&] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        }));
        QVERIFY(!thread.stopWithin(50));
        QVERIFY(thread.isRunning());
        QVERIFY(thread.stopRequested());
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        QVERIFY(thread.stopWithin(5000));
        QVERIFY(!thread.isRunning());
    }

    void anEventLoopThreadEndsWithItsLoop() {
        WorkerThread thread(QStringLiteral("korvelin-loop"));
        QVERIFY(thread.startEventLoop());
        QObject worker;
        worker.moveToThread(thread.qthread());
        std::atomic<bool> ran{false};
        QMetaObject::invokeMethod(
            &worker, [&] { ran = QThread::currentThread() == thread.qthread(); },
            Qt::BlockingQueuedConnection);
        QVERIFY(ran.load());
        // Objects go back to their owner's thread before the loop ends.
        QMetaObject::invokeMethod(
            &worker, [&] { worker.moveToThread(QCoreApplication::instance()->thread()); },
            Qt::BlockingQueuedConnection);
        thread.stop();
        QVERIFY(!thread.isRunning());
    }

    void theDestructorEndsTheThread() {
        Sleeper sleeper;
        {
            WorkerThread thread(QStringLiteral("korvelin-test"));
            QVERIFY(thread.start([&] { sleeper.body(); }, [&] { sleeper.stop(); }));
            QTRY_COMPARE(sleeper.rounds.load(), 1);
        }
        std::lock_guard lock(sleeper.mutex);
        QVERIFY(sleeper.stopping);
    }
};

QTEST_GUILESS_MAIN(TestWorkerThread)
#include "tst_workerthread.moc"
