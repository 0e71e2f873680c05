#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace korvelin {

// A TCP socket listening on the port, read from <proc>/net/tcp or tcp6.
struct ListeningSocket {
    quint64 inode = 0;
    uint uid = 0;   // owner of the socket
    QString local;  // "127.0.0.1:5170", "[::]:5170"
    QString remote; // "0.0.0.0:0"
    // The address keeps Korvelin from listening on 127.0.0.1 at that port: 127.0.0.1, 0.0.0.0,
    // :: or ::ffff:127.0.0.1. Others ([::1], 192.0.2.7, 127.0.0.2) share the port harmlessly.
    bool inTheWay = false;
};

// Where the reclaim looks and how it ends a process; tests give a fixture /proc tree, stand-in
// descriptors, a recording kill and no pauses.
struct PortReclaimEnv {
    QString procRoot = QStringLiteral("/proc");
    qint64 selfPid = 0; // 0: this process
    uint uid = 0;       // with `uidSet` false: this process's real user
    bool uidSet = false;
    // A pidfd of `pid`, or -1 with errno set. The reclaim closes it.
    std::function<int(qint64 pid)> openPidfd;
    // Ends the process of `pidfd`; true once it is gone. `output` receives what to log when
    // it fails.
    std::function<bool(int pidfd, QString* output)> endProcess;
    std::function<void(int ms)> pause;
};

// Sockets in the LISTEN state whose local port is exactly `port`, IPv4 and IPv6.
QList<ListeningSocket> listeningSockets(const QString& procRoot, quint16 port);
// Processes holding a descriptor of socket `inode` (their /proc entries that can be read).
QList<qint64> socketOwners(const QString& procRoot, quint64 inode);
// Whether process `pid` holds a descriptor of socket `inode`.
bool holdsSocket(const QString& procRoot, qint64 pid, quint64 inode);
// Real and effective user of a process; false when its status cannot be read.
bool processUsers(const QString& procRoot, qint64 pid, uint* realUid, uint* effectiveUid);

// pidfd_open.
int openPidfd(qint64 pid);
// SIGTERM, then SIGKILL when it has not gone within a second, through `pidfd`; true once it
// is gone.
bool endProcessBySignal(int pidfd, QString* output);

// Ends the processes of this user whose listeners on `port` are in the way of Korvelin's
// (never this process, never a client merely connected to it). Each is checked again after
// its pidfd is open, so a pid reused meanwhile is never signalled. True when nothing else
// holds the port as far as /proc shows; false when a holder could not be ended (another
// user's, one that changed while it was checked, or the kill failed).
bool reclaimPort(quint16 port, const PortReclaimEnv& env = {});

// Up to `attempts` of reclaimPort with a 300 ms pause after each. After the last failure it
// logs " 插件启动成功 端口:%d建立失败! 被其他应用占用,无法启动", shows it through
// `showFailure` and returns false: the caller ends the program with exit code 0.
bool reclaimPortAtStart(quint16 port, const PortReclaimEnv& env = {}, int attempts = 20,
                        const std::function<void(const QString&)>& showFailure = {});

// The failure text of reclaimPortAtStart, as logged, and in the owner's language for the pop-up.
QString portReclaimFailureText(quint16 port);
QString shownPortReclaimFailure(quint16 port);

// Runs a command line (no shell) and returns its standard output without the command's last
// word (case-insensitive), line ends and surrounding blanks.
QString runCommandOutput(const QString& command);

} // namespace korvelin
