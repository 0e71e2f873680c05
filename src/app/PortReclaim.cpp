#include "app/PortReclaim.h"

#include "core/Log.h"
#include "server/TcpSocketOwner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvelin {

namespace {
constexpr int kTcpListen = 0x0A;
constexpr int kPauseAfterKillMs = 100;
constexpr int kPauseAfterAttemptMs = 300;
// Applies to each signal, so ending one process takes about two seconds at most.
constexpr int kSignalWaitMs = 1000;

// 127.0.0.1, 0.0.0.0, :: (which takes IPv4 too unless it is IPv6-only, which the table does
// not tell) or ::ffff:127.0.0.1: a listener there keeps Korvelin off 127.0.0.1.
bool inTheWayOf127(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        return v4 == 0x7F000001u || v4 == 0;
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    static constexpr quint8 kAnyV6[16] = {};
    static constexpr quint8 kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                   0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return std::memcmp(v6.c, kAnyV6, 16) == 0 || std::memcmp(v6.c, kMappedLoopback, 16) == 0;
}

// "127.0.0.1:5170", "[::]:5170": as netstat shows an end.
QString endText(const TcpEnd& end) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    const QString address = end.address.protocol() == QAbstractSocket::IPv4Protocol
                                ? end.address.toString()
                                : QLatin1Char('[') + end.address.toString() + QLatin1Char(']');
    return address + QLatin1Char(':') + QString::number(end.port);
}

// A table that cannot be opened adds nothing, so a system without IPv6 just has no rows from tcp6.
void readTable(const QString& path, quint16 port, QList<ListeningSocket>* out) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    for (const TcpRow& row : tcpTableRows(file.readAll())) {
        // The inode is the only link from a row to a process, so a row with inode 0 could never be
        // matched to an owner.
        if (row.state != kTcpListen || row.local.port != port || row.inode == 0)
            continue;
        ListeningSocket socket;
        socket.uid = row.uid;
        socket.inode = row.inode;
        socket.inTheWay = inTheWayOf127(row.local.address);
        socket.local = endText(row.local);
        socket.remote = endText(row.remote);
        out->append(socket);
    }
}

// The line logged for a holder, in the manner of netstat.
QString holderLine(const ListeningSocket& socket, qint64 pid) {
    return QStringLiteral("TCP    %1    %2    LISTENING    %3")
        .arg(socket.local, socket.remote)
        .arg(pid);
}

void logKillFailure(qint64 pid, const QString& line, const QString& output) {
    // The pid is written in hexadecimal here, while the holder's line has it in decimal: process
    // 4660 appears as 1234 and as 4660.
    writeLog(QStringLiteral("杀死进程失败 fail Pid: %1  : RunText:%2 \r\n %3 Err_Log")
                 .arg(QString::number(pid, 16), line, output));
}

// A pidfd becomes readable when its process ends. A timeout or a failed poll returns false; a wait
// interrupted by a signal starts again with the full time.
bool waitGone(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}
} // namespace

// Both tables are needed: a listener on [::] that takes IPv4 as well has its row in tcp6 only.
QList<ListeningSocket> listeningSockets(const QString& procRoot, quint16 port) {
    QList<ListeningSocket> sockets;
    readTable(procRoot + QStringLiteral("/net/tcp"), port, &sockets);
    readTable(procRoot + QStringLiteral("/net/tcp6"), port, &sockets);
    return sockets;
}

namespace {
// The text that a descriptor's link under /proc has for a socket: inode 81234 gives
// "socket:[81234]".
QString socketLink(quint64 inode) {
    return QStringLiteral("socket:[%1]").arg(inode);
}

bool folderHoldsSocket(const QString& fdFolder, const QString& target) {
    // Other users' descriptors are not readable; such processes are simply not seen.
    const QStringList fds = QDir(fdFolder).entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        const QByteArray link = QFile::encodeName(fdFolder + QLatin1Char('/') + fd);
        char buffer[64];
        const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
        // readlink() adds no terminating null, so the length comes from n. The longest possible
        // target has 29 characters and fits the buffer; a longer link is cut and cannot equal it.
        if (n > 0 && QLatin1String(buffer, n) == target)
            return true;
    }
    return false;
}
} // namespace

