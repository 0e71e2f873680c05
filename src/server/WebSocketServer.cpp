#include "server/WebSocketServer.h"

#include "audio/QNotificationClient.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/QAudionDrawThread.h"
#include "server/Replies.h"
#include "update/QCurl.h"
#include "update/QProcessWorkThread.h"
#include "update/SelfReplace.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

bool WebSocketServer::parsing = false;

WebSocketServer::WebSocketServer(quint16 port, QObject* parent, ExitHandler exitHandler)
    : QObject(parent), m_exit(exitHandler ? std::move(exitHandler) : korvelin::terminateProcess) {
    // Frames cross from the draw thread as raw buffers; the receiver owns them.
    qRegisterMetaType<uchar*>("uchar*");
    qRegisterMetaType<uchar>("uchar");

    m_server =
        new QWebSocketServer(QStringLiteral("Echo Server"), QWebSocketServer::NonSecureMode, this);
    m_server->setMaxPendingConnections(kMaxConnections);
    m_pollTimer = new QTimer(this);

    // The capture object is made here, on the GUI thread; its audio probe runs once more.
    captureInstance()->probeAudio();

    updateWorker = new QProcessWorkThread(this);
    connect(this, SIGNAL(ProcessWork(int, char*)), updateWorker, SLOT(on_Work(int, char*)));
    connect(updateWorker, SIGNAL(systemupdata(bool, QString)), this,
            SLOT(on_SysTemUpdata(bool, QString)));
    connect(updateWorker, SIGNAL(workFinish(uchar, QString)), this,
            SLOT(on_workFinish(uchar, QString)));
    connect(updateWorker, SIGNAL(unrarSuccss(uchar, QString)), this,
            SLOT(on_unrarSuccss(uchar, QString)));
    connect(m_pollTimer, SIGNAL(timeout()), this, SLOT(on_InfoWidgetTimeout()));
    m_updateTimer = new QTimer(this);
    m_updateTimer->setSingleShot(true);
    connect(m_updateTimer, &QTimer::timeout, this, &WebSocketServer::checkForUpdate);

    QString text;
    if (m_server->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        m_listening = true;
        connect(m_server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
        text = QStringLiteral(" 插件启动成功 服务端口:%1 已打开").arg(port);
    } else {
        text = QStringLiteral(" 启动端口:%1建立失败! 被其他应用占用,无法启动").arg(port);
    }
    korvelin::writeLog(text);
    if (!m_listening) {
        m_exit(0);
        return;
    }
    // The 20 ms queue timer runs only while texts wait (see processTextMessage), so an idle
    // program does not wake 50 times a second.
    m_pollTimer->setInterval(20);
    // No address, no check: the program never reaches out on its own.
    if (!korvelin::updateVersionUrl().isEmpty())
        m_updateTimer->start(kFirstUpdateCheckMs);
}

WebSocketServer::~WebSocketServer() {
    // Only tests end a server; the pages still connected go with it.
    for (QWebSocket* socket : std::as_const(m_connections)) {
        socket->disconnect(this);
        delete socket;
    }
    m_connections.clear();
    client = nullptr;
}

quint16 WebSocketServer::serverPort() const {
    return m_server->serverPort();
}

void WebSocketServer::onNewConnection() {
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
        connect(socket, SIGNAL(textMessageReceived(QString)), this,
                SLOT(processTextMessage(QString)));
        connect(socket, SIGNAL(disconnected()), this, SLOT(socketDisconnected()));
        connect(socket, SIGNAL(binaryMessageReceived(QByteArray)), this,
                SLOT(onBinaryMessageReceived(QByteArray)));
        m_connections.append(socket);
        client = socket;
        // A page that never closes its old tabs must not exhaust the process: the oldest goes.
        if (m_connections.size() > kMaxConnections)
            m_connections.first()->close();
    }
}

void WebSocketServer::processTextMessage(QString message) {
    auto* sender = qobject_cast<QWebSocket*>(this->sender());
    if (!sender)
        return;
    if (message.contains(QLatin1String("quit")) || message.contains(QLatin1String("close")) ||
        message.contains(QLatin1String("exit"))) {
        m_exit(0);
        return;
    }
    if (message.contains(QLatin1String("ping"))) {
        sender->sendTextMessage(QStringLiteral("{'Cmd':'pong'}"));
        sender->flush();
        return;
    }
    if (message.contains(QLatin1String("version"), Qt::CaseInsensitive)) {
        sender->sendTextMessage(korvelin::kVersionText);
        sender->flush();
        return;
    }
    if (messageQueue.size() >= kMaxQueuedCommands) {
        if (!m_queueOverflowLogged)
            korvelin::writeLog(QStringLiteral("WebSocketServer: command queue full, dropping"));
        m_queueOverflowLogged = true;
        return;
    }
    m_queueOverflowLogged = false;
    messageQueue.append(message);
    if (m_listening && !m_pollTimer->isActive())
        m_pollTimer->start();
}

void WebSocketServer::onBinaryMessageReceived(QByteArray) {}

