#pragma once

#include "effects/EffectTypes.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <functional>

class LightingSession;
class QProcessWorkThread;
class QTimer;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;

// The one channel to the configurator page: ws://127.0.0.1:<port>. It drives the lighting
// session it is given (keyboard, effect, capture); what it must tell the tray it says
// through signals, which start-up connects.
class WebSocketServer : public QObject {
    Q_OBJECT
public:
    using ExitHandler = std::function<void(int)>;

    // Bounds that keep a flooding page from growing memory without limit.
    static constexpr qint64 kMaxIncomingMessageBytes = 64 * 1024;
    static constexpr int kMaxQueuedCommands = 256;
    static constexpr int kMaxConnections = 32;
    // Data waiting for a connection that does not read; past it the connection is closed.
    static constexpr qint64 kMaxOutgoingBytes = 1024 * 1024;
    // The "queue full" line is written at most this often, with the count of dropped texts.
    static constexpr int kDropLogIntervalMs = 1000;

    // Origin rules of the handshake. Local programs send no Origin; pages served from this
    // machine have a loopback origin. Any other origin (also "null", a page opened from a
    // file) needs the user's consent: listed in data.ini "Server/AllowedOrigins"
    // (comma-separated) or allowed when asked. Refused ones get HTTP 403 and no WebSocket.
    enum class OriginDecision { Allowed, Refused, Ask };
    OriginDecision decideOrigin(const QString& origin) const;
    static bool isLoopbackOrigin(const QString& origin);
    // The user's answer for an origin: kept for this run and stored in data.ini
    // ("Server/AllowedOrigins" or "Server/DeniedOrigins").
    void setOriginAllowed(const QString& origin, bool allowed);
    // Tests only: a smaller bound of outgoing data.
    void setMaxOutgoingBytes(qint64 bytes) { m_maxOutgoingBytes = bytes; }

    // Run by the constructor before it listens (start-up frees the port with it); false ends
    // the program with exit code 0. None by default.
    using BeforeListen = std::function<bool(quint16 port)>;
    static void setBeforeListen(BeforeListen beforeListen);

    // `session` must outlive the server.
    WebSocketServer(quint16 port, LightingSession& session, QObject* parent = nullptr,
                    ExitHandler exitHandler = {});
    ~WebSocketServer() override;

    bool isListening() const { return m_listening; }
    quint16 serverPort() const;

    void sendStatusReply(int code, const QString& text);
    void sendDataReply(const QJsonObject& data);
    void sendParamReply(const QJsonObject& data);
    void sendTextLogged(const QString& text);

    // One queued text: parsed as a JSON command and dispatched.
    void parseCommand(const QString& text);

    // Effect commands: each sends its own reply.
    void handleGetSupportedEffects(const QJsonObject& request);
    void handleChangeEffect(const QJsonObject& request);
    void handleChangeParam(const QJsonObject& request);
    void handlePrams(const QJsonObject& request);
    // The current keyboard has a device code and a built-in layout file for it.
    bool deviceIniExists() const;

    // A handler's result code and text for the status reply.
    struct CommandResult {
        int code = 0;
        QString text;
    };
    // "ChangeDevice": validate and store the request, then find, open or switch keyboards.
    CommandResult handleChangeDevice(const QJsonObject& request);
    CommandResult parseDeviceRequest(const QJsonObject& request);
    CommandResult connectFirstDevice();
    // After every "ChangeDevice": the tray tool tip and the keyboard's effect list.
    void refreshAfterChangeDevice();

    // State read and changed by the command handlers.
    QWebSocket* client = nullptr;
    int commandId = 0;
    QString commandName;
    int currentEffectType = korvelin::kEffectNone;
    QStringList messageQueue;
    QList<int> supportedEffects;
    bool deviceReady = false;
    quint16 requestVid = 0;
    quint16 requestPid = 0;
    QString requestCode;
    bool requestIsCable = true;
    QString loadRequest; // the last "ChangeDevice" request, stored as "default/Load" on success

    static bool parsing;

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
    // An origin that is neither local nor known tried to connect and was refused; the user
    // may allow it (setOriginAllowed) for its next attempt. Once per origin and run.
    void originApprovalNeeded(const QString& origin);
    // For the tray: its tool tip after a keyboard change.
    void toolTipChanged(const QString& text);
    void OpenDowns();
    void ProcessWork(int Id, char* Webpram);
    void formUistatic(uchar mstatic);

public Q_SLOTS:
    // A lighting frame mirrored to the page (the effect host keeps their pace).
    void sendPageFrame(const QByteArray& bytes);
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
    // Sends and flushes; a connection whose unsent data passes the bound is closed.
    void sendText(QWebSocket* socket, const QString& text);
    void sendBinary(QWebSocket* socket, const QByteArray& bytes);
    void enforceOutgoingBound(QWebSocket* socket);
    void noteDroppedText();
    void logDroppedTexts();
    void resetSession();
    // Makes `type` the current effect and runs the capture while one is current.
    void switchEffect(int type);

    LightingSession& m_session;
    QWebSocketServer* m_server = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_updateTimer = nullptr;
    bool m_offerOpen = false;
    QList<QWebSocket*> m_connections;
    ExitHandler m_exit;
    bool m_listening = false;
    qint64 m_maxOutgoingBytes = kMaxOutgoingBytes;
    int m_droppedTexts = 0;
    qint64 m_lastDropLog = 0;
    QTimer* m_dropLogTimer = nullptr;
    QSet<QString> m_allowedOrigins; // answered by the user during this run
    QSet<QString> m_deniedOrigins;
    QSet<QString> m_askedOrigins;
};
