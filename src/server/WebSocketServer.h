#pragma once

#include "server/LineThrottle.h"
#include "server/PageFrameWriter.h"
#include "server/Replies.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <functional>

class QTimer;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;
namespace korvelin {
struct CommandHandlers;
class ControlPort;
class LightingSession;
class OriginPolicy;
struct UiHooks;
} // namespace korvelin

// The one channel to the configurator page: ws://127.0.0.1:<port>. The transport alone: the
// connections and their bounds, the plain words, the command queue, and the replies; each
// queued command is parsed and handed to the command handlers, which drive the lighting
// session. What it must tell the tray or the update offer it says through signals, which
// start-up connects. Which page may connect the origin policy says; an origin the user may
// allow is refused and asked about through the UI hooks, never inside the handshake, and
// only while someone can answer (UiHooks::askAboutOrigin is set).
class WebSocketServer : public QObject {
    Q_OBJECT
public:
    using ExitHandler = std::function<void(int)>;

    // Bounds that keep a flooding page from growing memory without limit.
    static constexpr qint64 kMaxIncomingMessageBytes = 64 * 1024;
    static constexpr int kMaxQueuedCommands = 256;
    static constexpr int kMaxConnections = 32;
    // Each connection may hold its share of the queue: kMaxQueuedCommands divided among the
    // connections open, never less than this. One page's flood then cannot crowd out another.
    static constexpr int kMinQueueShare = 8;
    static_assert(kMinQueueShare * kMaxConnections <= kMaxQueuedCommands);
    // Data waiting for a connection that does not read; past it the connection is closed.
    static constexpr qint64 kMaxOutgoingBytes = 1024 * 1024;
    // The "queue full", the refused-origin and the too-many-connections lines are written at
    // most this often, with the count of what happened meanwhile.
    static constexpr int kDropLogIntervalMs = 1000;

    // Tests only: a smaller bound of outgoing data.
    void setMaxOutgoingBytes(qint64 bytes) { m_maxOutgoingBytes = bytes; }
    // Tests only: another interval of the repeated log lines.
    void setLogIntervalMs(int ms);

    // Run by the constructor before it listens (start-up frees the port with it); false ends
    // the program with exit code 0. None by default.
    using BeforeListen = std::function<bool(quint16 port)>;

    // `session`, `commands`, `origins` and `hooks` must outlive the server. The handshake
    // asks `origins` which pages may connect; `hooks` show its start-up line and ask the user
    // about an unknown origin.
    WebSocketServer(quint16 port, korvelin::LightingSession& session,
                    korvelin::CommandHandlers& commands, korvelin::OriginPolicy& origins,
                    const korvelin::UiHooks& hooks, QObject* parent = nullptr,
                    ExitHandler exitHandler = {}, const BeforeListen& beforeListen = {});
    ~WebSocketServer() override;

    bool isListening() const { return m_listening; }
    // The page served at http://127.0.0.1:<port>/ (start-up reads it from its file).
    void setPreviewPage(const QByteArray& html);
    // The accepting side, for tests (the owner's user, the request bounds).
    korvelin::ControlPort& controlPort() const { return *m_port; }
    // Page connections open now (refused newcomers are not counted).
    int connectionCount() const { return int(m_connections.size()); }
    quint16 serverPort() const;
    // On the way out: the log lines still counted by the rate limits are written now, and
    // nothing a page sends afterwards is acted on.
    void finishForQuit();
    // The TCP socket the page frames to `socket` are written to (none: through QWebSocket).
    QTcpSocket* pageFrameSocket(const QWebSocket* socket) const {
        return m_tcpSockets.value(socket);
    }

    // One queued text: parsed, handed to the handler of its command, and its replies sent in
    // order. An unknown command gets no reply.
    void parseCommand(const QString& text);
    // Sends `reply` to the newest page, addressed to the request it answers (see
    // ReplyAddress).
    void sendReply(const korvelin::CommandReply& reply);
    // The id and name the next reply carries.
    korvelin::ReplyAddress replyAddress() const { return m_replyAddress; }

    // The page that replies and frames go to: the newest connection. When it closes, the
    // newest one still open takes its place; the session ends with the last connection.
    QWebSocket* client = nullptr;
    // A text waiting for its turn, and the connection it came from: texts of a connection
    // that has closed are dropped, not run.
    struct QueuedText {
        const QWebSocket* from = nullptr;
        QString text;
    };
    QList<QueuedText> messageQueue;

    // A command is being run: the queue waits (tests hold it with this).
    bool parsing = false;

Q_SIGNALS:
    // The page's "quit", "close" or "exit": emitted just before the exit handler runs, so
    // that work still running (a download) ends first.
    void quitRequested();
    // For the tray: its tool tip after a keyboard change.
    void toolTipChanged(const QString& text);
    void OpenDowns();
    // Never emitted here; start-up connects it to the update worker's on_Work.
    void ProcessWork(int Id, char* Webpram);
    void formUistatic(uchar mstatic);

public Q_SLOTS:
    // A lighting frame mirrored to the page (the effect host keeps their pace).
    void sendPageFrame(const QByteArray& bytes);
    // A status reply, as any handler's (code, and a text that is null when empty).
    void sendStatusReply(int code, const QString& text);
    // The device manager's keyboard removal and arrival, for the device commands' bookkeeping.
    void on_HidDeviceOut();
    void on_HidDevicein();

private Q_SLOTS:
    void onNewConnection();
    void processTextMessage(QString message);
    void onBinaryMessageReceived(QByteArray message);
    void socketDisconnected();
    void on_InfoWidgetTimeout();

private:
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    void offerOriginPrompt(const QString& origin);
    // Whether a text from `from` may join the queue; when the queue is full and `from` is
    // within its share, the newest text of the connection furthest over its share makes room.
    bool makeRoomInQueue(const QWebSocket* from);
    // Sends and flushes; a connection whose unsent data passes the bound is closed.
    void sendText(QWebSocket* socket, const QString& text);
    void enforceOutgoingBound(QWebSocket* socket);

    korvelin::LightingSession& m_session;
    korvelin::CommandHandlers& m_commands;
    korvelin::OriginPolicy& m_origins;
    const korvelin::UiHooks& m_hooks;
    korvelin::ReplyAddress m_replyAddress;
    QWebSocketServer* m_server = nullptr;
    korvelin::ControlPort* m_port = nullptr;
    QTimer* m_pollTimer = nullptr;
    QList<QWebSocket*> m_connections;
    ExitHandler m_exit;
    bool m_listening = false;
    bool m_quitting = false; // the exit handler ran: the rest of a page's batch is ignored
    qint64 m_maxOutgoingBytes = kMaxOutgoingBytes;
    korvelin::LineThrottle m_droppedTexts;
    korvelin::LineThrottle m_refusedOrigins;
    korvelin::LineThrottle m_refusedNewcomers;
    bool m_toldOpaque = false;
    korvelin::PageFrameWriter m_pageFrames;
    // Connections being closed by Korvelin: nothing more is sent to them.
    QSet<const QWebSocket*> m_closing;
    // The TCP socket under each page's WebSocket, which its frames are written to.
    QHash<const QWebSocket*, QPointer<QTcpSocket>> m_tcpSockets;
};
