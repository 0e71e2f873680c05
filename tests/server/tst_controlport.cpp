// The control port in front of the WebSocket server, over real loopback sockets: the preview
// page and the answers to other requests byte for byte, WebSocket requests handed on, the
// owner's user only, and the bounds of a request head in size, time and number.
#include "OtherUser.h"
#include "TestSupport.h"
#include "WavWriter.h"
#include "server/ControlPort.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <algorithm>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using korvelin::ControlPort;
using korvelin::PeerUidLookup;

namespace {

const QByteArray kPage = "<!DOCTYPE html><title>preview</title><p>keys</p>\n";

// Every answer of the control port but a WebSocket's, exactly.
QByteArray response(const QByteArray& statusLine, const QByteArray& type, const QByteArray& body) {
    // The two empty entries at the end matter: joining with CRLF turns them into the line end
    // after "Connection: close" and the empty line that ends the head, so the body can follow
    // directly. The order of the headers counts too, since the tests compare whole answers.
    const QList<QByteArray> lines = {
        "HTTP/1.1 " + statusLine,
        "Content-Type: " + type,
        "Content-Length: " + QByteArray::number(body.size()),
        "Cache-Control: no-store",
        "X-Content-Type-Options: nosniff",
        "X-Frame-Options: DENY",
        "Referrer-Policy: no-referrer",
        "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
        "style-src 'unsafe-inline'; connect-src ws://127.0.0.1:* ws://localhost:*; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
        "Connection: close",
        "",
        ""};
    return lines.join("\r\n") + body;
}
// The body is the reason phrase and a newline: mid(4) skips the three digits and the space, so
// "404 Not Found" gives "Not Found\n" and a Content-Length of 10.
QByteArray plain(const QByteArray& statusLine) {
    return response(statusLine, "text/plain; charset=utf-8", statusLine.mid(4) + '\n');
}
// Has to stay below kPage: constants like these are initialised in the order of their definitions,
// and this one reads kPage.
const QByteArray kPageResponse = response("200 OK", "text/html; charset=utf-8", kPage);

// Header lines only, each with its own line end. A test puts the request line and other headers in
// front and has to add one more "\r\n", or the head does not end.
const QByteArray kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n";

// A connection to the port; sends `request` in pieces of `piece` bytes (all at once: 0).
class Peer {
public:
    // Success means that the system completed the TCP connection, which it does for a listening
    // port before the program accepts it. The control port may not have seen it yet, so tests wait
    // for its effects afterwards.
    bool open(quint16 port) {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return m_socket.waitForConnected(3000);
    }
    void send(const QByteArray& request, int piece = 0) {
        if (piece <= 0) {
            m_socket.write(request);
            m_socket.flush();
            return;
        }
        for (qsizetype at = 0; at < request.size(); at += piece) {
            // mid() shortens the last piece: 40 bytes in pieces of 39 go out as 39 and 1.
            m_socket.write(request.mid(at, piece));
            m_socket.flush();
            QTest::qWait(5); // the server reads each piece on its own
        }
    }
    // Everything the port sends until it closes the connection.
    QByteArray untilClosed(int ms = 5000) {
        (void)QTest::qWaitFor(
            [this] {
                // Reads before looking at the state, so bytes that arrive together with the close
                // are kept. The result of the wait is dropped: after a time-out the caller gets
                // what has come so far, which may be nothing.
                m_received += m_socket.readAll();
                return m_socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
        m_received += m_socket.readAll();
        return m_received;
    }
    // For connections that stay open after the answer, as a WebSocket's does; untilClosed() would
    // sit out its whole time there. Without a full line in time the result is the part that came,
    // or empty.
    QByteArray firstLine(int ms = 3000) {
        (void)QTest::qWaitFor([this] { return m_socket.canReadLine(); }, ms);
        return m_socket.readLine().trimmed();
    }
    // The state changes as the socket's events are processed, so a caller has to poll this while
    // the event loop runs, as QTRY_COMPARE does.
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    QTcpSocket& socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// The sum of the counts in the log lines that match `pattern` (its first group).
int countedIn(const QByteArray& log, const QString& pattern) {
    const QRegularExpression line(pattern);
    int count = 0;
    for (const QByteArray& raw : log.split('\n')) {
        // Only the text before the first run of three spaces is matched, so a pattern can end in
        // "$" although the log line goes on. Without such a run indexOf() gives -1 and left() an
        // empty text.
        const QRegularExpressionMatch match =
            line.match(QString::fromUtf8(raw.left(raw.indexOf("   "))));
        // Counts are added up because one burst can be reported in parts: two lines that say 1
        // give 2, as does one line that says 2.
        count += match.hasMatch() ? match.captured(1).toInt() : 0;
    }
    return count;
}

QStringList logLines(const QByteArray& log, const QString& prefix) {
    QStringList lines;
    for (const QByteArray& raw : log.split('\n')) {
        // Cut as in countedIn(), so that callers compare with the message alone. The length of the
        // list tells how often a message was logged.
        const QString line = QString::fromUtf8(raw.left(raw.indexOf("   ")));
        if (line.startsWith(prefix))
            lines << line;
    }
    return lines;
}

} // namespace

class TestControlPort : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::TempHome> home;
    std::unique_ptr<QWebSocketServer> webSockets;
    std::unique_ptr<ControlPort> port;

    // The number the system picked for listen(0). The requests name 5170 in their Host lines and
    // still get the page, so the port in Host is not compared with the real one.
    quint16 portNumber() const { return port->port(); }

private Q_SLOTS:
    void initTestCase() {
        home = std::make_unique<testsupport::TempHome>();
        home->dataFolder();
    }
    void cleanupTestCase() { home.reset(); }

    void init() {
        // Tests count log lines, so those of an earlier test must be gone. If there is no log yet,
        // remove() just returns false.
        QFile::remove(home->logPath());
        webSockets = std::make_unique<QWebSocketServer>(QStringLiteral("Echo Server"),
                                                        QWebSocketServer::NonSecureMode);
        port = std::make_unique<ControlPort>(webSockets.get());
        QVERIFY(port->listen(0));
        port->setPage(kPage);
    }
    void cleanup() {
        // The port goes first because it was made with a plain pointer to the WebSocket server.
        port.reset();
        webSockets.reset();
    }

    void answers_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        // The two refusals divide the rows: a readable HTTP/1.0 or 1.1 head that asks for
        // something other than the page at a loopback host gets 404, and one that cannot be read
        // as such gets 400.
        const QByteArray notFound = plain("404 Not Found");
        const QByteArray bad = plain("400 Bad Request");
        QTest::newRow("page") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n")
                              << kPageResponse;
        // The query takes no part in matching the path: "/?port=5170" is still the root.
        QTest::newRow("page with the port asked for")
            << QByteArray("GET /?port=5170 HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n")
            << kPageResponse;
        // Header names and host names match in any case, and HTTP/1.0 is served like 1.1.
        QTest::newRow("page at localhost, HTTP/1.0")
            << QByteArray("GET / HTTP/1.0\r\nhost: LocalHost:5170\r\nAccept: */*\r\n\r\n")
            << kPageResponse;
        QTest::newRow("page at [::1]")
            << QByteArray("GET / HTTP/1.1\r\nHost: [::1]:5170\r\n\r\n") << kPageResponse;
        QTest::newRow("page at 127.1.2.3 without a port")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.1.2.3\r\n\r\n") << kPageResponse;
        // A name of someone else's pointed at 127.0.0.1 (DNS rebinding) gets no page.
        QTest::newRow("foreign host name")
            << QByteArray("GET / HTTP/1.1\r\nHost: evil.example:5170\r\n\r\n") << notFound;
        QTest::newRow("loopback as a sub-domain")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n") << notFound;
        // A missing Host makes the request unwanted, not malformed: 404 instead of 400.
        QTest::newRow("no host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << notFound;
        QTest::newRow("other path")
            << QByteArray("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n") << notFound;
        QTest::newRow("path above the root")
            << QByteArray("GET /../data.ini HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n") << notFound;
        // The host is loopback and the URL leads to the root, so the form of the request target
        // alone causes the refusal.
        QTest::newRow("absolute form")
            << QByteArray("GET http://127.0.0.1:5170/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            << notFound;
        QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n"
                                            "Content-Length: 0\r\n\r\n")
                              << notFound;
        QTest::newRow("HEAD") << QByteArray("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n")
                              << notFound;
        // HTTP methods are case-sensitive, unlike header names, so "get" is just another method
        // and ends like POST and HEAD.
        QTest::newRow("lower-case method")
            << QByteArray("get / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n") << notFound;
        QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n") << bad;
        QTest::newRow("other protocol version")
            << QByteArray("GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n") << bad;
        // The leading space makes the line a continuation of Host. The whole head is refused
        // instead of the two lines being joined.
        QTest::newRow("folded header line")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n folded\r\n\r\n") << bad;
        QTest::newRow("header line without a name")
            << QByteArray("GET / HTTP/1.1\r\n: 127.0.0.1\r\n\r\n") << bad;
        QTest::newRow("two spaces in the request line")
            << QByteArray("GET  / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << bad;
    }
    void answers() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        Peer peer;
        QVERIFY(peer.open(portNumber()));
        peer.send(request);
        // Compares the whole stream up to the close, so a byte too many, a second answer or a
        // missing header fails the row.
        QCOMPARE(peer.untilClosed(), answer);
        QTRY_COMPARE(port->handshakeCount(), 0);
    }

    // The head may come in any pieces; it is answered once complete.
    void headInPieces_data() {
        QTest::addColumn<int>("piece");
        QTest::newRow("bytes") << 1;
        // The head is 40 bytes: 16 for the request line, 22 for Host and 2 for the empty line. The
        // first 39 end with the last CR and the LF comes alone, so the end must be found across
        // two reads.
        QTest::newRow("the empty line split") << 39;
    }
    void headInPieces() {
        QFETCH(int, piece);
        Peer peer;
        QVERIFY(peer.open(portNumber()));
        peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n", piece);
        QCOMPARE(peer.untilClosed(), kPageResponse);
    }

    void withoutAPageTheRootIsNotFound() {
        // An empty page counts as none: 404, not a 200 with an empty body. init() sets the page
        // again for the next test.
        port->setPage({});
        Peer peer;
        QVERIFY(peer.open(portNumber()));
        peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n");
        QCOMPARE(peer.untilClosed(), plain("404 Not Found"));
    }

    // A WebSocket request reaches the WebSocket server whole, which answers its handshake,
    // and the socket works as a WebSocket from there on.
    void webSocketRequestsAreHandedOn() {
        QSignalSpy upgraded(webSockets.get(), &QWebSocketServer::newConnection);
        QWebSocket client;
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/?port=1").arg(portNumber())));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, 3000);
        QCOMPARE(upgraded.size(), 1);
        // Owned here, so the socket is deleted at the end of the test, before cleanup() destroys
        // the server that made it.
        std::unique_ptr<QWebSocket> server(webSockets->nextPendingConnection());
        QVERIFY(server);
        // The query stands in the request line, so the WebSocket server read the head from its
        // start although the port had looked at it before.
        QCOMPARE(server->requestUrl().query(), QStringLiteral("port=1"));
        QSignalSpy texts(server.get(), &QWebSocket::textMessageReceived);
        client.sendTextMessage(QStringLiteral("ping"));
        QVERIFY(texts.wait(3000));
        QCOMPARE(texts.first().first().toString(), QStringLiteral("ping"));
        // A connection that was handed on no longer takes up one of the port's places.
        QCOMPARE(port->handshakeCount(), 0);
    }

    // The upgrade is told by its Upgrade header, whatever else the head holds; Qt checks the
    // rest and closes what it cannot take.
    void upgradeHeaders_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::newRow("websocket") << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n"
                                   << QByteArray("HTTP/1.1 101 Switching Protocols");
        // replace() works on a copy and is case-sensitive: it changes the value of Upgrade and
        // leaves the Sec-WebSocket names alone. A path other than the root gets 404 only without
        // an upgrade.
        QTest::newRow("capitals, other path")
            << "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   QByteArray(kUpgrade).replace("websocket", "WebSocket") + "\r\n"
            << QByteArray("HTTP/1.1 101 Switching Protocols");
        // This wording shows who answered: the port's own refusal reads "403 Forbidden".
        QTest::newRow("refused origin (Qt's answer)")
            << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n" + kUpgrade +
                   "\r\n"
            << QByteArray("HTTP/1.1 403 Access Forbidden");
    }
    void upgradeHeaders() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        // The decision has to be set while the signal is being emitted, so the slot runs directly.
        // Rows without an Origin header come with an empty origin and are allowed.
        connect(webSockets.get(), &QWebSocketServer::originAuthenticationRequired, this,
                [](QWebSocketCorsAuthenticator* authenticator) {
                    authenticator->setAllowed(!authenticator->origin().contains("evil"));
                });
        Peer peer;
        QVERIFY(peer.open(portNumber()));
        peer.send(request);
        QCOMPARE(peer.firstLine(), statusLine);
        // After the 403 there is no pending connection, and deleting a null pointer does nothing.
        delete webSockets->nextPendingConnection();
    }

