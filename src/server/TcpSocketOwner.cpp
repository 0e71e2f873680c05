/*
 * Finds the users of TCP sockets, given their two ends, in the text of the kernel's /proc/net
 * tables. Each table is read whole within limits of bytes and time, split into rows and matched
 * against all queries, and the matches of both tables gather in one Found per query. A query gets
 * a uid only when its matching rows agree on one user. A table that cannot be read to its end
 * leaves all queries without an answer, so a partial table never decides one.
 */
#include "server/TcpSocketOwner.h"

#include <QtEndian>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvelin {

namespace {

// Columns of a row: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
constexpr int kLocalColumn = 1;
constexpr int kRemoteColumn = 2;
constexpr int kStateColumn = 3;
// tx:rx and tr:when count as one column each, which puts the uid at 7 and the inode at 9.
constexpr int kUidColumn = 7;
constexpr int kInodeColumn = 9;

bool hexWord(QByteArrayView text, quint32* value) {
    if (text.isEmpty() || text.size() > 8)
        return false;
    quint32 v = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        v = v << 4 | quint32(digit);
    }
    *value = v;
    return true;
}

bool decimal(QByteArrayView text, quint64* value) {
    // Nineteen digits make at most 9999999999999999999, which still fits 64 bits, so the sum
    // cannot overflow.
    if (text.isEmpty() || text.size() > 19)
        return false;
    quint64 v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + quint64(c - '0');
    }
    *value = v;
    return true;
}

// "0100007F:1432" or 32 hex digits and a port. The kernel prints each 32-bit word of the
// address as the number it holds in memory, so the word's bytes in memory are the address
// bytes in network order.
bool decodeEnd(QByteArrayView text, TcpEnd* end) {
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return false;
    const QByteArrayView hex = text.first(colon);
    quint32 port = 0;
    // The port is printed in hex as a plain number: 1432 is 5170, with no byte swap.
    if (text.size() - colon - 1 != 4 || !hexWord(text.sliced(colon + 1), &port))
        return false;
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    quint8 bytes[16];
    for (qsizetype word = 0; word < hex.size() / 8; ++word) {
        quint32 raw = 0;
        if (!hexWord(hex.sliced(word * 8, 8), &raw))
            return false;
        // On a little-endian machine 0100007F is read as 0x0100007F and lies in memory as 7F 00 00
        // 01, which is 127.0.0.1.
        std::memcpy(bytes + word * 4, &raw, 4);
    }
    end->address =
        hex.size() == 8 ? QHostAddress(qFromBigEndian<quint32>(bytes)) : QHostAddress(bytes);
    end->port = quint16(port);
    return true;
}

bool sameEnd(const TcpEnd& a, const TcpEnd& b) {
    return a.port == b.port && a.address.isEqual(b.address, QHostAddress::ConvertV4MappedToIPv4);
}

// Splits on runs of blanks, as the table pads its columns.
QList<QByteArrayView> columns(QByteArrayView line) {
    // The pieces point into the line, so the table's text must outlive them.
    QList<QByteArrayView> out;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        const qsizetype start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            out.append(line.sliced(start, i - start));
    }
    return out;
}

// Owners found so far: none, one user, or users that disagree.
struct Found {
    std::optional<uint> uid;
    bool conflict = false;
    // Repeats of one user are fine, but once two differ the conflict stays: 1000, 0, 1000 is a
    // conflict.
    void add(uint value) {
        if (uid && *uid != value)
            conflict = true;
        uid = value;
    }
};

void scan(QByteArrayView table, const TcpEnd& local, const TcpEnd& remote, Found* found) {
    for (const TcpRow& row : tcpTableRows(table)) {
        // Inode 0 marks a socket that no process holds, such as one in time-wait; that row shows
        // uid 0 and would otherwise read as root's.
        if (row.inode != 0 && sameEnd(row.local, local) && sameEnd(row.remote, remote))
            found->add(row.uid);
    }
}

} // namespace

