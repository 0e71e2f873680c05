#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

namespace korvelin {

// Appends "text   yyyy MM dd hh:mm:ss:zzz\r\n" to Log.txt in the data folder.
// Never fails towards the caller: when the file cannot be opened the line is lost, and so is
// it when Log.txt is not a regular file (a FIFO there would block; standard error says so
// once per run). A line that would take the file past the size limit first moves it to
// Log.txt.1 (replacing the one before), so the log never holds more than twice the limit.
void writeLog(const QString& text);

inline constexpr qint64 kLogSizeLimit = 4 * 1024 * 1024;
// Tests use a small limit; a value <= 0 restores kLogSizeLimit.
void setLogSizeLimit(qint64 bytes);

// Tests: the next refused Log.txt is told again.
void resetLogRefusalForTests();

// The log line exactly as written (without opening anything).
QByteArray formatLogLine(const QString& text, const QDateTime& when);

// Tests pin the clock; an empty function restores the real one.
void setLogClock(std::function<QDateTime()> clock);

} // namespace korvelin
