#include "server/LineThrottle.h"

#include <QDateTime>
#include <QTimer>

namespace korvelin {

LineThrottle::LineThrottle(int intervalMs, Write write, QObject* timerParent)
    : m_intervalMs(intervalMs), m_write(std::move(write)), m_timer(new QTimer(timerParent)) {
    m_timer->setSingleShot(true);
    QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { flush(); });
}

LineThrottle::~LineThrottle() {
    // Only the count is written; the timer may already be gone with its parent.
    flush();
}

void LineThrottle::note(const QString& detail) {
    ++m_count;
    m_last = detail;
    if (m_timer->isActive())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With an interval of 1000, a write at 5000 and a note at 5300, the timer runs for 700 ms.
    const qint64 wait = m_lastWrite + m_intervalMs - now;
    if (m_lastWrite == 0 || wait <= 0)
        flush();
    else
        m_timer->start(int(wait)); // the rest of this interval is counted into one line
}

void LineThrottle::flush() {
    if (m_count == 0)
        return;
    m_write(m_count, m_last);
    m_count = 0;
    m_last.clear();
    m_lastWrite = QDateTime::currentMSecsSinceEpoch();
}

} // namespace korvelin
