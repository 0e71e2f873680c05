#pragma once
// Records every frame an effect or the effect host mirrors to the page, in order, and frees
// the copies as the server would. Safe to read while the draw thread records.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>

namespace testsupport {

class FrameRecorder : public QObject {
public:
    // Direct connection, so frames are seen as soon as they are emitted (on the draw thread).
    template <typename Sender> void attach(Sender* sender) {
        connect(
            sender, qOverload<uchar*, int>(&Sender::upData_to_Web), this,
            [this](uchar* data, int size) {
                QMutexLocker lock(&m_mutex);
                m_frames.append(QByteArray(reinterpret_cast<const char*>(data), size));
                delete[] data;
            },
            Qt::DirectConnection);
    }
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