// Several processes can hold one socket, for example after a fork, and all that are visible are
// returned.
QList<qint64> socketOwners(const QString& procRoot, quint64 inode) {
    const QString target = socketLink(inode);
    QList<qint64> owners;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // Skips the entries of /proc that are not processes, such as "self" and "net".
        if (!ok || pid <= 0)
            continue;
        if (folderHoldsSocket(procRoot + QLatin1Char('/') + entry + QStringLiteral("/fd"), target))
            owners.append(pid);
    }
    return owners;
}

bool holdsSocket(const QString& procRoot, qint64 pid, quint64 inode) {
    return folderHoldsSocket(procRoot + QLatin1Char('/') + QString::number(pid) +
                                 QStringLiteral("/fd"),
                             socketLink(inode));
}

// The two ids count only when this returns true; they may have been written to even when it
// returns false.
bool processUsers(const QString& procRoot, qint64 pid, uint* realUid, uint* effectiveUid) {
    QFile status(procRoot + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // The line holds the real, effective, saved and file system ids, parted by tabs that
        // simplified() turns into single spaces. "Uid: 1000 0 0 0" gives real 1000 and effective
        // 0.
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool okReal = false, okEffective = false;
        if (fields.size() < 2)
            return false;
        *realUid = fields[0].toUInt(&okReal);
        *effectiveUid = fields[1].toUInt(&okEffective);
        return okReal && okEffective;
    }
    return false;
}

// Returns -1 with errno set on failure; reclaimPort reads errno right after the call.
int openPidfd(qint64 pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool endProcessBySignal(int pidfd, QString* output) {
    // The pidfd names its process even if the id is reused meanwhile, and tells when it is
    // gone (a zombie counts) without polling.
    bool gone = false;
    // SIGTERM lets the process clean up; SIGKILL follows only if it is still there after the wait.
    for (const int sig : {SIGTERM, SIGKILL}) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
            // ESRCH means the process has already ended, which is the wanted result. Another
            // error, such as a missing permission, ends the loop without trying SIGKILL.
            gone = errno == ESRCH;
            if (!gone && output)
                *output = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        if (waitGone(pidfd, kSignalWaitMs)) {
            gone = true;
            break;
        }
    }
    // An error text set above is kept; this one is for a process that outlived both waits.
    if (!gone && output && output->isEmpty())
        *output = QStringLiteral("still running after SIGKILL");
    return gone;
}

// True means that no blocking listener was left to deal with, also when there was none to begin
// with. The first owner that cannot be ended stops the work with false, and processes ended before
// it stay ended.
bool reclaimPort(quint16 port, const PortReclaimEnv& env) {
    const qint64 self = env.selfPid > 0 ? env.selfPid : qint64(::getpid());
    // A separate flag says whether the id was given, because 0 is a valid id, that of root.
    const uint uid = env.uidSet ? env.uid : ::getuid();
    const auto open = env.openPidfd ? env.openPidfd : openPidfd;
    const auto endProcess = env.endProcess ? env.endProcess : endProcessBySignal;
    const auto pause =
        env.pause ? env.pause : [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };

    // Remembers the processes ended in this call, so one that turns up again as owner of another
    // socket is not signalled twice.
    QSet<qint64> ended;
    for (const ListeningSocket& socket : listeningSockets(env.procRoot, port)) {
        if (!socket.inTheWay)
            continue; // [::1]:port and the like leave 127.0.0.1:port free
        const QList<qint64> owners = socketOwners(env.procRoot, socket.inode);
        if (owners.isEmpty()) {
            // Nobody visible holds it: a socket of another user or of another pid namespace.
            logKillFailure(0, holderLine(socket, 0),
                           QStringLiteral("the listener's process is not visible to this user"));
            return false;
        }
        for (const qint64 pid : owners) {
            const QString line = holderLine(socket, pid);
            if (pid == self)
                continue; // this process's own listener is never a reason to end it
            if (ended.contains(pid))
                continue;
            // The table's user id is checked before a pidfd is opened. Root is held to the same
            // rule: run as user 0, this refuses a socket of user 1000.
            if (socket.uid != uid) {
                logKillFailure(pid, line, QStringLiteral("not ended: a process of another user"));
                return false;
            }
            // The pid was found before the pidfd was open and may name another process by
            // now. Checked again once it is open: if /proc still shows that pid holding the
            // socket as this user's, the pidfd is that process (a live process keeps its
            // pid); if the pidfd's process has died since, the signal reaches nobody.
            const int pidfd = open(pid);
            QString output;
            bool ok = false;
            if (pidfd < 0) {
                // errno still comes from the failed open. A process that has vanished counts as
                // ended, and the loop goes on.
                ok = errno == ESRCH; // gone already
                if (!ok)
                    output = QString::fromLocal8Bit(std::strerror(errno));
            } else {
                uint realUid = 0, effectiveUid = 0;
                const bool holds = holdsSocket(env.procRoot, pid, socket.inode);
                // Both ids must match, so a set-user-ID program started by this user, with real id
                // 1000 and effective id 0, is left alone.
                const bool sameUser = holds &&
                                      processUsers(env.procRoot, pid, &realUid, &effectiveUid) &&
                                      realUid == uid && effectiveUid == uid;
                if (!holds || !sameUser) {
                    ::close(pidfd);
                    logKillFailure(pid, line,
                                   holds ? QStringLiteral("not ended: a process of another user")
                                         : QStringLiteral("not ended: it no longer holds the "
                                                          "port"));
                    return false;
                }
                ok = endProcess(pidfd, &output);
                ::close(pidfd);
            }
            // The pause comes before the result is judged, so it also follows a failure.
            pause(kPauseAfterKillMs);
            if (!ok) {
                logKillFailure(pid, line, output);
                return false;
            }
            ended.insert(pid);
            writeLog(QStringLiteral("杀死进程成功 Succeed : ") + line);
        }
    }
    return true;
}