QList<TcpRow> tcpTableRows(QByteArrayView table) {
    QList<TcpRow> rows;
    qsizetype start = 0;
    while (start < table.size()) {
        qsizetype end = table.indexOf('\n', start);
        if (end < 0)
            end = table.size();
        const QList<QByteArrayView> fields = columns(table.sliced(start, end - start));
        start = end + 1;
        // The header line ("sl local_address ...") fails the address check below.
        if (fields.size() <= kInodeColumn)
            continue;
        TcpRow row;
        quint32 state = 0;
        quint64 uid = 0;
        // A row with an unreadable column is left out and the rest still count. The uid is bounded
        // before it is narrowed: 4294967296 would turn into 0, which is root.
        if (!decodeEnd(fields[kLocalColumn], &row.local) ||
            !decodeEnd(fields[kRemoteColumn], &row.remote) ||
            !hexWord(fields[kStateColumn], &state) || !decimal(fields[kUidColumn], &uid) ||
            uid > 0xFFFFFFFFu || !decimal(fields[kInodeColumn], &row.inode))
            continue;
        row.state = int(state);
        row.uid = uint(uid);
        rows.append(row);
    }
    return rows;
}

std::optional<uint> tcpSocketOwner(QByteArrayView table, const TcpEnd& local,
                                   const TcpEnd& remote) {
    Found found;
    scan(table, local, remote, &found);
    if (found.conflict)
        return std::nullopt;
    return found.uid;
}

std::optional<uint> tcpSocketOwner(const QString& procRoot, const TcpEnd& local,
                                   const TcpEnd& remote) {
    // One query gives one entry even on failure, so first() has something to return. There is no
    // time limit here, only the one on bytes.
    return tcpSocketOwners(procRoot, {{local, remote}}, kMaxTcpTableBytes,
                           QDeadlineTimer(QDeadlineTimer::Forever))
        .first();
}

namespace {

// A Missing table is passed over, as on a system without IPv6; a Refused one voids the answers to
// all queries.
enum class Table { Read, Missing, Refused };

// Non-blocking, so a FIFO or a device in the place of a table cannot hold the reader; the
// kernel's tables are regular files.
Table readTable(const QString& path, qint64 maxBytes, const QDeadlineTimer& deadline,
                QByteArray* text) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Table::Missing : Table::Refused;
    struct stat info = {};
    Table result = Table::Read;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        result = Table::Refused;
    constexpr qsizetype kChunk = 64 * 1024;
    while (result == Table::Read) {
        // Checked before each chunk, so the text may pass maxBytes by less than one chunk, and a
        // file of exactly maxBytes is refused.
        if (deadline.hasExpired() || text->size() >= maxBytes) {
            result = Table::Refused;
            break;
        }
        const qsizetype at = text->size();
        text->resize(at + kChunk);
        const ssize_t got = ::read(fd, text->data() + at, kChunk);
        // A short read is normal for /proc, so only 0 ends the file. After EINTR the text keeps
        // its length and the loop checks the deadline again.
        text->resize(at + qMax<ssize_t>(got, 0));
        if (got == 0)
            break;
        if (got < 0 && errno != EINTR)
            result = Table::Refused;
    }
    ::close(fd);
    return result;
}

} // namespace

QList<std::optional<uint>> tcpSocketOwners(const QString& procRoot, const QList<TcpQuery>& queries,
                                           qint64 maxBytes, QDeadlineTimer deadline) {
    QList<Found> found(queries.size());
    // An IPv4 connection held by an IPv6 socket is listed in tcp6 with mapped addresses, so both
    // tables are searched.
    for (const char* name : {"/net/tcp", "/net/tcp6"}) {
        QByteArray text;
        const Table table = readTable(procRoot + QLatin1String(name), maxBytes, deadline, &text);
        if (table == Table::Missing)
            continue;
        if (table == Table::Refused)
            return QList<std::optional<uint>>(queries.size());
        const QList<TcpRow> rows = tcpTableRows(text);
        for (qsizetype i = 0; i < queries.size(); ++i) {
            for (const TcpRow& row : rows) {
                if (row.inode != 0 && sameEnd(row.local, queries[i].local) &&
                    sameEnd(row.remote, queries[i].remote))
                    found[i].add(row.uid);
            }
        }
        // Matching is not interrupted by the deadline, so it is checked once more before the
        // result counts.
        if (deadline.hasExpired())
            return QList<std::optional<uint>>(queries.size());
    }
    QList<std::optional<uint>> owners;
    for (const Found& one : found)
        owners.append(one.conflict ? std::nullopt : one.uid);
    return owners;
}

} // namespace korvelin
