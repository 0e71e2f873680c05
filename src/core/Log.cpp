/*
 * Appends time-stamped lines to Log.txt and makes foreign text fit for one line. writeLog() holds
 * one mutex from reading the clock to closing the file, so threads of this process neither mix
 * their lines nor move the file at the same time. That mutex also guards the clock, the size limit
 * and the refusal flag. writeLog() does not call logSafe(), so callers pass foreign text through
 * it first.
 */
#include "core/Log.h"

#include "core/RegularFile.h"
#include "core/Settings.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvelin {

namespace {
QMutex g_logMutex;
std::function<QDateTime()> g_clock;
qint64 g_sizeLimit = kLogSizeLimit;
bool g_refusalTold = false;

// The log cannot tell this itself: standard error, once per run.
void tellRefused(const QString& path) {
    // Sets the flag and tests its old value in one step. A plain bool is enough because writeLog()
    // holds g_logMutex here.
    if (std::exchange(g_refusalTold, true))
        return;
    std::fprintf(stderr, "korvelin: the log cannot be written (%s); its lines are lost\n",
                 qPrintable(notRegularText(path)));
    std::fflush(stderr);
}

int openLog(const QString& path) {
    const RegularOpen opened = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (opened.status == RegularOpen::NotRegular)
        tellRefused(path);
    return opened.fd;
}
} // namespace

void setLogSizeLimit(qint64 bytes) {
    QMutexLocker lock(&g_logMutex);
    g_sizeLimit = bytes > 0 ? bytes : kLogSizeLimit;
}

QByteArray formatLogLine(const QString& text, const QDateTime& when) {
    // The file is read on the maker's side as the local 8-bit code page; on Linux that is UTF-8.
    QByteArray line = text.toLocal8Bit();
    line += when.toString(QStringLiteral("   yyyy MM dd hh:mm:ss:zzz")).toLocal8Bit();
    line += "\r\n";
    return line;
}

QString logSafe(const QString& text) {
    QString out;
    out.reserve(qMin(text.size(), kLogSafeMaxChars) + 32);
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text.at(i).unicode();
        qsizetype taken = 1;
        QString piece;
        if (c == u'\n') {
            piece = QStringLiteral("\\n");
        } else if (c == u'\r') {
            piece = QStringLiteral("\\r");
        } else if (c == u'\t') {
            piece = QStringLiteral("\\t");
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            piece = QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        } else if (c == 0x2028 || c == 0x2029) {
            piece = QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
        } else {
            // A surrogate without its partner is copied as a single unit.
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                taken = 2; // one character, never split
            piece = text.mid(i, taken);
        }
        // Tested before a whole piece is added: with 254 characters in `out`, a four-character
        // "\x1b" would make 258, so the cut falls before it. A result of exactly 256 stays whole.
        if (out.size() + piece.size() > kLogSafeMaxChars)
            return out + QStringLiteral("...[cut, %1 characters]").arg(text.size());
        out += piece;
        i += taken;
    }
    return out;
}

void setLogClock(std::function<QDateTime()> clock) {
    QMutexLocker lock(&g_logMutex);
    g_clock = std::move(clock);
}

void writeLog(const QString& text) {
    QMutexLocker lock(&g_logMutex);
    // The clock runs with the mutex held, so a clock set by setLogClock() must not log.
    const QDateTime now = g_clock ? g_clock() : QDateTime::currentDateTime();
    const QByteArray line = formatLogLine(text, now);
    const QString path = programDataFolder() + QStringLiteral("/Log.txt");
    // Opened and closed for every line so that other programs can read it at any time.
    int fd = openLog(path);
    if (fd < 0)
        return;
    struct stat info {};
    // With a limit of 100 and 90 bytes in the file, a line of 20 moves the file and a line of 10
    // does not. An empty file is never moved, so a line longer than the limit is still written.
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && info.st_size + line.size() > g_sizeLimit) {
        ::close(fd);
        const QString previous = path + QStringLiteral(".1");
        // QFile::rename does not replace an existing file, so the older log has to go first.
        QFile::remove(previous);
        QFile::rename(path, previous);
        fd = openLog(path);
        if (fd < 0)
            return;
    }
    QFile file;
    // Once open, the QFile owns the descriptor and closes it.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    file.write(line);
    file.flush();
    file.close();
}

void resetLogRefusalForTests() {
    QMutexLocker lock(&g_logMutex);
    g_refusalTold = false;
}

} // namespace korvelin
