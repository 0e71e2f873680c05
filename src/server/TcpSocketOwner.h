#pragma once
// Whose is a TCP connection of this machine. A loopback peer cannot be asked for its user
// (SO_PEERCRED is for local sockets only), but the kernel's tables of TCP sockets
// (/proc/net/tcp and tcp6) list each socket with its two ends and the user that made it.

#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <optional>

namespace korvelin {

struct TcpEnd {
    QHostAddress address;
    quint16 port = 0;
};

// One row of a /proc/net/tcp or tcp6 table.
struct TcpRow {
    TcpEnd local;
    TcpEnd remote;
    int state = 0; // the kernel's TCP state; 0x0A is listening
    uint uid = 0;
    quint64 inode = 0; // 0: no process holds the socket any more
};

// The rows of a table's text that can be read; the header and malformed lines are skipped.
QList<TcpRow> tcpTableRows(QByteArrayView table);

// The owner (user id as the table prints it) of the socket whose local end is `local` and
// remote end `remote`, read from the text of a /proc/net/tcp or tcp6 table. An IPv4 end
// matches its IPv4-mapped IPv6 form. Only sockets a process still holds count (a closed one
// shows inode 0 and user 0). Nothing when no row matches or matching rows disagree; lines
// that cannot be read are skipped.
std::optional<uint> tcpSocketOwner(QByteArrayView table, const TcpEnd& local, const TcpEnd& remote);

// The same over `procRoot`/net/tcp and tcp6: this process's network namespace, the only one
// a loopback peer can be in. Nothing when neither table can be read or the tables disagree.
std::optional<uint> tcpSocketOwner(const QString& procRoot, const TcpEnd& local,
                                   const TcpEnd& remote);

// The tables are as long as every user's sockets make them: no more than this is read of one.
constexpr qint64 kMaxTcpTableBytes = 32 * 1024 * 1024;

struct TcpQuery {
    TcpEnd local;
    TcpEnd remote;
};

// The owners of several sockets over `procRoot`'s tables, each table read once. A table is
// read only when it is a regular file, up to `maxBytes` and until `deadline`; past either
// nothing is told for any socket (a missing table counts as empty).
QList<std::optional<uint>> tcpSocketOwners(const QString& procRoot, const QList<TcpQuery>& queries,
                                           qint64 maxBytes, QDeadlineTimer deadline);

} // namespace korvelin
