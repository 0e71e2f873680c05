#pragma once
// The OpenRGB SDK server: SDK clients (OpenRGB, its plugins, scripts) list and light the
// keyboard through it. It accepts on 127.0.0.1 only and follows the control port's rules:
// only the owner's connections (PeerUidLookup), a bounded number of clients, a packet begun
// must be whole in time, a size past the codec's bound closes the connection. Each connection
// has its own negotiated version and name; its packets are handled in order, and what they
// ask of the controllers goes to an OpenRgbControllers.
//
// Threads: the GUI thread only.

#include "server/LineThrottle.h"
#include "server/OpenRgbCodec.h"
#include "server/PeerUidLookup.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace korvelin {

// What the server serves: the controllers and their writes. Indices are checked here, with
// the real sizes; a write out of range changes nothing.
class OpenRgbControllers {
public:
    using ClientId = quint64;
    virtual ~OpenRgbControllers() = default;

    // Before each packet is handled: the controllers are brought up to date (a change is
    // told as a device list notice before the packet's answer).
    virtual void refresh() {}
    virtual int controllerCount() const = 0;
    // Controller `index` as it stands now; none out of range.
    virtual std::optional<openrgb::Controller> controller(int index) const = 0;
    // 1050: colours from the first LED on. False when refused.
    virtual bool updateLeds(ClientId client, int index, const std::vector<openrgb::Colour>&) = 0;
    virtual bool updateZoneLeds(ClientId client, int index, const openrgb::ZoneColours&) = 0;
    virtual bool updateSingleLed(ClientId client, int index, const openrgb::SingleLed&) = 0;
    // 1100: the per-LED mode.
    virtual bool setCustomMode(ClientId client, int index) = 0;
    // 1101 (and 1102, which stores nothing more).
    virtual bool updateMode(ClientId client, int index, const openrgb::ModeChoice&) = 0;
    // The client's connection ended.
    virtual void clientGone(ClientId client) = 0;
};

class OpenRgbServer : public QObject {
    Q_OBJECT
public:
    // Connections at once (the owner's and those whose user is being looked up); newcomers
    // past it are closed at once.
    static constexpr int kMaxClients = 16;
    // From a packet's first byte to its last.
    static constexpr int kPacketTimeoutMs = 2000;
    // Bytes taken off a socket at a time: a flood is read at the pace packets are handled.
    static constexpr qint64 kReadChunkBytes = 64 * 1024;

    // `controllers` must outlive the server.
    explicit OpenRgbServer(OpenRgbControllers& controllers, QObject* parent = nullptr);
    ~OpenRgbServer() override;

    bool listen(quint16 port);
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;
    void close();

    int clientCount() const { return int(m_clients.size()); }
    void setOwnerUid(uint uid) { m_ownerUid = uid; }
    PeerUidLookup& peerLookup() { return *m_lookup; }

Q_SIGNALS:
    // A client came or went; `count` are connected now.
    void clientCountChanged(int count);

public Q_SLOTS:
    // The controllers changed: every client of version 1 or later is told (packet 100).
    void deviceListUpdated();

private:
    struct Client {
        OpenRgbControllers::ClientId id = 0;
        bool owner = false;
        std::optional<PeerUidLookup::Ticket> waiting;
        std::uint32_t version = 0; // negotiated
        QString name;
        openrgb::PacketReader reader;
        QTimer* timer = nullptr; // a begun packet's time (a child of the socket)
    };

    void onNewConnection();
    void onPeerFound(PeerUidLookup::Ticket ticket, std::optional<uint> uid);
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Client& client, const openrgb::Packet& packet);
    void drop(QTcpSocket* socket, const QString& why);
    void forget(QTcpSocket* socket);
    void send(QTcpSocket* socket, std::uint32_t dev, std::uint32_t id,
              const openrgb::Bytes& payload = {});

    OpenRgbControllers& m_controllers;
    QTcpServer* m_tcp;
    PeerUidLookup* m_lookup;
    QHash<QTcpSocket*, Client> m_clients;
    QHash<PeerUidLookup::Ticket, QTcpSocket*> m_waiting;
    OpenRgbControllers::ClientId m_nextId = 1;
    uint m_ownerUid;
    LineThrottle m_turnedAway;
    LineThrottle m_badPackets;
};

} // namespace korvelin
