#pragma once

#include "core/Settings.h"
#include "server/LineThrottle.h"
#include "server/Replies.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <functional>

struct CommandHandlers;
class LightingSession;
class QProcessWorkThread;
class QTimer;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;
namespace korvelin {
class ControlPort;
}

// The one channel to the configurator page: ws://127.0.0.1:<port>. The transport alone: the
// connections and their bounds, the plain words, the command queue, and the replies; each
// queued command is parsed and handed to the command handlers, which drive the lighting
// session. What it must tell the tray it says through signals, which start-up connects.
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

    // Origin rules of the handshake, for connections of Korvelin's own user (the control
    // port refuses all others). Local programs send no Origin; pages served from this
    // machine, the preview page among them, have a loopback origin. An opaque origin ("null"
    // of a local file or a sandboxed frame, "file://") is always refused: it would let in
    // every such page at once. Any other origin needs the user's consent: listed in data.ini
    // "Server/AllowedOrigins" (comma-separated) or, for an https origin only, allowed when
    // asked. Refused ones get
    // HTTP 403 and no WebSocket.
    enum class OriginDecision { Allowed, Refused, Ask };
    OriginDecision decideOrigin(const QString& origin) const;
    static bool isLoopbackOrigin(const QString& origin);
    // "https://host" or "https://host:port" and nothing more: the only kind the user is asked
    // about. A plain http page can be rewritten by anyone on the way.
    static bool isAskableOrigin(const QString& origin);
    static bool isOpaqueOrigin(const QString& origin);

    // The question about an origin cannot be flooded: one window at a time, the next one
    // not before this long after the last one closed, and the origins already asked about
    // (never asked again while remembered) bounded, the oldest forgotten first.
    static constexpr int kOriginPromptIntervalMs = 60 * 1000;
    static constexpr int kMaxAskedOrigins = 64;
    // The user's answer for an origin: kept for this run and stored in data.ini
    // ("Server/AllowedOrigins" or "Server/DeniedOrigins"); never for an opaque origin.
    void setOriginAllowed(const QString& origin, bool allowed);
    // Tests only: a smaller bound of outgoing data.
    void setMaxOutgoingBytes(qint64 bytes) { m_maxOutgoingBytes = bytes; }
    // Tests only: another interval of the repeated log lines.
    void setLogIntervalMs(int ms);
    // Tests only: another interval between two origin questions.
    void setPromptIntervalMs(int ms) { m_promptIntervalMs = ms; }

    // Run by the constructor before it listens (start-up frees the port with it); false ends
    // the program with exit code 0. None by default.
    using BeforeListen = std::function<bool(quint16 port)>;

    // `session`, `commands` and the settings' store must outlive the server.
    WebSocketServer(quint16 port, LightingSession& session, CommandHandlers& commands,
                    korvelin::OriginSettings origins, korvelin::UpdateSettings update,
                    QObject* parent = nullptr, ExitHandler exitHandler = {},
                    const BeforeListen& beforeListen = {});
    ~WebSocketServer() override;

    bool isListening() const { return m_listening; }
    // The page served at http://127.0.0.1:<port>/ (start-up reads it from its file).
    void setPreviewPage(const QByteArray& html);
    // The accepting side, for tests (the owner's user, the request bounds).
    korvelin::ControlPort& controlPort() const { return *m_port; }
    // Page connections open now (refused newcomers are not counted).
    int connectionCount() const { return int(m_connections.size()); }
    quint16 serverPort() const;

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

    // The update worker (child); its version check runs once kFirstUpdateCheckMs after start
    // and then daily while data.ini "Update/VersionUrl" is set.
    static constexpr int kFirstUpdateCheckMs = 10000;
    static constexpr int kUpdateCheckPeriodMs = 24 * 60 * 60 * 1000;
    QProcessWorkThread* updateWorker = nullptr;
    QTimer* updateTimer() const { return m_updateTimer; }
    // The update offer's box: a Yes/No question, or (`question` false) a notice. Tests
    // answer it here; empty = a modal message box titled "提示".
    std::function<bool(const QString& text, bool question)> updateMessageBox;

Q_SIGNALS:
    // An https origin that is neither local nor known tried to connect and was refused; the
    // user may allow it (setOriginAllowed) for its next attempt. Emitted only while something
    // is connected to it (someone can ask), never while the last question is open (see
    // originPromptClosed), and not again within kOriginPromptIntervalMs of its closing. Once
    // per origin while it is among the kMaxAskedOrigins last asked.
    void originApprovalNeeded(const QString& origin);
    // For the tray: its tool tip after a keyboard change.
    void toolTipChanged(const QString& text);
    void OpenDowns();
    void ProcessWork(int Id, char* Webpram);
    void formUistatic(uchar mstatic);

public Q_SLOTS:
    // The window of the last originApprovalNeeded is gone, answered or not.
    void originPromptClosed();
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
    void on_workFinish(uchar Code, QString Text);
    void on_unrarSuccss(uchar Code, QString Text);
    void on_SysTemUpdata(bool Succeed, QString ret);
    void checkForUpdate();

private:
    void checkOrigin(QWebSocketCorsAuthenticator* authenticator);
    void offerOriginPrompt(const QString& origin);
    // Whether a text from `from` may join the queue; when the queue is full and `from` is
    // within its share, the newest text of the connection furthest over its share makes room.
    bool makeRoomInQueue(const QWebSocket* from);
    // Sends and flushes; a connection whose unsent data passes the bound is closed.
    void sendText(QWebSocket* socket, const QString& text);
    void sendBinary(QWebSocket* socket, const QByteArray& bytes);
    void enforceOutgoingBound(QWebSocket* socket);

    LightingSession& m_session;
    CommandHandlers& m_commands;
    korvelin::OriginSettings m_originSettings;
    korvelin::UpdateSettings m_updateSettings;
    korvelin::ReplyAddress m_replyAddress;
    QWebSocketServer* m_server = nullptr;
    korvelin::ControlPort* m_port = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_updateTimer = nullptr;
    bool m_offerOpen = false;
    QList<QWebSocket*> m_connections;
    ExitHandler m_exit;
    bool m_listening = false;
    qint64 m_maxOutgoingBytes = kMaxOutgoingBytes;
    LineThrottle m_droppedTexts;
    LineThrottle m_refusedOrigins;
    LineThrottle m_refusedNewcomers;
    QSet<QString> m_allowedOrigins; // answered by the user during this run
    QSet<QString> m_deniedOrigins;
    QStringList m_askedOrigins; // oldest first, at most kMaxAskedOrigins
    bool m_promptOpen = false;
    QElapsedTimer m_sincePromptClosed; // invalid until a question has closed
    int m_promptIntervalMs = kOriginPromptIntervalMs;
    bool m_toldOpaque = false;
};
