#include "effects/PageMirror.h"

#include <QMetaMethod>

namespace korvelin {

void PageMirror::mirrorFrame(QByteArrayView bytes) {
    // Nobody to show it to: it does not count towards the page's pace either.
    static const QMetaMethod signal = QMetaMethod::fromSignal(&PageMirror::pageFrame);
    if (!isSignalConnected(signal))
        return;
    {
        // The page takes a frame at most every 31 ms; one that would arrive sooner is dropped
        // here instead of waking the server's thread only to be dropped there.
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastFrame < std::chrono::milliseconds(kPageFrameGapMs))
            return;
        m_lastFrame = now;
    }
    emit pageFrame(bytes.toByteArray());
}

} // namespace korvelin
