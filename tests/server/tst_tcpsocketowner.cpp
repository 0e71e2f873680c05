// Whose is a loopback connection: the rows of /proc/net/tcp and tcp6 read as the control port
// reads them, and a real connection of this process found in the real tables.
#include "WavWriter.h"
#include "server/TcpSocketOwner.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using korvelin::TcpEnd;

namespace {

// Column titles open a real table, so the reader has to pass over this line as one that holds no
// row.
const QByteArray kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode                                                     \n";
const QByteArray kHeader6 = "  sl  local_address                         remote_address          "
                            "              st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode\n";

// One row as the kernel prints it, padding included.
QByteArray row(const char* local, const char* remote, const char* state, const char* uid,
               const char* inode) {
    // Split at white space, the user id is field 7 and the inode field 9, counted from 0. The
    // title line can't be used to count them: it names tx_queue and rx_queue, and tr and tm->when,
    // apart, where a row joins each pair with a colon.
    return QByteArray("   1: ") + local + ' ' + remote + ' ' + state +
           " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
           " 1 0000000000000000 20 4 30 10 -1                     \n";
}

// The page's socket 127.0.0.1:41668 -> the control port 127.0.0.1:6190, and the server's
// side of the same connection.
const char* const kPeer4 = "0100007F:A2C4";
const char* const kPort4 = "0100007F:182E";
// The same ends over IPv6: [::1] and [::ffff:127.0.0.1].
const char* const kPeer6 = "00000000000000000000000001000000:A2C4";
// An IPv6 address is four such words, each with its bytes turned round: ::1 ends in 00 00 00 01,
// which gives 01000000 as the last word.
const char* const kPort6 = "00000000000000000000000001000000:182E";
// The mapped form's third word holds the bytes 00 00 FF FF, hence FFFF0000; the last is the IPv4
// word from above.
const char* const kPeerMapped = "0000000000000000FFFF00000100007F:A2C4";
const char* const kPortMapped = "0000000000000000FFFF00000100007F:182E";

TcpEnd end(const char* address, quint16 port) {
    return {QHostAddress(QString::fromLatin1(address)), port};
}

} // namespace

class TestTcpSocketOwner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rows_data() {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QString>("localAddress"); // the peer's socket
        QTest::addColumn<int>("localPort");
        QTest::addColumn<QString>("remoteAddress");
        QTest::addColumn<int>("remotePort");
        QTest::addColumn<int>("owner"); // -1: none

        // Three rows share the port 6190: the listening socket with no remote end, the page's
        // socket, and the server's side with the ends swapped. The lookup takes the page's end as
        // local and the port as remote, which fits the middle row.
        const QByteArray connection =
            kHeader4 + row("0100007F:182E", "00000000:0000", "0A", "1000", "5001") +
            row(kPeer4, kPort4, "01", "1000", "5002") + row(kPort4, kPeer4, "01", "1000", "5003");
        QTest::newRow("v4: the peer's row")
            << connection << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << 1000;
        QTest::newRow("v4: another user's peer")
            << kHeader4 + row(kPeer4, kPort4, "01", "65534", "5002") << "127.0.0.1" << 41668
            << "127.0.0.1" << 6190 << 65534;
        // User 0 is a real owner, so it must not be mistaken for nothing found; that is why the
        // table uses -1 for none.
        QTest::newRow("v4: root's peer") << kHeader4 + row(kPeer4, kPort4, "01", "0", "5002")
                                         << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << 0;
        QTest::newRow("v4: other peer port")
            << connection << "127.0.0.1" << 41669 << "127.0.0.1" << 6190 << -1;
        QTest::newRow("v4: other peer address")
            << connection << "127.0.0.2" << 41668 << "127.0.0.1" << 6190 << -1;
        // A socket its process has closed: inode 0 and user 0, whoever it was.
        QTest::newRow("v4: time-wait row") << kHeader4 + row(kPeer4, kPort4, "06", "0", "0")
                                           << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << -1;