    // A head that does not end within the bound is refused; no more than the bound is taken
    // off the connection meanwhile.
    void oversizedHeadIsRefused() {
        Peer peer;
        QVERIFY(peer.open(portNumber()));
        // The filler alone is as long as the bound, so the text before it makes the head too long,
        // and no empty line follows. The answer has to come without waiting for the end.
        peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                  QByteArray(ControlPort::kMaxRequestHeadBytes, 'c'));
        QCOMPARE(peer.untilClosed(), plain("431 Request Header Fields Too Large"));
    }

    // Connections of another user (root among them when Korvelin is not root's) get a 403
    // and the server's log one line per user, however often they come.
    void otherUsersAreRefused_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("WebSocket") << "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n";
        QTest::newRow("page") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n");
        // In oversizedHeadIsRefused() a head of this kind gets 431; the 403 here shows that the
        // user is judged before the size.
        QTest::newRow("oversized head")
            << "GET / HTTP/1.1\r\nX: " + QByteArray(ControlPort::kMaxRequestHeadBytes, 'x');
    }
    void otherUsersAreRefused() {
        QFETCH(QByteArray, request);
        const uint me = ::geteuid();
        // Only has to differ from this process's id: 4242, or 4243 if the process runs as 4242.
        const uint owner = me == 4242 ? 4243 : 4242;
        port->setOwnerUid(owner); // Korvelin runs for someone else: this process is a stranger
        QSignalSpy upgraded(webSockets.get(), &QWebSocketServer::newConnection);
        for (int i = 0; i < 3; ++i) {
            Peer peer;
            QVERIFY(peer.open(portNumber()));
            peer.send(request);
            QCOMPARE(peer.untilClosed(), plain("403 Forbidden"));
        }
        QCOMPARE(upgraded.size(), 0);
        const QStringList lines =
            logLines(home->readLog(), QStringLiteral("WebSocketServer: refused a connection"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^WebSocketServer: refused a connection of "
                                                   "user %1 from port \\d+: only Korvelin's own "
                                                   "user \\(%2\\) may connect$")
                                        .arg(me)
                                        .arg(owner))
                     .match(lines.first())
                     .hasMatch(),
                 qPrintable(lines.first()));
    }

    // When the user cannot be found, the connection is refused all the same.
    void unknownUserIsRefused() {
        QTemporaryDir emptyProc;
        port->peerLookup().setRoads(PeerUidLookup::Roads::ScanOnly);
        port->setProcRoot(emptyProc.path());
        for (int i = 0; i < 2; ++i) {
            Peer peer;
            QVERIFY(peer.open(portNumber()));
            peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n");
            QCOMPARE(peer.untilClosed(), plain("403 Forbidden"));
        }
        const QStringList lines =
            logLines(home->readLog(), QStringLiteral("WebSocketServer: refused a connection"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^WebSocketServer: refused a connection from "
                                                   "port \\d+: its user could not be found$"))
                     .match(lines.first())
                     .hasMatch(),
                 qPrintable(lines.first()));
    }

    // A connection is looked up without reading the tables of TCP sockets, whose length any
    // user can grow: the kernel's socket diagnostics never open the /proc given here. Only
    // where they are missing is a table read, off the GUI thread and bounded: a FIFO (which
    // would block a reader) or a table past the bound names no one, and the peer is refused
    // before its time-out.
    void theLookupDoesNotScan_data() {
        QTest::addColumn<bool>("scanOnly");
        QTest::addColumn<QString>("table"); // "fifo", "oversized", or the user a row names
        QTest::addColumn<QByteArray>("answer");
        const QByteArray refused = plain("403 Forbidden");
        QTest::newRow("diagnostics, FIFO") << false << "fifo" << kPageResponse;
        QTest::newRow("diagnostics, table past the bound") << false << "oversized" << kPageResponse;
        QTest::newRow("diagnostics, row naming another user") << false << "4242" << kPageResponse;
        QTest::newRow("scan, FIFO") << true << "fifo" << refused;
        QTest::newRow("scan, table past the bound") << true << "oversized" << refused;
        QTest::newRow("scan, row naming another user") << true << "4242" << refused;
        QTest::newRow("scan, row naming the owner") << true << "owner" << kPageResponse;
    }
    void theLookupDoesNotScan() {
        QFETCH(bool, scanOnly);
        QFETCH(QString, table);
        QFETCH(QByteArray, answer);
        if (!scanOnly && !port->peerLookup().usesSocketDiagnostics())
            QSKIP("no socket diagnostics in this kernel");
        QTemporaryDir proc;
        QVERIFY(QDir(proc.path()).mkpath("net"));
        const QString tcp = proc.filePath("net/tcp");
        if (table == "fifo") {
            QCOMPARE(::mkfifo(tcp.toLocal8Bit().constData(), 0600), 0);
        } else if (table == "oversized") {
            QFile file(tcp);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(korvelin::kMaxTcpTableBytes + 1)); // sparse
        }
        if (scanOnly)
            port->peerLookup().setRoads(PeerUidLookup::Roads::ScanOnly);
        port->setProcRoot(proc.path());

        Peer peer;
        QVERIFY(peer.open(portNumber()));
        if (table != "fifo" && table != "oversized") {
            // The peer's row, written before the port has taken the connection.
            const auto hexEnd = [](quint16 port) {
                return "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
            };
            const QByteArray uid =
                table == "owner" ? QByteArray::number(::geteuid()) : table.toLatin1();
            QVERIFY(testsupport::writeFile(
                tcp, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                     "retrnsmt   uid  timeout inode\n   1: " +
                         hexEnd(peer.socket().localPort()) + ' ' + hexEnd(portNumber()) +
                         " 01 00000000:00000000 00:00000000 00000000  " + uid +
                         "        0 5002 1 0000000000000000 20 4 30 10 -1\n"));
        }
        QElapsedTimer took;
        took.start();
        peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n");
        QCOMPARE(peer.untilClosed(), answer);
        QVERIFY2(took.elapsed() < ControlPort::kHandshakeTimeoutMs,
                 qPrintable(QString::number(took.elapsed())));
        QTRY_COMPARE(port->handshakeCount(), 0);
    }

    // A connection made by another user (nobody) gets the 403, on the road production takes.
    void aConnectionOfNobodyIsRefused() {
        if (::geteuid() != 0)
            QSKIP("makes a connection as another user: needs root");
        constexpr uid_t kNobody = 65534;
        Peer peer;
        {
            testsupport::ActingAs as(kNobody, kNobody);
            QVERIFY(as.ok());
            peer.socket().connectToHost(QHostAddress::LocalHost, portNumber());
        }
        QVERIFY(peer.socket().waitForConnected(3000));
        const quint16 from = peer.socket().localPort();
        peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n");
        QCOMPARE(peer.untilClosed(), plain("403 Forbidden"));
        QCOMPARE(logLines(home->readLog(), QStringLiteral("WebSocketServer: refused a connection")),
                 QStringList{QStringLiteral("WebSocketServer: refused a connection of user 65534 "
                                            "from port %1: only Korvelin's own user (0) may "
                                            "connect")
                                 .arg(from)});
    }

    // A head that does not come in time is closed without an answer.
    void slowHeadIsClosedAfterTheTimeOut() {
        Peer peer;
        QVERIFY(peer.open(portNumber()));
        peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // Makes sure that the port has taken the connection and counts it; otherwise the zero
        // checked below could mean that it was never there.
        QTRY_COMPARE(port->handshakeCount(), 1);
        QCOMPARE(peer.untilClosed(ControlPort::kHandshakeTimeoutMs + 3000), QByteArray());
        QCOMPARE(port->handshakeCount(), 0);
        // The expected text has 2000 written out, so it has to follow when the time in the message
        // changes.
        QTRY_COMPARE(logLines(home->readLog(), QStringLiteral("WebSocketServer: closed")),
                     QStringList{QStringLiteral("WebSocketServer: closed 1 connections whose "
                                                "request did not come within 2000 ms")});
    }

    // Other users can hold only a few places while their heads come; the owner's connections
    // still get in.
    void otherUsersCannotTakeTheOwnersPlaces() {
        const uint me = ::geteuid();
        port->setOwnerUid(me + 1);
        std::vector<std::unique_ptr<Peer>> strangers;
        for (int i = 0; i < ControlPort::kMaxStrangerHandshakes + 2; ++i) {
            // Held by pointer because a QTcpSocket can be neither copied nor moved, which a
            // growing vector would need. Keeping the peers also keeps their connections open.
            strangers.push_back(std::make_unique<Peer>());
            QVERIFY(strangers.back()->open(portNumber()));
            strangers.back()->send("GET / HTTP/1.1\r\n"); // and nothing more
        }
        // The unfinished requests hold their places only until the handshake time-out, so the rest
        // of the test relies on being done before that.
        QTRY_COMPARE(port->handshakeCount(), ControlPort::kMaxStrangerHandshakes);
        // The ones past the bound were closed at once, unanswered.
        QTRY_COMPARE(std::count_if(strangers.begin(), strangers.end(),
                                   [](const auto& peer) { return peer->closed(); }),
                     2);
        // Only connections made from here on are the owner's; the strangers' still hold all their
        // places when the owner connects.
        port->setOwnerUid(me);
        Peer owner;
        QVERIFY(owner.open(portNumber()));
        owner.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:5170\r\n\r\n");
        QCOMPARE(owner.untilClosed(), kPageResponse);
        // One line a second at most, with the count.
        QTRY_COMPARE(countedIn(home->readLog(),
                               QStringLiteral("^WebSocketServer: too many connections in their "
                                              "handshake, closed (\\d+) new ones at once$")),
                     2);
    }
};

// Nothing here needs a GUI: a QCoreApplication and its event loop are enough.
QTEST_GUILESS_MAIN(TestControlPort)
#include "tst_controlport.moc"
