#pragma once
// The page's copies of the frames: whoever draws a frame hands its copy here, and at most
// one per kPageFrameGapMs leaves through pageFrame, which whoever owns the page connects
// once. Drawing never reaches further up than this.
//
// Threads: mirrorFrame() and the pageFrame signal on whichever thread draws the frame (the
// draw thread, or the capture side's own); connecting on the GUI thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <chrono>
#include <mutex>

namespace korvelin {

class PageMirror : public QObject {
    Q_OBJECT
public:
    // Least spacing of the frames mirrored to the page.
    static constexpr int kPageFrameGapMs = 31;

    using QObject::QObject;

    // A frame for the page (520 bytes, "0000" for a short one, or the 4-byte colour form),
    // sent on as pageFrame unless the last one left less than kPageFrameGapMs ago. With
    // nothing connected it is dropped and does not count towards the pace. Only a frame that
    // is sent on is copied.
    void mirrorFrame(QByteArrayView bytes);

Q_SIGNALS:
    void pageFrame(const QByteArray& bytes);

private:
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastFrame{}; // guarded by m_mutex
};

} // namespace korvelin