        QTest::newRow("v6: the peer's row") << kHeader6 + row(kPeer6, kPort6, "01", "1001", "6001")
                                            << "::1" << 41668 << "::1" << 6190 << 1001;
        QTest::newRow("v6: v4 ends do not match ::1")
            << kHeader6 + row(kPeer6, kPort6, "01", "1001", "6001") << "127.0.0.1" << 41668
            << "127.0.0.1" << 6190 << -1;
        // A dual-stack socket connected to 127.0.0.1 is listed in tcp6 with mapped addresses;
        // the server's own socket is plain IPv4.
        QTest::newRow("v4-mapped v6: found by v4 ends")
            << kHeader6 + row(kPeerMapped, kPortMapped, "01", "1002", "6002") << "127.0.0.1"
            << 41668 << "127.0.0.1" << 6190 << 1002;
        QTest::newRow("v4-mapped v6: found by mapped ends")
            << kHeader6 + row(kPeerMapped, kPortMapped, "01", "1002", "6002") << "::ffff:127.0.0.1"
            << 41668 << "::ffff:127.0.0.1" << 6190 << 1002;

        // Two matching rows are accepted as long as they name one user; the next case, with 1000
        // against 1001, gets no owner because neither row can be preferred.
        QTest::newRow("same user twice") << connection + row(kPeer4, kPort4, "01", "1000", "5004")
                                         << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << 1000;
        QTest::newRow("rows disagree") << connection + row(kPeer4, kPort4, "01", "1001", "5004")
                                       << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << -1;