void WebSocketServer::socketDisconnected() {
    auto* socket = qobject_cast<QWebSocket*>(sender());
    if (!socket)
        return;
    if (socket == client) {
        client->close(QWebSocketProtocol::CloseCodeNormal, QString());
        client = nullptr;
    }
    m_connections.removeAll(socket);
    socket->deleteLater();
    // No page, no effect: the capture stops until a page chooses one again. The keyboard is
    // dropped only after the last frame has left it.
    switchEffect(korvelin::kEffectNone);
    korvelin::waitForDrawThreadIdle();
    if (HID_API* hid = GETUSBINSTANCE)
        hid->resetDevice();
    resetSession();
}

void WebSocketServer::resetSession() {
    deviceReady = false;
    currentEffectType = korvelin::kEffectNone;
    supportedEffects.clear();
    requestVid = 0;
    requestPid = 0;
    requestCode.clear();
    requestIsCable = true;
}

void WebSocketServer::switchEffect(int type) {
    QNotificationClient* capture = captureInstance();
    // The spectrum effect draws from the image analyser, which the capture loop then runs.
    capture->setImageAnalysis(quint16(type) == korvelin::kEffectDynamicSpectrum);
    if (EffectHost::instance()->selectEffect(type))
        capture->startCapture();
    else
        capture->stopCapture();
}

void WebSocketServer::on_InfoWidgetTimeout() {
    if (messageQueue.isEmpty()) {
        m_pollTimer->stop();
        return;
    }
    if (parsing)
        return;
    parsing = true;
    const QString text = messageQueue.takeFirst();
    parseCommand(text);
    parsing = false;
}

void WebSocketServer::sendFrameBytes(const QByteArray& bytes) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (qAbs(now - lastFrameTime) <= 30)
        return;
    if (client) {
        client->sendBinaryMessage(bytes);
        client->flush();
    }
    lastFrameTime = now;
}

void WebSocketServer::on_SendData(uchar* data, int size) {
    // The buffer is ours from here on, sent or dropped.
    if (size > 4 && data)
        sendFrameBytes(QByteArray(reinterpret_cast<const char*>(data), size));
    else
        sendFrameBytes(QByteArrayLiteral("0000"));
    delete[] data;
}

void WebSocketServer::on_SendData(uchar Color_R, uchar Color_G, uchar Color_B) {
    const char bytes[4] = {char(Color_R), char(Color_G), char(Color_B), char(0xFF)};
    sendFrameBytes(QByteArray(bytes, 4));
}

void WebSocketServer::on_workFinish(uchar, QString) {}

void WebSocketServer::on_unrarSuccss(uchar, QString) {}

void WebSocketServer::checkForUpdate() {
    const QString url = korvelin::updateVersionUrl();
    if (url.isEmpty())
        return;
    Q_EMIT ProcessWork(QProcessWorkThread::CheckVersion,
                       QProcessWorkThread::allocParam(url + QStringLiteral("|") +
                                                      korvelin::programDataFolder() +
                                                      QStringLiteral("/DownTemp")));
    m_updateTimer->start(kUpdateCheckPeriodMs);
}

void WebSocketServer::on_SysTemUpdata(bool Succeed, QString ret) {
    // One offer at a time: a daily check may come while the box still waits for an answer.
    if (!Succeed || m_offerOpen)
        return;
    m_offerOpen = true;
    const auto closeOffer = qScopeGuard([this] { m_offerOpen = false; });
    const QStringList parts = ret.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    QString text = korvelin::kAppName + QStringLiteral(" 发现新的版本: v") + parts.value(0);
    auto ask = [this](const QString& message, bool question) {
        if (updateMessageBox)
            return updateMessageBox(message, question);
        QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), message,
                        question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
        return box.exec() == QMessageBox::Yes;
    };
    // A packaged program is not replaced behind the package manager's back.
    if (!korvelin::folderWritable(QFileInfo(updateWorker->installedProgram()).absolutePath())) {
        ask(text + QStringLiteral("\n请使用系统的软件包管理器安装更新"), false);
        return;
    }
    if (!ask(text, true))
        return;
    updateWorker->startUpdateDownload(
        QStringLiteral("%1|%2/DownTemp").arg(parts.value(1), korvelin::programDataFolder()));
}

void WebSocketServer::sendStatusReply(int code, const QString& text) {
    if (!client)
        return; // lost; the command's id and name stay for the next reply
    client->sendTextMessage(
        QString::fromUtf8(korvelin::statusReplyText(commandId, commandName, code, text)));
    client->flush();
    commandId = 0;
    commandName.clear();
}

void WebSocketServer::sendDataReply(const QJsonObject& data) {
    sendTextLogged(QString::fromUtf8(korvelin::dataReplyText(commandId, commandName, data)));
    commandName.clear();
    commandId = 0;
}

void WebSocketServer::sendParamReply(const QJsonObject& data) {
    if (client) {
        client->sendTextMessage(QString::fromUtf8(korvelin::paramReplyText(commandId, data)));
        client->flush();
    }
    commandId = 0;
}

void WebSocketServer::sendTextLogged(const QString& text) {
    korvelin::writeLog(QStringLiteral("WebSendMessg: ") + text);
    if (!client)
        return;
    client->sendTextMessage(text);
    client->flush();
}
