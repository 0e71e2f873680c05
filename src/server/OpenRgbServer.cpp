/*
 * Accepts loopback connections, finds out which user owns each one, and turns its bytes into
 * OpenRGB packets that are answered or passed to the controllers. A connection enters m_clients
 * either with its user already matched or waiting for the lookup, and a waiting one has nothing
 * read from it. From then on bytes run from onReadyRead() through the client's reader to handle(),
 * which replies through send(). Whichever way a client ends while the server lives, forget() takes
 * it out of the tables and tells the controllers, so the two stay in step.
 */
#include "server/OpenRgbServer.h"

#include "core/Log.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

namespace korvelin {

using namespace openrgb;

namespace {

constexpr int kLogIntervalMs = 1000;

} // namespace

// The owner is the user this process runs as, unless setOwnerUid() replaces it. Each throttle
// callback gets a count and the last reason, so a burst of refusals becomes one log line.
OpenRgbServer::OpenRgbServer(OpenRgbControllers& controllers, QObject* parent)
    : QObject(parent), m_controllers(controllers), m_tcp(new QTcpServer(this)),
      m_lookup(new PeerUidLookup(this)), m_ownerUid(::geteuid()),
      m_turnedAway(
          kLogIntervalMs,
          [](int count, const QString& last) {
              writeLog(QStringLiteral("OpenRgbServer: closed %1 connections (the last: %2)")
                           .arg(count)
                           .arg(last));
          },
          this),
      m_badPackets(
          kLogIntervalMs,
          [](int count, const QString& last) {
              writeLog(QStringLiteral("OpenRgbServer: ignored %1 packets that did not fit (last: "
                                      "%2)")
                           .arg(count)
                           .arg(last));
          },
          this) {
    connect(m_tcp, &QTcpServer::newConnection, this, &OpenRgbServer::onNewConnection);
    connect(m_lookup, &PeerUidLookup::answered, this, &OpenRgbServer::onPeerFound);
}

OpenRgbServer::~OpenRgbServer() {
    // Signals are cut before the walk, so no late answer or disconnect can reach forget() and
    // change m_clients under the iterator. The controllers are told directly, without
    // clientCountChanged, and must still exist here.
    m_lookup->disconnect(this);
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        it.key()->disconnect(this);
        m_controllers.clientGone(it->id);
    }
}

// With port 0 the system picks a free port, which port() then reports. On false, errorString() has
// the reason.
bool OpenRgbServer::listen(quint16 port) {
    return m_tcp->listen(QHostAddress(QHostAddress::LocalHost), port);
}

bool OpenRgbServer::isListening() const {
    return m_tcp->isListening();
}

quint16 OpenRgbServer::port() const {
    return m_tcp->serverPort();
}

QString OpenRgbServer::errorString() const {
    return m_tcp->errorString();
}

void OpenRgbServer::close() {
    m_tcp->close();
    // A copy of the keys, because drop() erases from m_clients while the loop runs.
    const QList<QTcpSocket*> sockets = m_clients.keys();
    for (QTcpSocket* socket : sockets)
        drop(socket, QString());
}

