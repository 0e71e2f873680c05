#pragma once
// Records the threads a capture object's frame request handler ran on. The handler may draw
// and write to the keyboard, so it must run on the capture thread and never on the sound
// server's thread, whose read callback would otherwise wait for the keyboard.

#include "audio/QNotificationClient.h"

#include <QString>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

class HandlerThreads {
public:
    // Becomes `client`'s frame request handler; must outlive the client's capture.
    void attach(QNotificationClient& client) {
        client.setFrameRequestHandler([this](const korvelin::AnalysisSnapshot&) {
            std::lock_guard lock(m_mutex);
            const std::thread::id self = std::this_thread::get_id();
            if (std::find(m_threads.begin(), m_threads.end(), self) == m_threads.end())
                m_threads.push_back(self);
            ++m_calls;
        });
    }

    int calls() const { return m_calls.load(); }

    // Empty when every call ran on `capture` and `server` (the thread of the source's read
    // callback) ran and is another one; else what was seen.
    QString misplaced(std::thread::id capture, std::thread::id server) const {
        std::lock_guard lock(m_mutex);
        if (m_threads.size() == 1 && m_threads.front() == capture && capture != server &&
            server != std::thread::id())
            return {};
        std::ostringstream text;
        text << "handler ran on";
        for (std::thread::id id : m_threads)
            text << ' ' << id;
        text << "; capture thread " << capture << ", read callback thread " << server;
        return QString::fromStdString(text.str());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread::id> m_threads;
    std::atomic<int> m_calls{0};
};

} // namespace testsupport
