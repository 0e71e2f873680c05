#pragma once

#include <QString>
#include <functional>

class QObject;
class QTimer;

namespace korvelin {

// Keeps a log line that a peer can make repeat (a flood) to one per interval: the first
// event of a quiet spell is written at once, the events during the rest of that interval are
// counted into one line at its end. A flood then costs one line per interval, not one per
// event, and the log's history is not rotated away.
class LineThrottle {
public:
    // `write(count, last)` writes one line for `count` events, `last` the detail of the
    // latest. The interval's timer is a child of `timerParent`.
    using Write = std::function<void(int count, const QString& last)>;
    LineThrottle(int intervalMs, Write write, QObject* timerParent);
    // The events still counted are written: a quit does not lose them.
    ~LineThrottle();
    LineThrottle(const LineThrottle&) = delete;
    LineThrottle& operator=(const LineThrottle&) = delete;

    void note(const QString& detail = QString());
    void setIntervalMs(int ms) { m_intervalMs = ms; }
    // Writes the events counted so far now, without waiting for the interval's end.
    void flush();

private:
    int m_intervalMs;
    Write m_write;
    QTimer* m_timer;
    int m_count = 0;
    QString m_last;
    qint64 m_lastWrite = 0;
};

} // namespace korvelin
