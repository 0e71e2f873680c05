/*
 * Accepts local TCP connections and keeps each in m_pending until its user is known and its
 * request head has arrived, then answers and closes it or passes it to the QWebSocketServer. The
 * user lookup and the socket's data may finish in either order; both lead to onReadyRead(), which
 * decides once it has the two. A timer started at accept bounds the whole wait. An entry leaves
 * m_pending through forget() or through the hand-over, after which the socket is found again with
 * takeHandedOver().
 */
#include "server/ControlPort.h"

#include "core/Log.h"
#include "server/RequestHead.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <unistd.h>

namespace korvelin {

namespace {

QByteArray statusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}

// The page is one file with its scripts and styles inside; it talks to the control port only.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src ws://127.0.0.1:* ws://localhost:*; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// Lines a peer can make repeat are written once a second at most.
constexpr int kLogIntervalMs = 1000;

// The answer to a request that is not a WebSocket's; Korvelin closes after it.
QByteArray controlPortResponse(int status, const QByteArray& body = {},
                               const QByteArray& contentType = {}) {
    const QByteArray text = statusText(status);
    // Statuses other than 200 ignore the body argument and send their reason phrase: a 404 carries
    // "Not Found" and a newline, 10 bytes, which is what Content-Length must count.
    const QByteArray content = status == 200 ? body : text + '\n';
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + text + "\r\n";
    response += "Content-Type: " +
                (contentType.isEmpty() ? QByteArray("text/plain; charset=utf-8") : contentType) +
                "\r\n";
    response += "Content-Length: " + QByteArray::number(content.size()) + "\r\n";
    response += "Cache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\n"
                "X-Frame-Options: DENY\r\n"
                "Referrer-Policy: no-referrer\r\n";
    response += "Content-Security-Policy: " + QByteArray(kPagePolicy) + "\r\n";
    response += "Connection: close\r\n\r\n";
    return response + content;
}

} // namespace

ControlPort::ControlPort(QWebSocketServer* webSockets, QObject* parent)
    : QObject(parent), m_webSockets(webSockets), m_tcp(new QTcpServer(this)),
      m_lookup(new PeerUidLookup(this)), m_ownerUid(::geteuid()),
      m_turnedAway(
          kLogIntervalMs,
          [](int count, const QString&) {
              writeLog(QStringLiteral("WebSocketServer: too many connections in their "
                                      "handshake, closed %1 new ones at once")
                           .arg(count));
          },
          this),
      m_timedOut(
          kLogIntervalMs,
          [](int count, const QString&) {
              writeLog(QStringLiteral("WebSocketServer: closed %1 connections whose request "
                                      "did not come within %2 ms")
                           .arg(count)
                           .arg(kHandshakeTimeoutMs));
          },
          this) {
    // The head is complete when Qt gets the socket; this bounds the rest of its handshake.
    m_webSockets->setHandshakeTimeout(kHandshakeTimeoutMs);
    connect(m_tcp, &QTcpServer::newConnection, this, &ControlPort::onNewConnection);
    connect(m_lookup, &PeerUidLookup::answered, this, &ControlPort::onPeerFound);
}

// The slots use members that are about to be destroyed, so the lookup and the sockets still
// pending are cut off first.
ControlPort::~ControlPort() {
    m_lookup->disconnect(this);
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
        it.key()->disconnect(this);
}

// Port 0 lets the system choose a free port, which port() then reports.
bool ControlPort::listen(quint16 port) {
    return m_tcp->listen(QHostAddress(QHostAddress::LocalHost), port);
}

bool ControlPort::isListening() const {
    return m_tcp->isListening();
}

quint16 ControlPort::port() const {
    return m_tcp->serverPort();
}

void ControlPort::flushLogCounts() {
    m_turnedAway.flush();
    m_timedOut.flush();
}

QString ControlPort::errorString() const {
    return m_tcp->errorString();
}

void ControlPort::setPage(const QByteArray& html) {
    // A page over the limit also replaces an earlier one with nothing, so "/" answers 404 from
    // then on.
    m_page = html.size() <= kMaxPageBytes ? html : QByteArray();
}