void OpenRgbServer::onNewConnection() {
    // One signal can stand for several pending connections, so the queue is emptied each time.
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        // Clients still waiting for their user count too: with 16 in the table, the next is closed
        // without ever entering it, so the controllers never hear of it.
        if (m_clients.size() >= kMaxClients) {
            m_turnedAway.note(QStringLiteral("%1 clients connected").arg(kMaxClients));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const PeerUidLookup::Answer found =
            m_lookup->lookUp({socket->localAddress(), socket->localPort()},
                             {socket->peerAddress(), socket->peerPort()});
        // Three outcomes: a lookup still running keeps the connection for onPeerFound(), the
        // owner's uid lets it in now, and another uid or none closes it.
        if (!found.waiting && !(found.uid && *found.uid == m_ownerUid)) {
            m_turnedAway.note(found.uid ? QStringLiteral("user %1").arg(*found.uid)
                                        : QStringLiteral("user unknown"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Qt stops reading from the system once this buffer is full, so a client that is waiting
        // or sends too fast is held back by TCP instead of filling memory.
        socket->setReadBufferSize(kReadChunkBytes);
        Client client;
        client.id = m_nextId++;
        client.owner = !found.waiting;
        if (found.waiting) {
            client.waiting = found.ticket;
            m_waiting.insert(found.ticket, socket);
        }
        client.timer = new QTimer(socket);
        client.timer->setSingleShot(true);
        connect(client.timer, &QTimer::timeout, this, [this, socket] {
            drop(socket,
                 QStringLiteral("a packet did not come whole within %1 ms").arg(kPacketTimeoutMs));
        });
        // The user must be known, and a first packet begun, in time too.
        client.timer->start(kPacketTimeoutMs);
        m_clients.insert(socket, std::move(client));
        Q_EMIT clientCountChanged(int(m_clients.size()));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Covers a client that leaves by itself; drop() removes this connection before it aborts
        // the socket.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            forget(socket);
            socket->deleteLater();
        });
    }
}

void OpenRgbServer::onPeerFound(PeerUidLookup::Ticket ticket, std::optional<uint> uid) {
    // An unknown ticket yields a null socket, and the check below ends there.
    QTcpSocket* socket = m_waiting.take(ticket);
    const auto it = m_clients.find(socket);
    if (!socket || it == m_clients.end())
        return;
    // Cleared before any drop(), so forget() does not cancel a ticket that has already been
    // answered.
    it->waiting.reset();
    if (!(uid && *uid == m_ownerUid)) {
        m_turnedAway.note(uid ? QStringLiteral("user %1").arg(*uid)
                              : QStringLiteral("user unknown"));
        drop(socket, QString());
        return;
    }
    it->owner = true;
    // Bytes that came during the lookup have already raised readyRead and were passed over, so
    // they are read now.
    onReadyRead(socket);
}

void OpenRgbServer::onReadyRead(QTcpSocket* socket) {
    // The contains() check comes first because operator[] would insert an empty client for an
    // unknown socket.
    if (!m_clients.contains(socket) || m_clients[socket].waiting)
        return;
    // Chunk by chunk, each chunk's packets handled before the next is read: what a client
    // holds here is one chunk and one bounded packet.
    while (socket->bytesAvailable() > 0) {
        const auto it = m_clients.find(socket);
        if (it == m_clients.end())
            return;
        const QByteArray chunk = socket->read(kReadChunkBytes);
        if (chunk.isEmpty())
            break;
        if (!it->reader.feed(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                             std::size_t(chunk.size()))) {
            drop(socket, it->reader.error() == HeaderError::TooLarge
                             ? QStringLiteral("a packet larger than %1 bytes").arg(kMaxPayloadBytes)
                             : QStringLiteral("a header without \"ORGB\""));
            return;
        }
        while (true) {
            // Looked up anew for each packet, since handling the previous one may have led to the
            // client's removal and left an old iterator invalid.
            const auto current = m_clients.find(socket);
            if (current == m_clients.end())
                return;
            std::optional<Packet> packet = current->reader.next();
            if (!packet) {
                if (current->reader.error() != HeaderError::None) {
                    drop(socket, QStringLiteral("a broken header"));
                    return;
                }
                break;
            }
            handle(socket, *current, *packet);
        }
    }
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    // Idle between packets is fine (clients stay connected for hours); a begun one is timed.
    if (it->reader.midPacket()) {
        // A running timer is not restarted, so trickled bytes buy no time: started at 0 ms, it
        // still ends at 2000 ms though more bytes came at 1500 ms.
        if (!it->timer->isActive())
            it->timer->start(kPacketTimeoutMs);
    } else {
        it->timer->stop();
    }
}

void OpenRgbServer::handle(QTcpSocket* socket, Client& client, const Packet& packet) {
    const Header& header = packet.header;
    const Bytes& payload = packet.payload;
    m_controllers.refresh();
    // A number too big for int becomes -1, which is out of range for the controllers: 0xFFFFFFFF
    // turns into -1, while 0 stays 0.
    const int dev = header.dev > 0x7FFFFFFFu ? -1 : int(header.dev);
    // A packet that does not fit is only counted; the connection stays open and gets no reply.
    const auto bad = [this, &header] {
        m_badPackets.note(QStringLiteral("id %1, %2 bytes").arg(header.id).arg(header.size));
    };
    switch (header.id) {
    case kRequestControllerCount:
        send(socket, 0, kRequestControllerCount,
             u32Payload(std::uint32_t(m_controllers.controllerCount())));
        return;
    case kRequestControllerData: {
        const std::optional<std::uint32_t> version = parseDataRequest(payload);
        if (!version) {
            bad();
            return;
        }
        // An index without a controller gets no reply and is not counted as bad. The layout
        // follows the version in this request, capped at the newest one known here, not the
        // connection's negotiated version.
        const std::optional<Controller> controller = m_controllers.controller(dev);
        if (controller)
            send(socket, header.dev, kRequestControllerData,
                 controllerData(*controller, std::min(*version, kMaxProtocolVersion)));
        return;
    }
    case kRequestProtocolVersion: {
        // A payload that is not 4 bytes: a version-0 client, answered all the same.
        const std::optional<std::uint32_t> theirs = parseVersionRequest(payload);
        // Kept for later: it decides how mode packets are parsed and whether device list notices
        // are sent. The reply carries this server's own maximum, so both sides can settle on the
        // smaller.
        client.version = std::min(theirs.value_or(0), kMaxProtocolVersion);
        send(socket, 0, kRequestProtocolVersion, u32Payload(kMaxProtocolVersion));
        return;
    }
    case kSetClientName:
        client.name = QString::fromLatin1(parseClientName(payload));
        return;
    case kRequestProfileList:
    case kRequestPluginList:
        // Clients drop a server that leaves these unanswered.
        send(socket, 0, header.id, emptyListPayload());
        return;
    case kUpdateLeds: {
        const auto colours = parseUpdateLeds(payload);
        // The controllers are asked only if the payload parsed; a malformed payload and a refused
        // write are counted alike.
        if (!colours || !m_controllers.updateLeds(client.id, dev, *colours))
            bad();
        return;
    }
    case kUpdateZoneLeds: {
        const auto zone = parseUpdateZoneLeds(payload);
        if (!zone || !m_controllers.updateZoneLeds(client.id, dev, *zone))
            bad();
        return;
    }
    case kUpdateSingleLed: {
        const auto led = parseUpdateSingleLed(payload);
        if (!led || !m_controllers.updateSingleLed(client.id, dev, *led))
            bad();
        return;
    }
    case kSetCustomMode:
        if (!m_controllers.setCustomMode(client.id, dev))
            bad();
        return;
    case kUpdateMode:
    case kSaveMode: {
        // Laid out in the connection's version; a save stores nothing more.
        const auto choice = parseUpdateMode(payload, client.version);
        if (!choice || !m_controllers.updateMode(client.id, dev, *choice))
            bad();
        return;
    }
    default:
        // Profiles (saved, loaded, deleted: none here), rescans, zone resizes and segments of
        // a fixed keyboard, and ids unknown to Korvelin: read by their length, nothing sent.
        return;
    }
}

void OpenRgbServer::send(QTcpSocket* socket, std::uint32_t dev, std::uint32_t id,
                         const Bytes& payload) {
    const Bytes bytes = packet(dev, id, payload);
    // One write for header and payload: some clients read a header with one receive.
    socket->write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

void OpenRgbServer::deviceListUpdated() {
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        // A client that has not yet sent its version still stands at 0 and gets no notice.
        if (it->owner && !it->waiting && it->version >= 1)
            send(it.key(), 0, kDeviceListUpdated);
    }
}

// An empty reason logs nothing, for callers that have noted it already or are closing down. The
// signals are cut before abort(), which would otherwise emit disconnected into this object.
// Deletion is deferred because the call may come from the socket's own signal or its timer's.
void OpenRgbServer::drop(QTcpSocket* socket, const QString& why) {
    if (!why.isEmpty())
        m_turnedAway.note(why);
    forget(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

// Safe to repeat: a socket no longer in the table is ignored, so the controllers are told once per
// client.
void OpenRgbServer::forget(QTcpSocket* socket) {
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    if (it->waiting) {
        m_lookup->cancel(*it->waiting);
        m_waiting.remove(*it->waiting);
    }
    // Copied out because erase() invalidates the iterator. The entry goes before the controllers
    // are told, so a device list notice they set off no longer reaches this client.
    const OpenRgbControllers::ClientId id = it->id;
    m_clients.erase(it);
    m_controllers.clientGone(id);
    Q_EMIT clientCountChanged(int(m_clients.size()));
}

} // namespace korvelin
