#pragma once
// Records every frame a frame sender mirrors to the page, in order. Safe to read while the
// draw thread records.

#include "device/FrameSender.h"

#include <QByteArray>
#include <QList>
#include <QMutex>

namespace testsupport {

class FrameRecorder {
public:
    // A mirror that records here, for a sender or the draw thread. Frames are seen as soon
    // as they are sent (on the thread that draws); the recorder must outlive its use.
    korvelin::FrameSender::Mirror mirror() {
        return [this](QByteArrayView frame) {
            QMutexLocker lock(&m_mutex);
            m_frames.append(frame.toByteArray());
        };
    }
    void attach(korvelin::FrameSender& sender) { sender.setMirror(mirror()); }
    QList<QByteArray> all() const {
        QMutexLocker lock(&m_mutex);
        return m_frames;
    }
    qsizetype size() const {
        QMutexLocker lock(&m_mutex);
        return m_frames.size();
    }

private:
    mutable QMutex m_mutex;
    QList<QByteArray> m_frames;
};

} // namespace testsupport