// The owner flag is false until a lookup has confirmed the user, so waiting connections count here
// too. The scan is short: m_pending never holds more than kMaxHandshakes entries.
int ControlPort::strangerCount() const {
    int count = 0;
    for (const Pending& pending : m_pending)
        count += pending.owner ? 0 : 1;
    return count;
}

void ControlPort::onNewConnection() {
    // One newConnection signal can stand for several queued connections, so the queue is emptied.
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        if (m_pending.size() >= kMaxHandshakes) {
            m_turnedAway.note();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const PeerUidLookup::Answer found =
            m_lookup->lookUp({socket->localAddress(), socket->localPort()},
                             {socket->peerAddress(), socket->peerPort()});
        // A user that could not be found is treated as a stranger, not as the owner.
        const bool owner = !found.waiting && found.uid && *found.uid == m_ownerUid;
        // With 4 strangers held, a fifth is closed at once, while a connection already known to be
        // the owner's still gets in until 16 are pending.
        if (!owner && strangerCount() >= kMaxStrangerHandshakes) {
            // No entry will hold this ticket, so the lookup has to be cancelled here.
            if (found.waiting)
                m_lookup->cancel(found.ticket);
            m_turnedAway.note();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Qt takes no more than this off the connection until the head is dealt with.
        socket->setReadBufferSize(kMaxRequestHeadBytes);
        Pending pending;
        pending.owner = owner;
        pending.uid = found.uid;
        if (found.waiting) {
            // The ticket is kept both ways, in the entry and in m_waiting; onPeerFound() and
            // forget() clear the two together.
            pending.waiting = found.ticket;
            m_waiting.insert(found.ticket, socket);
        }
        pending.timer = new QTimer(socket);
        pending.timer->setSingleShot(true);
        connect(pending.timer, &QTimer::timeout, this, [this, socket] { onTimeout(socket); });
        // Started once and not restarted by incoming data, so sending the head in small pieces
        // gains a peer no time.
        pending.timer->start(kHandshakeTimeoutMs);
        m_pending.insert(socket, pending);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The entry goes before the socket does, since the maps hold its bare pointer.
            forget(socket);
            socket->deleteLater();
        });
    }
}

void ControlPort::onPeerFound(PeerUidLookup::Ticket ticket, std::optional<uint> uid) {
    // A ticket that is no longer in m_waiting gives a null pointer, and the answer is ignored.
    QTcpSocket* socket = m_waiting.take(ticket);
    const auto it = m_pending.find(socket);
    if (!socket || it == m_pending.end())
        return;
    // Must be cleared before onReadyRead(), which returns early while it is set; readyRead may not
    // come again for bytes that have already arrived.
    it->waiting.reset();
    it->uid = uid;
    it->owner = uid && *uid == m_ownerUid;
    // What came meanwhile is dealt with now.
    onReadyRead(socket);
}

