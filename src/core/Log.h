#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

namespace korvelin {

// Appends "text   yyyy MM dd hh:mm:ss:zzz\r\n" to Log.txt in the data folder.
// Never fails towards the caller: when the file cannot be opened the line is lost.
void writeLog(const QString& text);

// The log line exactly as written (without opening anything).
QByteArray formatLogLine(const QString& text, const QDateTime& when);

// Tests pin the clock; an empty function restores the real one.
void setLogClock(std::function<QDateTime()> clock);

} // namespace korvelin
