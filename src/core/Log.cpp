#include "core/Log.h"

#include "core/RegularFile.h"
#include "core/Settings.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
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
    // O_NOFOLLOW: a link at Log.txt would have the log written into a file elsewhere.
    const RegularOpen opened = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
    struct stat link {};
    if (opened.status == RegularOpen::NotRegular ||
        (opened.status == RegularOpen::Failed &&
         ::lstat(QFile::encodeName(path).constData(), &link) == 0 && S_ISLNK(link.st_mode)))
        tellRefused(path);
    return opened.fd;
}

// A rotation name may be replaced only when it holds nothing or an earlier log: a regular
// file of this user that the user has not made read-only. Anything else (a folder, FIFO,
// link, another user's file) is left alone. lstat, so a link is never followed.
bool mayReplace(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & S_IWUSR);
}

// "Log.txt.1", "Log.txt.1 and Log.txt.2", "Log.txt.1 to Log.txt.3".
QString namesUpTo(int last) {
    if (last == 1)
        return QStringLiteral("Log.txt.1");
    return QStringLiteral("Log.txt.1 %1 Log.txt.%2")
        .arg(last == 2 ? QStringLiteral("and") : QStringLiteral("to"))
        .arg(last);
}

// The first line of a new Log.txt; if it cannot be written there is nowhere else to tell it.
void writeNotice(int fd, const QString& text, const QDateTime& now) {
    const QByteArray line = formatLogLine(text, now);
    [[maybe_unused]] const ssize_t written = ::write(fd, line.constData(), size_t(line.size()));
}

// Log.txt is full: moves it to the first rotation name that can take it, or else empties it.
// Either way the file the next lines go to is small again. Returns the descriptor to write
// to (`fd` itself when the file was emptied), -1 when the log cannot be opened any more.
int rotate(const QString& path, int fd, const QDateTime& now) {
    const QByteArray name = QFile::encodeName(path);
    for (int n = 1; n <= kLogRotationNames; ++n) {
        const QString target = path + QStringLiteral(".%1").arg(n);
        // rename(2) replaces the name itself, never what a link there points to.
        if (!mayReplace(target) || ::rename(name.constData(), QFile::encodeName(target)) != 0)
            continue;
        ::close(fd);
        const int next = openLog(path);
        if (next >= 0 && n > 1)
            writeNotice(next,
                        QStringLiteral("Log: %1 cannot be replaced; the earlier lines are in "
                                       "Log.txt.%2")
                            .arg(namesUpTo(n - 1))
                            .arg(n),
                        now);
        return next;
    }
    // No name can take it: the log stays bounded all the same, and its first line says why.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    writeNotice(fd,
                QStringLiteral("Log: %1 cannot be replaced; Log.txt was emptied to stay within "
                               "its size limit")
                    .arg(namesUpTo(kLogRotationNames)),
                now);
    return fd;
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
    const QDateTime now = g_clock ? g_clock() : QDateTime::currentDateTime();
    const QByteArray line = formatLogLine(text, now);
    const QString path = programDataFolder() + QStringLiteral("/Log.txt");
    // Opened and closed for every line so that other programs can read it at any time.
    int fd = openLog(path);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && info.st_size + line.size() > g_sizeLimit) {
        fd = rotate(path, fd, now);
        if (fd < 0)
            return;
    }
    QFile file;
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
