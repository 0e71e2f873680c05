/*
 * Hands whole frames from the submitting thread to a worker through a single slot guarded by
 * m_mutex: either a frame or a blank request. The submit calls fill the slot, wake the worker and
 * start it if needed. run() empties the slot under the lock, then sends without it, so submitters
 * need not wait for the keyboard. Once stop() has run, later submissions are ignored.
 */
#include "effects/DirectFrames.h"

#include "effects/PageMirror.h"

namespace korvelin {

DirectFrameWriter::DirectFrameWriter(std::function<HidDevicePtr()> currentKeyboard,
                                     PageMirror& mirror)
    : m_currentKeyboard(std::move(currentKeyboard)), m_mirror(mirror) {
    m_sender.setMirror([this](QByteArrayView frame) { m_mirror.mirrorFrame(frame); });
}

DirectFrameWriter::~DirectFrameWriter() {
    stop();
}

void DirectFrameWriter::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_pending.reset();
        m_pendingBlank = false;
    }
    // Called with m_mutex released, because run() must take it again to see m_stopping and return.
    m_thread.stop();
}

void DirectFrameWriter::submit(const Frame& frame) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_pending = frame;
        m_pendingBlank = false;
    }
    m_wake.notify_one();
    // The slot is already filled, so a thread started here finds its wait condition true even
    // though it missed the notify.
    if (!m_thread.isRunning())
        m_thread.start([this] { run(); }, [this] { m_wake.notify_all(); });
}

void DirectFrameWriter::submitBlank() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_pending.reset();
        m_pendingBlank = true;
    }
    m_wake.notify_one();
    if (!m_thread.isRunning())
        m_thread.start([this] { run(); }, [this] { m_wake.notify_all(); });
}

void DirectFrameWriter::cancel() {
    std::lock_guard lock(m_mutex);
    m_pending.reset();
    m_pendingBlank = false;
}

bool DirectFrameWriter::idle() const {
    std::lock_guard lock(m_mutex);
    return !m_pending && !m_pendingBlank && !m_sending;
}

void DirectFrameWriter::run() {
    while (true) {
        Frame frame{};
        bool blank = false;
        {
            std::unique_lock lock(m_mutex);
            // Cleared only a pass later, after the send has returned and the keyboard is unbound.
            m_sending = false;
            m_wake.wait(lock, [this] {
                return m_stopping || m_thread.stopRequested() || m_pending || m_pendingBlank;
            });
            if (m_stopping || m_thread.stopRequested())
                return;
            blank = m_pendingBlank;
            if (m_pending)
                frame = *m_pending;
            m_pending.reset();
            m_pendingBlank = false;
            // Set under the same lock that empties the slot, so idle() cannot report true between
            // taking a frame and sending it.
            m_sending = true;
        }
        // The keyboard of this frame's turn, held by this thread until the frame has left.
        m_sender.bind(m_currentKeyboard());
        // Without a keyboard the frame taken is dropped, neither retried nor counted.
        if (m_sender.boundRecord()) {
            if (blank)
                m_sender.sendBlank();
            else
                m_sender.sendFrame(frame); // sleeps the link's pause after it
            m_sent.fetch_add(1);
        }
        m_sender.bind(nullptr);
    }
}

} // namespace korvelin