void ControlPort::onReadyRead(QTcpSocket* socket) {
    const auto it = m_pending.find(socket);
    if (it == m_pending.end() || it->waiting)
        return;
    if (it->answered) {
        socket->readAll(); // dropped: only the answer is left to go out
        return;
    }
    // Peeking leaves the head in the socket for Qt to read again, so each call looks at it from
    // its first byte.
    const QByteArray bytes = socket->peek(kMaxRequestHeadBytes);
    const qsizetype length = requestHeadLength(bytes);
    // The read buffer has the same limit, so a head that has not ended by now can never be seen
    // whole; waiting longer would only run into the time-out.
    const bool full = bytes.size() >= kMaxRequestHeadBytes;
    if (length < 0 && !full)
        return; // more to come
    // Tested before the size and the syntax of the head, so another user gets 403 whatever was
    // sent.
    if (!it->owner) {
        refuseStranger(socket, it->uid);
        return;
    }
    if (length < 0) {
        answer(socket, controlPortResponse(431));
        return;
    }
    const std::optional<RequestHead> head = parseRequestHead(QByteArrayView(bytes).first(length));
    if (!head) {
        answer(socket, controlPortResponse(400));
        return;
    }
    switch (classifyRequest(*head)) {
    case RequestKind::WebSocket: {
        // Qt reads the head again from the socket and answers it; from here on the socket
        // is the WebSocket server's.
        const Pending pending = m_pending.take(socket);
        delete pending.timer;
        // Otherwise the disconnected slot would delete a socket that now belongs to the WebSocket
        // server.
        socket->disconnect(this);
        // A pong or reply is a few bytes behind a frame the page has not acknowledged yet:
        // without this the kernel holds it until the page's delayed ACK, some 40 ms.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_handedOver.removeAll(nullptr); // failed handshakes
        // Listed before the hand-over, so that takeHandedOver() can find the socket however early
        // the handshake finishes.
        m_handedOver.append(socket);
        m_webSockets->handleConnection(socket);
        return;
    }
    case RequestKind::Page:
        answer(socket, m_page.isEmpty()
                           ? controlPortResponse(404)
                           : controlPortResponse(200, m_page, "text/html; charset=utf-8"));
        return;
    case RequestKind::NotFound:
        answer(socket, controlPortResponse(404));
        return;
    }
}

QTcpSocket* ControlPort::takeHandedOver(const QHostAddress& address, quint16 port) {
    m_handedOver.removeAll(nullptr);
    for (qsizetype i = 0; i < m_handedOver.size(); ++i) {
        QTcpSocket* socket = m_handedOver.at(i);
        // All these sockets share one local port, so the peer's address and port tell live
        // connections apart.
        if (socket->peerPort() == port && socket->peerAddress() == address) {
            m_handedOver.removeAt(i);
            return socket;
        }
    }
    return nullptr;
}

void ControlPort::refuseStranger(QTcpSocket* socket, std::optional<uint> uid) {
    // Once per user and run: a peer that keeps trying must not fill the log.
    if (uid && !m_toldStrangers.contains(*uid) && m_toldStrangers.size() < 64) {
        m_toldStrangers.insert(*uid);
        writeLog(QStringLiteral("WebSocketServer: refused a connection of user %1 from port %2: "
                                "only Korvelin's own user (%3) may connect")
                     .arg(*uid)
                     .arg(socket->peerPort())
                     .arg(m_ownerUid));
    } else if (!uid && !m_toldUnknown) {
        m_toldUnknown = true;
        writeLog(QStringLiteral("WebSocketServer: refused a connection from port %1: its user "
                                "could not be found")
                     .arg(socket->peerPort()));
    }
    answer(socket, controlPortResponse(403));
}

void ControlPort::answer(QTcpSocket* socket, const QByteArray& response) {
    const auto it = m_pending.find(socket);
    // From here onReadyRead() drops further input, and a time-out is no longer counted as a
    // request that did not come.
    if (it != m_pending.end())
        it->answered = true;
    // Closing a socket with unread input can make the kernel reset the connection, and the peer
    // could lose the answer.
    socket->readAll();
    socket->write(response);
    // Closes once the answer has gone; the time-out still ends a peer that does not read it.
    socket->disconnectFromHost();
}

void ControlPort::onTimeout(QTcpSocket* socket) {
    // The timer lives as long as its socket, so it can still fire after forget() has removed the
    // entry.
    if (!m_pending.contains(socket))
        return;
    if (!m_pending.value(socket).answered)
        m_timedOut.note();
    forget(socket);
    // abort() emits disconnected, whose slot would repeat the clean-up that is done here.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void ControlPort::forget(QTcpSocket* socket) {
    const auto it = m_pending.find(socket);
    if (it == m_pending.end())
        return;
    // A lookup that answered later would otherwise find the pointer of a deleted socket in
    // m_waiting.
    if (it->waiting) {
        m_lookup->cancel(*it->waiting);
        m_waiting.remove(*it->waiting);
    }
    m_pending.erase(it);
}

} // namespace korvelin
