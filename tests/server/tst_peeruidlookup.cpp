// Whose is the peer of a real loopback connection, asked of the kernel's socket diagnostics
// (IPv4, IPv6, an IPv6 socket connected to a mapped IPv4 address, another user's socket)
// and, where they are not used, found by the bounded scan of /proc off the caller's thread.
#include "OtherUser.h"
#include "server/PeerUidLookup.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using korvelin::PeerUidLookup;

namespace {

constexpr uid_t kNobody = 65534;

// A connection to `server` from a socket of `family` made by this process (as `uid` when
// set); the accepted end, or nothing.
struct Connection {
    int client = -1;
    QTcpSocket* accepted = nullptr;
    ~Connection() {
        if (client >= 0)
            ::close(client);
    }
};

bool connectTo(QTcpServer& server, const QHostAddress& to, int family, Connection* connection,
               std::optional<uid_t> uid = std::nullopt) {
    std::unique_ptr<testsupport::ActingAs> as;
    if (uid) {
        as = std::make_unique<testsupport::ActingAs>(*uid, *uid);
        if (!as->ok())
            return false;
    }
    connection->client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    as.reset(); // the socket is the user's from its making
    if (connection->client < 0)
        return false;
    sockaddr_storage at = {};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&at);
        in->sin_family = AF_INET;
        in->sin_port = htons(server.serverPort());
        in->sin_addr.s_addr = htonl(to.toIPv4Address());
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(server.serverPort());
        const Q_IPV6ADDR bytes = to.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        length = sizeof *in6;
    }
    if (::connect(connection->client, reinterpret_cast<sockaddr*>(&at), length) != 0)
        return false;
    if (!server.waitForNewConnection(3000))
        return false;
    connection->accepted = server.nextPendingConnection();
    return connection->accepted != nullptr;
}

PeerUidLookup::Answer lookUp(PeerUidLookup& lookup, const QTcpSocket* accepted) {
    return lookup.lookUp({accepted->localAddress(), accepted->localPort()},
                         {accepted->peerAddress(), accepted->peerPort()});
}

} // namespace

class TestPeerUidLookup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Answered at once, without a look at /proc: the folder given holds a FIFO as its table,
    // which would block whoever read it.
    void socketDiagnostics_data() {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("connect");
        QTest::addColumn<int>("family");
        QTest::addColumn<bool>("asNobody");
        QTest::newRow("IPv4") << "127.0.0.1"
                              << "127.0.0.1" << AF_INET << false;
        QTest::newRow("IPv6") << "::1"
                              << "::1" << AF_INET6 << false;
        QTest::newRow("IPv6 socket to a mapped IPv4 address")
            << "127.0.0.1"
            << "::ffff:127.0.0.1" << AF_INET6 << false;
        QTest::newRow("another user's IPv4") << "127.0.0.1"
                                             << "127.0.0.1" << AF_INET << true;
        QTest::newRow("another user's IPv6") << "::1"
                                             << "::1" << AF_INET6 << true;
    }
    void socketDiagnostics() {
        QFETCH(QString, listen);
        QFETCH(QString, connect);
        QFETCH(int, family);
        QFETCH(bool, asNobody);
        if (asNobody && ::geteuid() != 0)
            QSKIP("makes a socket as another user: needs root");
        QTemporaryDir proc;
        QVERIFY(QDir(proc.path()).mkpath("net"));
        for (const char* table : {"net/tcp", "net/tcp6"})
            QCOMPARE(::mkfifo(proc.filePath(table).toLocal8Bit().constData(), 0600), 0);
        PeerUidLookup lookup;
        lookup.setProcRoot(proc.path());
        if (!lookup.usesSocketDiagnostics())
            QSKIP("no socket diagnostics in this kernel");
        QTcpServer server;
        if (!server.listen(QHostAddress(listen), 0))
            QSKIP(qPrintable("cannot listen on " + listen + ": " + server.errorString()));
        Connection connection;
        QVERIFY(connectTo(server, QHostAddress(connect), family, &connection,
                          asNobody ? std::optional<uid_t>(kNobody) : std::nullopt));

        const PeerUidLookup::Answer answer = lookUp(lookup, connection.accepted);
        QVERIFY(!answer.waiting);
        QCOMPARE(answer.uid, std::optional<uint>(asNobody ? kNobody : ::geteuid()));
        // Once the client has let go, its socket is nobody's.
        ::close(connection.client);
        connection.client = -1;
        QTRY_COMPARE(lookUp(lookup, connection.accepted).uid, std::nullopt);
        QVERIFY(!lookUp(lookup, connection.accepted).waiting);
    }

    // Without socket diagnostics the answer comes later, from the tables of the folder given:
    // the real ones name the connection, a FIFO or a table past the bound name no one.
    void scanOffTheCallersThread_data() {
        QTest::addColumn<QString>("tables"); // "real", "fifo", "oversized"
        QTest::addColumn<bool>("found");
        QTest::newRow("real /proc") << "real" << true;
        QTest::newRow("FIFO as table") << "fifo" << false;
        QTest::newRow("table past the bound") << "oversized" << false;
    }
    void scanOffTheCallersThread() {
        QFETCH(QString, tables);
        QFETCH(bool, found);
        QTemporaryDir proc;
        QVERIFY(QDir(proc.path()).mkpath("net"));
        for (const char* table : {"net/tcp", "net/tcp6"}) {
            const QByteArray path = proc.filePath(table).toLocal8Bit();
            if (tables == "fifo") {
                QCOMPARE(::mkfifo(path.constData(), 0600), 0);
            } else if (tables == "oversized") {
                QFile file(QString::fromLocal8Bit(path));
                QVERIFY(file.open(QIODevice::WriteOnly));
                QVERIFY(file.resize(korvelin::kMaxTcpTableBytes + 1)); // sparse
            }
        }
        PeerUidLookup lookup;
        lookup.setRoads(PeerUidLookup::Roads::ScanOnly);
        lookup.setProcRoot(tables == "real" ? QStringLiteral("/proc") : proc.path());
        QVERIFY(!lookup.usesSocketDiagnostics());
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        Connection first, second;
        QVERIFY(connectTo(server, QHostAddress::LocalHost, AF_INET, &first));
        QVERIFY(connectTo(server, QHostAddress::LocalHost, AF_INET, &second));

        QSignalSpy answered(&lookup, &PeerUidLookup::answered);
        const PeerUidLookup::Answer a = lookUp(lookup, first.accepted);
        const PeerUidLookup::Answer b = lookUp(lookup, second.accepted);
        const PeerUidLookup::Answer cancelled = lookUp(lookup, second.accepted);
        lookup.cancel(cancelled.ticket);
        QVERIFY(a.waiting && b.waiting && cancelled.waiting);
        QCOMPARE(answered.size(), 0); // nothing was read on this thread
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 2, PeerUidLookup::kScanDeadlineMs + 2000);
        QTest::qWait(50);
        QCOMPARE(answered.size(), 2); // the cancelled one is not answered
        const std::optional<uint> expected =
            found ? std::optional<uint>(::geteuid()) : std::nullopt;
        QCOMPARE(answered.at(0).at(0).value<PeerUidLookup::Ticket>(), a.ticket);
        QCOMPARE(answered.at(0).at(1).value<std::optional<uint>>(), expected);
        QCOMPARE(answered.at(1).at(0).value<PeerUidLookup::Ticket>(), b.ticket);
        QCOMPARE(answered.at(1).at(1).value<std::optional<uint>>(), expected);
    }
};

QTEST_GUILESS_MAIN(TestPeerUidLookup)
#include "tst_peeruidlookup.moc"
