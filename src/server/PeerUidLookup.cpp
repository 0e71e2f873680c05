/*
 * Finds the user behind the other end of a local TCP connection: first with one netlink query on
 * the caller's thread, then, if that gives Unavailable, with a table scan on a worker thread. A
 * look-up that needs the scan gets a ticket, waits in m_waiting and moves to m_scanning with its
 * batch when a scan starts. The worker scans for copies of the queries and queues scanDone to the
 * object's thread, which emits the answers and starts the next batch. The maps have no lock, so
 * lookUp and cancel belong on the object's thread.
 */
#include "server/PeerUidLookup.h"

#include <QMetaObject>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvelin {

namespace {

// An end as the kernel's diagnostics hold it: the address bytes in network order.
bool fillAddress(int family, const QHostAddress& address, __be32 out[4]) {
    std::memset(out, 0, 4 * sizeof(__be32));
    if (family == AF_INET) {
        bool ok = false;
        const quint32 v4 = address.toIPv4Address(&ok); // a mapped address too
        if (!ok)
            return false;
        out[0] = htonl(v4);
        return true;
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(out, v6.c, 16);
    return true;
}

QHostAddress addressOf(int family, const __be32 in[4]) {
    if (family == AF_INET)
        return QHostAddress(ntohl(in[0]));
    quint8 bytes[16];
    std::memcpy(bytes, in, 16);
    return QHostAddress(bytes);
}

bool sameEnd(const TcpEnd& a, const QHostAddress& address, quint16 port) {
    return a.port == port && a.address.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
}

constexpr int kTcpListen = 10; // the kernel's TCP state of a listening socket

bool isV4(const QHostAddress& address) {
    bool ok = false;
    address.toIPv4Address(&ok);
    return ok;
}

} // namespace

SocketDiagnostics::SocketDiagnostics() = default;

SocketDiagnostics::~SocketDiagnostics() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SocketDiagnostics::open(int* error) {
    if (m_fd >= 0)
        return true;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        if (error)
            *error = errno;
        return false;
    }
    // query() works through m_fd, so it is set before the check is done; a failed check resets it
    // to -1, and owner() then reports Unavailable.
    m_fd = fd;
    // "No such socket" and "no TCP diagnostics in this kernel" are both ENOENT: a socket
    // known to be there tells them apart.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    bool ok = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::listen(probe, 1) == 0 &&
              ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    int why = ok ? 0 : errno;
    if (ok) {
        uint uid = 0;
        const TcpEnd local{QHostAddress(QHostAddress::LocalHost), ntohs(at.sin_port)};
        // A listening socket has no peer, so the remote end is all zeros and is not compared. The
        // probe stays open until the answer is in, or there would be nothing to find.
        ok = query(AF_INET, local, {QHostAddress(QHostAddress::AnyIPv4), 0}, true, &uid) ==
             Result::Found;
        why = ok ? 0 : ENOENT;
    }
    if (probe >= 0)
        ::close(probe);
    if (!ok) {
        ::close(m_fd);
        m_fd = -1;
        if (error)
            *error = why;
    }
    return ok;
}

SocketDiagnostics::Result SocketDiagnostics::owner(const TcpEnd& local, const TcpEnd& remote,
                                                   uint* uid) {
    if (m_fd < 0)
        return Result::Unavailable;
    if (isV4(local.address) && isV4(remote.address)) {
        // The kernel's IPv4 look-up also finds an IPv6 socket connected to a mapped address.
        return query(AF_INET, local, remote, false, uid);
    }
    return query(AF_INET6, local, remote, false, uid);
}

// Asks for one socket by its ends and reads until an answer with this request's sequence number
// comes. Writes *uid only with Found; NotFound also covers an address that does not fit the
// family.
SocketDiagnostics::Result SocketDiagnostics::query(int family, const TcpEnd& local,
                                                   const TcpEnd& remote, bool wantListening,
                                                   uint* uid) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++m_sequence;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    // The socket's cookie is unknown here, so the kernel is told to match by ends alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fillAddress(family, local.address, message.request.id.idiag_src) ||
        !fillAddress(family, remote.address, message.request.id.idiag_dst))
        return Result::NotFound;

    // Answers to earlier queries that were given up on are dropped first.
    alignas(nlmsghdr) char buffer[8192];
    for (int i = 0; i < 64 && ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
    }
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return Result::Unavailable;

    // One answer (or an error) per request; the kernel writes it while handling the send.
    for (int reads = 0; reads < 4; ++reads) {
        // Each of the up to four reads has its own wait. A time-out or an interrupted poll gives
        // Unavailable, which makes lookUp fall back to the scan.
        pollfd ready = {m_fd, POLLIN, 0};
        if (::poll(&ready, 1, PeerUidLookup::kDiagnosticsWaitMs) <= 0)
            return Result::Unavailable;
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
            return Result::Unavailable;
        int left = int(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != m_sequence)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return Result::Unavailable;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // After open() has succeeded, ENOENT means that this socket does not exist; any
                // other error leaves the question to the scan.
                return error->error == -ENOENT ? Result::NotFound : Result::Unavailable;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            const bool listening = found->idiag_state == kTcpListen;
            const bool localEnd =
                sameEnd(local, addressOf(found->idiag_family, found->id.idiag_src),
                        ntohs(found->id.idiag_sport));
            const bool remoteEnd =
                sameEnd(remote, addressOf(found->idiag_family, found->id.idiag_dst),
                        ntohs(found->id.idiag_dport));
            // The kernel falls back to a listening socket on the local port, and a closed
            // socket (time-wait) is nobody's: only the exact socket a process holds counts.
            const bool exact =
                wantListening ? listening && localEnd : !listening && localEnd && remoteEnd;
            if (!exact || found->idiag_inode == 0)
                return Result::NotFound;
            *uid = found->idiag_uid;
            return Result::Found;
        }
    }
    return Result::Unavailable;
}

