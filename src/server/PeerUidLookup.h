#pragma once
// Whose is the peer of a loopback TCP connection. The kernel's socket diagnostics (netlink)
// answer for one socket found by its exact ends, at a cost that does not grow with the
// number of sockets on the machine, so they are asked on the caller's thread. Where they are
// missing, /proc/net/tcp and tcp6 are read instead: their length is every user's to grow,
// so that scan runs on a thread of its own and is bounded in bytes and time.

#include "server/TcpSocketOwner.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <thread>

namespace korvelin {

// One netlink socket of the NETLINK_SOCK_DIAG family.
class SocketDiagnostics {
public:
    enum class Result { Found, NotFound, Unavailable };

    SocketDiagnostics();
    ~SocketDiagnostics();
    SocketDiagnostics(const SocketDiagnostics&) = delete;
    SocketDiagnostics& operator=(const SocketDiagnostics&) = delete;

    // Opens the socket and checks that the kernel answers TCP queries (a query for a
    // listening socket of its own); false with the errno when it does not.
    bool open(int* error = nullptr);
    bool isOpen() const { return m_fd >= 0; }

    // The user of the TCP socket whose own end is `local` and other end `remote` (IPv4,
    // IPv6 or IPv4-mapped). Found only for a socket a process still holds whose ends are
    // exactly these. One request and its answer, waited for a bounded time.
    Result owner(const TcpEnd& local, const TcpEnd& remote, uint* uid);

private:
    Result query(int family, const TcpEnd& local, const TcpEnd& remote, bool wantListening,
                 uint* uid);

    int m_fd = -1;
    quint32 m_sequence = 0;
};

class PeerUidLookup : public QObject {
    Q_OBJECT
public:
    // A table larger than this is not read: the peer stays unknown.
    static constexpr qint64 kMaxTableBytes = 32 * 1024 * 1024;
    // A scan that takes longer gives no answer (well within a handshake's time-out).
    static constexpr int kScanDeadlineMs = 1000;
    // The kernel's answer to one query is waited for no longer than this.
    static constexpr int kDiagnosticsWaitMs = 100;

    enum class Roads {
        Any,     // socket diagnostics, the scan where they are missing
        ScanOnly // the scan only (tests of the fallback)
    };
    using Ticket = quint64;
    // Nothing in `uid`: the user could not be found.
    struct Answer {
        bool waiting = false; // the answer comes later in `answered` for `ticket`
        Ticket ticket = 0;
        std::optional<uint> uid;
    };

    explicit PeerUidLookup(QObject* parent = nullptr);
    ~PeerUidLookup() override;

    void setRoads(Roads roads);
    // Another /proc for the scan (tests).
    void setProcRoot(const QString& root) { m_procRoot = root; }
    // Whether the kernel's socket diagnostics are used (opened on the first look-up).
    bool usesSocketDiagnostics();

    // The user of the peer of a connection of this process whose ends are `ours` and
    // `peer`: at once when the kernel tells, else later for the ticket.
    Answer lookUp(const TcpEnd& ours, const TcpEnd& peer);
    // The answer for `ticket` is no longer wanted.
    void cancel(Ticket ticket);

Q_SIGNALS:
    void answered(korvelin::PeerUidLookup::Ticket ticket, std::optional<uint> uid);

private:
    struct Query {
        TcpEnd local; // the peer's socket: its own end
        TcpEnd remote;
    };
    void startScan();
    void scanDone(const QList<Ticket>& tickets, const QList<std::optional<uint>>& uids);

    Roads m_roads = Roads::Any;
    QString m_procRoot = QStringLiteral("/proc");
    std::unique_ptr<SocketDiagnostics> m_diagnostics;
    bool m_diagnosticsTried = false;
    Ticket m_nextTicket = 1;
    QHash<Ticket, Query> m_waiting; // not yet in a scan
    QList<Ticket> m_waitingOrder;
    QHash<Ticket, Query> m_scanning; // in the running scan
    std::thread m_scan;
    bool m_scanRunning = false;
};

} // namespace korvelin
