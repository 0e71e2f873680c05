#pragma once

#include "effects/EffectTypes.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <functional>

class QProcessWorkThread;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// The one channel to the configurator page: ws://127.0.0.1:<port>. It drives the layers
// below it (device manager, capture object, effect host); what it must tell the tray it
// says through signals, which start-up connects.
class WebSocketServer : public QObject {
    Q_OBJECT
public:
    using ExitHandler = std::function<void(int)>;

    // Bounds that keep a flooding page from growing memory without limit.
    static constexpr qint64 kMaxIncomingMessageBytes = 64 * 1024;
    static constexpr int kMaxQueuedCommands = 256;
    static constexpr int kMaxConnections = 32;

    explicit WebSocketServer(quint16 port, QObject* parent = nullptr, ExitHandler exitHandler = {});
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
    qint64 lastFrameTime = 0;
    QStringList messageQueue;
    QList<int> supportedEffects;
    bool deviceReady = false;
    quint16 requestVid = 0;
    quint16 requestPid = 0;
    QString requestCode;
    bool requestIsCable = true;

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
    // For the tray: its tool tip after a keyboard change.
    void toolTipChanged(const QString& text);
    void OpenDowns();
    void ProcessWork(int Id, char* Webpram);
    void formUistatic(uchar mstatic);

public Q_SLOTS:
    void on_SendData(uchar* data, int size);
    void on_SendData(uchar Color_R, uchar Color_G, uchar Color_B);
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
    void sendFrameBytes(const QByteArray& bytes);
    void resetSession();
    // Makes `type` the current effect and runs the capture while one is current.
    void switchEffect(int type);

    QWebSocketServer* m_server = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_updateTimer = nullptr;
    bool m_offerOpen = false;
    QList<QWebSocket*> m_connections;
    ExitHandler m_exit;
    bool m_listening = false;
    bool m_queueOverflowLogged = false;
};