PeerUidLookup::PeerUidLookup(QObject* parent) : QObject(parent) {}

// Joining keeps the object alive while the worker still uses it. A scanDone queued by then is
// dropped with the QObject, so its tickets get no answer.
PeerUidLookup::~PeerUidLookup() {
    // A scan ends by its deadline.
    if (m_scan.joinable())
        m_scan.join();
}

void PeerUidLookup::setRoads(Roads roads) {
    m_roads = roads;
}

bool PeerUidLookup::usesSocketDiagnostics() {
    if (m_roads == Roads::ScanOnly)
        return false;
    if (!m_diagnosticsTried) {
        // Set before the attempt, so a failed open is not repeated at each look-up.
        m_diagnosticsTried = true;
        auto diagnostics = std::make_unique<SocketDiagnostics>();
        if (diagnostics->open())
            m_diagnostics = std::move(diagnostics);
    }
    return m_diagnostics != nullptr;
}

// For a client on port 40000 connected to our port 5170, `ours` has port 5170 and `peer` 40000, so
// the query's local port is 40000. An answer that is not waiting is final, even with no uid, and
// no signal follows it.
PeerUidLookup::Answer PeerUidLookup::lookUp(const TcpEnd& ours, const TcpEnd& peer) {
    Answer answer;
    // The peer's socket: its own end is our remote one and the other way round.
    const Query query{peer, ours};
    if (usesSocketDiagnostics()) {
        uint uid = 0;
        switch (m_diagnostics->owner(query.local, query.remote, &uid)) {
        case SocketDiagnostics::Result::Found:
            answer.uid = uid;
            return answer;
        case SocketDiagnostics::Result::NotFound:
            return answer;
        case SocketDiagnostics::Result::Unavailable:
            break; // the scan tells
        }
    }
    answer.waiting = true;
    answer.ticket = m_nextTicket++;
    m_waiting.insert(answer.ticket, query);
    m_waitingOrder.append(answer.ticket);
    // During a running scan the query stays queued until scanDone. The result arrives through a
    // queued call, so answered is not emitted before the caller has its ticket.
    if (!m_scanRunning)
        startScan();
    return answer;
}

// The ticket may be waiting or already in a scan. A running scan still looks it up, but scanDone
// then finds it gone from m_scanning and emits nothing.
void PeerUidLookup::cancel(Ticket ticket) {
    m_waiting.remove(ticket);
    m_waitingOrder.removeOne(ticket);
    m_scanning.remove(ticket);
}

void PeerUidLookup::startScan() {
    // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
    // first.
    if (m_scan.joinable())
        m_scan.join(); // it has delivered its answers already
    if (m_waitingOrder.isEmpty())
        return;
    QList<Ticket> tickets;
    QList<TcpQuery> queries;
    // Both lists are filled in one order, so the scan's answer i belongs to ticket i.
    for (const Ticket ticket : std::as_const(m_waitingOrder)) {
        const Query query = m_waiting.take(ticket);
        m_scanning.insert(ticket, query);
        tickets.append(ticket);
        queries.append({query.local, query.remote});
    }
    m_waitingOrder.clear();
    m_scanRunning = true;
    m_scan = std::thread([this, tickets, queries, root = m_procRoot] {
        const QList<std::optional<uint>> uids =
            tcpSocketOwners(root, queries, kMaxTcpTableBytes, QDeadlineTimer(kScanDeadlineMs));
        QMetaObject::invokeMethod(
            this, [this, tickets, uids] { scanDone(tickets, uids); }, Qt::QueuedConnection);
    });
}

void PeerUidLookup::scanDone(const QList<Ticket>& tickets, const QList<std::optional<uint>>& uids) {
    m_scanRunning = false;
    for (qsizetype i = 0; i < tickets.size(); ++i) {
        if (m_scanning.remove(tickets[i]))
            Q_EMIT answered(tickets[i], uids[i]);
    }
    // Takes up the look-ups that came in during the scan.
    startScan();
}

} // namespace korvelin