        // Lines that cannot be read are passed over; the good row still counts.
        QByteArray malformed = kHeader4;
        // Most bad rows below carry user 7, so one that was taken as a match would contradict the
        // good row's 1000 and leave no owner.
        malformed += "   1: 0100007F:A2C4 0100007F:182E 01\n";                         // short
        malformed += row("0100007G:A2C4", kPort4, "01", "7", "1");                     // not hex
        malformed += row("0100007F:A2C", kPort4, "01", "7", "1");                      // short port
        // Read as mere numbers, 0A2C4 is still 41668 and 00100007F in the next row is still
        // 0100007F. They have to fail on their width: four digits for a port, eight for an IPv4
        // address.
        malformed += row("0100007F:0A2C4", kPort4, "01", "7", "1");                    // long port
        malformed += row("00100007F:A2C4", kPort4, "01", "7", "1");                    // 9 digits
        malformed += row("0100007FA2C4", kPort4, "01", "7", "1");                      // no colon
        malformed += row(kPeer4, kPort4, "01", "-7", "1");                             // uid sign
        // 99999999999 is above 4294967295, the largest value a 32-bit uint holds.
        malformed += row(kPeer4, kPort4, "01", "99999999999", "1");                    // uid range
        malformed += row(kPeer4, kPort4, "01", "7", "x1");                             // inode
        // The length 4 is given because the text starts with a zero byte, at which the constructor
        // would otherwise stop.
        malformed += QByteArray(300, ' ') + '\n' + QByteArray("\0\0\0\n", 4) + "\n\n"; // blank
        QTest::newRow("malformed lines skipped")
            << malformed + row(kPeer4, kPort4, "01", "1000", "5002") << "127.0.0.1" << 41668
            << "127.0.0.1" << 6190 << 1000;
        QTest::newRow("only malformed lines")
            << malformed << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << -1;
        QTest::newRow("empty table")
            << QByteArray() << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << -1;
        // The titles end in CR LF and the row in nothing, so neither a lone LF nor a closing line
        // end may be required.
        QTest::newRow("CRLF, no last line end")
            << QByteArray(kHeader4).replace('\n', "\r\n") +
                   row(kPeer4, kPort4, "01", "1000", "5002").replace("\n", "")
            << "127.0.0.1" << 41668 << "127.0.0.1" << 6190 << 1000;
    }
    void rows() {
        if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
            QSKIP("the rows are written as a little-endian kernel prints them");
        QFETCH(QByteArray, table);
        QFETCH(QString, localAddress);
        QFETCH(int, localPort);
        QFETCH(QString, remoteAddress);
        QFETCH(int, remotePort);
        QFETCH(int, owner);
        const std::optional<uint> found = korvelin::tcpSocketOwner(
            QByteArrayView(table), {QHostAddress(localAddress), quint16(localPort)},
            {QHostAddress(remoteAddress), quint16(remotePort)});
        // Presence is compared first; the value is read just when there is one, since an empty
        // optional must not be dereferenced.
        QCOMPARE(found.has_value(), owner >= 0);
        if (found)
            QCOMPARE(int(*found), owner);
    }

    // Both tables are read; either may be missing; they must not disagree.
    void tablesOfAProcFolder() {
        if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
            QSKIP("the rows are written as a little-endian kernel prints them");
        // A temporary folder plays the part of /proc, so each table can be missing, present or
        // changed in turn.
        QTemporaryDir proc;
        QVERIFY(QDir(proc.path()).mkpath("net"));
        const QString tcp = proc.filePath("net/tcp");
        const QString tcp6 = proc.filePath("net/tcp6");
        const TcpEnd peer = end("127.0.0.1", 41668);
        const TcpEnd port = end("127.0.0.1", 6190);

        QCOMPARE(korvelin::tcpSocketOwner(proc.path(), peer, port), std::nullopt);
        QVERIFY(testsupport::writeFile(
            tcp6, kHeader6 + row(kPeerMapped, kPortMapped, "01", "1002", "6002")));
        QCOMPARE(korvelin::tcpSocketOwner(proc.path(), peer, port), std::optional<uint>(1002));
        QVERIFY(testsupport::writeFile(tcp, kHeader4 + row(kPeer4, kPort4, "01", "1002", "6003")));
        QCOMPARE(korvelin::tcpSocketOwner(proc.path(), peer, port), std::optional<uint>(1002));
        QVERIFY(testsupport::writeFile(tcp, kHeader4 + row(kPeer4, kPort4, "01", "1003", "6003")));
        // tcp now says 1003 while tcp6 still says 1002, so the two files contradict each other and
        // the answer is none.
        QCOMPARE(korvelin::tcpSocketOwner(proc.path(), peer, port), std::nullopt);
    }

    // A connection of this process, looked up as the control port looks up its peers.
    void realConnection_data() {
        QTest::addColumn<QString>("listen");
        QTest::newRow("IPv4") << "127.0.0.1";
        QTest::newRow("IPv6") << "::1";
    }
    void realConnection() {
        QFETCH(QString, listen);
        QTcpServer server;
        // Port 0 lets the system pick a free one. A machine without IPv6 can't listen on ::1,
        // which skips that row.
        if (!server.listen(QHostAddress(listen), 0))
            QSKIP(qPrintable("cannot listen on " + listen + ": " + server.errorString()));
        QTcpSocket client;
        client.connectToHost(QHostAddress(listen), server.serverPort());
        QVERIFY(client.waitForConnected(3000));
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket* accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        // The accepted socket's peer is the client's own end, so it is passed as the local end:
        // that picks the client's row and not the server's.
        const std::optional<uint> owner = korvelin::tcpSocketOwner(
            QStringLiteral("/proc"), {accepted->peerAddress(), accepted->peerPort()},
            {accepted->localAddress(), accepted->localPort()});
        QCOMPARE(owner, std::optional<uint>(::geteuid()));
        // Once the client has let go, its socket is nobody's.
        client.abort();
        QTRY_COMPARE(korvelin::tcpSocketOwner(QStringLiteral("/proc"),
                                              {accepted->peerAddress(), accepted->peerPort()},
                                              {accepted->localAddress(), accepted->localPort()}),
                     std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestTcpSocketOwner)
#include "tst_tcpsocketowner.moc"