namespace {
// Kept as source text, since the log gets it unchanged while the user sees its translation; %1 is
// the port.
const char* const kReclaimFailure =
    QT_TRANSLATE_NOOP("PortReclaim", " 插件启动成功 端口:%1建立失败! 被其他应用占用,无法启动");
} // namespace

QString portReclaimFailureText(quint16 port) {
    return QString::fromUtf8(kReclaimFailure).arg(port);
}

QString shownPortReclaimFailure(quint16 port) {
    return QCoreApplication::translate("PortReclaim", kReclaimFailure).arg(port);
}

// With attempts at 0 or below the port is not checked at all, and the call reports failure.
bool reclaimPortAtStart(quint16 port, const PortReclaimEnv& env, int attempts,
                        const std::function<void(const QString&)>& showFailure) {
    const auto pause =
        env.pause ? env.pause : [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
    for (int i = 0; i < attempts; ++i) {
        const bool ok = reclaimPort(port, env);
        // Waits after a success as well, before the caller gets its answer, and after the last
        // failed attempt.
        pause(kPauseAfterAttemptMs);
        if (ok)
            return true;
    }
    writeLog(portReclaimFailureText(port));
    // The callback may be empty; the failure is then only logged and returned.
    if (showFailure)
        showFailure(shownPortReclaimFailure(port));
    return false;
}

QString runCommandOutput(const QString& command) {
    // The command is split with its quotes respected and run without a shell, so pipes and
    // wildcards have no effect.
    QStringList parts = QProcess::splitCommand(command);
    if (parts.isEmpty())
        return {};
    QProcess process;
    const QString program = parts.takeFirst();
    process.start(program, parts);
    // Bounded, unlike the original: a stuck command must not hold the caller for ever.
    if (!process.waitForFinished(30000)) {
        // What the command wrote before it was killed is still read below. A program that never
        // started also gets here and leaves the text empty.
        process.kill();
        process.waitForFinished(1000);
    }
    QString text = QString::fromLocal8Bit(process.readAllStandardOutput());
    // The command's last word is removed wherever it occurs in the output, in upper or lower case:
    // "query Name" with the output "NAME 42" returns "42". This split ignores quotes, so they stay
    // part of the word.
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty())
        text.remove(words.last(), Qt::CaseInsensitive);
    text.remove(QLatin1Char('\r'));
    // Lines are joined without a space between them: "a" and "b" on two lines become "ab".
    text.remove(QLatin1Char('\n'));
    return text.trimmed();
}

} // namespace korvelin
