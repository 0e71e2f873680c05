#pragma once
// Frames that come whole from outside the effects (an SDK client's per-LED colours, its dark
// "Off"), sent at the keyboard's own pace: a frame that comes while the last one is on its way
// or in the pause after it replaces any frame still waiting, so the newest colours win and the
// link is never flooded. The page gets its copy like any frame's.
//
// Threads: submit, cancel and the destructor on the owner's thread; the frames go out on the
// writer's own thread ("korvelin-direct"), started with the first frame.

#include "core/WorkerThread.h"
#include "device/Frame.h"
#include "device/FrameSender.h"
#include "device/HidDeviceRecord.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace korvelin {

class PageMirror;

class DirectFrameWriter {
public:
    // Frames go to the keyboard `currentKeyboard` gives at their turn, copies to `mirror`.
    DirectFrameWriter(std::function<HidDevicePtr()> currentKeyboard, PageMirror& mirror);
    // The frame on its way is finished; one still waiting is dropped.
    ~DirectFrameWriter();
    DirectFrameWriter(const DirectFrameWriter&) = delete;
    DirectFrameWriter& operator=(const DirectFrameWriter&) = delete;

    // The next frame to send, replacing one not yet sent.
    void submit(const Frame& frame);
    // The keyboard goes dark (a dark frame on a cable, the blank report on a wireless link).
    void submitBlank();
    // A frame not yet sent is dropped.
    void cancel();
    // Ends the thread after the frame on its way.
    void stop();
    // Frames (and blanks) handed to the keyboard so far.
    quint64 framesSent() const { return m_sent.load(); }
    // Nothing is waiting and nothing is on its way (the pause after it may still run).
    bool idle() const;

private:
    void run();

    std::function<HidDevicePtr()> m_currentKeyboard;
    PageMirror& m_mirror;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex.
    std::optional<Frame> m_pending;
    bool m_pendingBlank = false;
    bool m_sending = false;
    bool m_stopping = false;
    std::atomic<quint64> m_sent{0};
    // Used by the writer's thread only.
    FrameSender m_sender;
    // Last: it ends before the members its body uses.
    WorkerThread m_thread{QStringLiteral("korvelin-direct")};
};

} // namespace korvelin
