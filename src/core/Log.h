#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

namespace korvelin {

// Appends "text   yyyy MM dd hh:mm:ss:zzz\r\n" to Log.txt in the data folder.
// Never fails towards the caller: when the file cannot be opened the line is lost, and so is
// it when Log.txt is not a regular file (a FIFO there would block; standard error says so
// once per run; a link there is refused the same way, never followed). A line that would take
// the file past the size limit first moves it to Log.txt.1 (replacing the one before). When
// that name holds something not to be replaced (a folder, FIFO, link, read-only or another
// user's file), the next of Log.txt.2 ... Log.txt.<kLogRotationNames> that can take it is
// used, and the new Log.txt says so in its first line; when none can, Log.txt is emptied and
// its first line says that. Log.txt itself never passes the limit (unless one line does).
void writeLog(const QString& text);

inline constexpr qint64 kLogSizeLimit = 4 * 1024 * 1024;
inline constexpr int kLogRotationNames = 3;
// Tests use a small limit; a value <= 0 restores kLogSizeLimit.
void setLogSizeLimit(qint64 bytes);

// Tests: the next refused Log.txt is told again.
void resetLogRefusalForTests();

// The log line exactly as written (without opening anything).
QByteArray formatLogLine(const QString& text, const QDateTime& when);

// Tests pin the clock; an empty function restores the real one.
void setLogClock(std::function<QDateTime()> clock);

// Text from outside (origins, URLs, command texts, what a peer sent) made fit for one log
// line, so that it cannot start a line of its own or bury the log: "\n", "\r" and "\t" are
// written as those two characters, the other C0 controls, DEL and C1 controls as "\xNN", the
// Unicode line and paragraph separators as "\u2028" and "\u2029". A result longer than
// kLogSafeMaxChars characters is cut there (never inside an escape or a surrogate pair) and
// ends with "...[cut, N characters]", N the length of the text given.
inline constexpr qsizetype kLogSafeMaxChars = 256;
QString logSafe(const QString& text);

} // namespace korvelin
