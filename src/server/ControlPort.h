#pragma once
// The control port's TCP side, in front of the WebSocket server: it accepts on 127.0.0.1,
// lets in only connections of Korvelin's own user (PeerUidLookup), bounds each request head in size
// and time and the number of heads being waited for, serves the preview page to a plain GET of
// "/", and hands WebSocket requests (the head read, nothing taken off the socket) to the
// QWebSocketServer, which answers the handshake and checks the origin.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <optional>

#include "server/LineThrottle.h"
#include "server/PeerUidLookup.h"

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocketServer;

namespace korvelin {

class ControlPort : public QObject {
    Q_OBJECT
public:
    // From the connection to the end of its request head (and for a page, to its last byte).
    static constexpr int kHandshakeTimeoutMs = 2000;
    // Connections still in their head (or waiting for their user to be found); newcomers
    // past it are closed at once.
    static constexpr int kMaxHandshakes = 16;
    // Of them, connections of other users (answered 403 once their head is in) and those
    // whose user is not known yet: they cannot take the owner's places.
    static constexpr int kMaxStrangerHandshakes = 4;
    // A head (request line and header lines) larger than this is refused (431); no more than
    // this is read off a connection before it is handed over.
    static constexpr qint64 kMaxRequestHeadBytes = 16 * 1024;
    // The preview page is refused above this size.
    static constexpr qint64 kMaxPageBytes = 8 * 1024 * 1024;

    // `webSockets` answers the WebSocket requests; it must outlive this object.
    explicit ControlPort(QWebSocketServer* webSockets, QObject* parent = nullptr);
    ~ControlPort() override;

    bool listen(quint16 port);
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;
    // The counted log lines are written now (the program ends).
    void flushLogCounts();

    // The page served at "/"; without one "/" is not found either.
    void setPage(const QByteArray& html);
    // Connections still in their head.
    int handshakeCount() const { return int(m_pending.size()); }

    // The user whose connections are let in: this process's effective user unless set.
    void setOwnerUid(uint uid) { m_ownerUid = uid; }
    uint ownerUid() const { return m_ownerUid; }
    // How the connections' users are found (tests: the scan of another /proc).
    PeerUidLookup& peerLookup() { return *m_lookup; }
    void setProcRoot(const QString& root) { m_lookup->setProcRoot(root); }

    // The TCP socket handed to the WebSocket server for the connection from `address` and
    // `port`, once its handshake is done (the page's frames are written to it directly);
    // taken once, none when it is not known.
    QTcpSocket* takeHandedOver(const QHostAddress& address, quint16 port);

private:
    struct Pending {
        bool owner = false;                           // the connection is of the owner's user
        std::optional<uint> uid;                      // its user, when found
        std::optional<PeerUidLookup::Ticket> waiting; // its user is being looked for
        bool answered = false;                        // a refusal or the page is on its way out
        QTimer* timer = nullptr;                      // the time-out (a child of the socket)
    };

    void onNewConnection();
    void onPeerFound(PeerUidLookup::Ticket ticket, std::optional<uint> uid);
    void onReadyRead(QTcpSocket* socket);
    void onTimeout(QTcpSocket* socket);
    void forget(QTcpSocket* socket);
    // Sends a complete answer and closes after it; what the peer sends meanwhile is dropped.
    void answer(QTcpSocket* socket, const QByteArray& response);
    void refuseStranger(QTcpSocket* socket, std::optional<uint> uid);
    int strangerCount() const;

    QWebSocketServer* m_webSockets;
    QTcpServer* m_tcp;
    PeerUidLookup* m_lookup;
    QHash<QTcpSocket*, Pending> m_pending;
    QHash<PeerUidLookup::Ticket, QTcpSocket*> m_waiting;
    QByteArray m_page;
    uint m_ownerUid;
    QSet<uint> m_toldStrangers; // users whose refusal was logged
    bool m_toldUnknown = false;
    LineThrottle m_turnedAway;
    LineThrottle m_timedOut;
    // Handed to the WebSocket server and not taken back yet; gone ones are pruned.
    QList<QPointer<QTcpSocket>> m_handedOver;
};

} // namespace korvelin
