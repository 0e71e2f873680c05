#include "server/WebSocketServer.h"

#include "audio/QNotificationClient.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/UiHooks.h"
#include "effects/LightingSession.h"
#include "server/CommandHandlers.h"
#include "server/CommandParser.h"
#include "server/ControlPort.h"
#include "server/OriginPolicy.h"
#include "server/Replies.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <cstdio>

WebSocketServer::WebSocketServer(quint16 port, korvelin::LightingSession& session,
                                 korvelin::CommandHandlers& commands,
                                 korvelin::OriginPolicy& origins, const korvelin::UiHooks& hooks,
                                 QObject* parent, ExitHandler exitHandler,
                                 const BeforeListen& beforeListen)
    : QObject(parent), m_session(session), m_commands(commands), m_origins(origins), m_hooks(hooks),
      m_exit(exitHandler ? std::move(exitHandler) : [](int code) { QCoreApplication::exit(code); }),
      m_droppedTexts(
          kDropLogIntervalMs,
          [](int count, const QString&) {
              korvelin::writeLog(
                  QStringLiteral("WebSocketServer: command queue full, dropped %1 texts")
                      .arg(count));
          },
          this),
      m_refusedOrigins(
          kDropLogIntervalMs,
          [](int count, const QString& origin) {
              korvelin::writeLog(
                  count == 1
                      ? QStringLiteral("WebSocketServer: refused a connection from origin %1")
                            .arg(korvelin::logSafe(origin))
                      : QStringLiteral(
                            "WebSocketServer: refused %1 connections, the last from origin %2")
                            .arg(count)
                            .arg(korvelin::logSafe(origin)));
          },
          this),
      m_refusedNewcomers(
          kDropLogIntervalMs,
          [](int count, const QString& open) {
              korvelin::writeLog(
                  count == 1
                      ? QStringLiteral("WebSocketServer: %1 connections open, refused a new one")
                            .arg(open)
                      : QStringLiteral("WebSocketServer: %1 connections open, refused %2 new ones")
                            .arg(open)
                            .arg(count));
          },
          this) {
    m_server =
        new QWebSocketServer(QStringLiteral("Echo Server"), QWebSocketServer::NonSecureMode, this);
    m_server->setMaxPendingConnections(kMaxConnections);
    // Listens in front of m_server: only the owner's connections and bounded request heads
    // reach the WebSocket handshake.
    m_port = new korvelin::ControlPort(m_server, this);
    m_pollTimer = new QTimer(this);
    // Answered during the handshake, before any WebSocket exists.
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this,
            &WebSocketServer::checkOrigin);

    // The audio probe runs once more, now that the page can ask.
    m_session.capture().probeAudio();

    connect(m_pollTimer, &QTimer::timeout, this, &WebSocketServer::on_InfoWidgetTimeout);

    if (beforeListen && !beforeListen(port)) {
        m_exit(0);
        return;
    }
    const char* source = nullptr;
    if (m_port->listen(port)) {
        m_listening = true;
        connect(m_server, &QWebSocketServer::newConnection, this,
                &WebSocketServer::onNewConnection);
        source = QT_TRANSLATE_NOOP("WebSocketServer", " 插件启动成功 服务端口:%1 已打开");
    } else {
        source =
            QT_TRANSLATE_NOOP("WebSocketServer", " 启动端口:%1建立失败! 被其他应用占用,无法启动");
    }
    // The log keeps the source text; the pop-up speaks the owner's language.
    const QString text = QCoreApplication::translate("WebSocketServer", source).arg(port);
    if (m_listening)
        m_hooks.showMessage(text);
    korvelin::writeLog(QString::fromUtf8(source).arg(port));
    if (!m_listening) {
        // Someone starting Korvelin from a terminal sees why it ends at once.
        std::fprintf(stderr,
                     "korvelin: cannot listen on 127.0.0.1:%u (%s): another program holds the "
                     "port; end it, or start Korvelin with --port N\n",
                     unsigned(port), m_port->errorString().toLocal8Bit().constData());
        std::fflush(stderr);
        // The pop-up says why the program ends; it has its time on screen first.
        m_hooks.showMessageBeforeExit(text);
        m_exit(0);
        return;
    }
    // The 20 ms queue timer runs only while texts wait (see processTextMessage), so an idle
    // program does not wake 50 times a second.
    m_pollTimer->setInterval(20);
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
    return m_port->port();
}

void WebSocketServer::finishForQuit() {
    m_quitting = true;
    m_pollTimer->stop();
    m_droppedTexts.flush();
    m_refusedOrigins.flush();
    m_refusedNewcomers.flush();
    m_port->flushLogCounts();
}

void WebSocketServer::setPreviewPage(const QByteArray& html) {
    m_port->setPage(html);
}

void WebSocketServer::setLogIntervalMs(int ms) {
    m_droppedTexts.setIntervalMs(ms);
    m_refusedOrigins.setIntervalMs(ms);
    m_refusedNewcomers.setIntervalMs(ms);
}

void WebSocketServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    // The handshake wants its answer now, so an unknown origin is refused at once; the user is
    // asked without blocking, and the page's next attempt gets the answer.
    const QString origin = authenticator->origin();
    using Decision = korvelin::OriginPolicy::Decision;
    const Decision decision = m_origins.decideOrigin(origin);
    authenticator->setAllowed(decision == Decision::Allowed);
    if (decision == Decision::Allowed)
        return;
    // A page that keeps retrying must not rotate the log's history away.
    m_refusedOrigins.note(origin);
    if (korvelin::OriginPolicy::isOpaqueOrigin(origin)) {
        if (!m_toldOpaque) {
            m_toldOpaque = true;
            korvelin::writeLog(
                QStringLiteral("WebSocketServer: a page without an origin of its own (null, "
                               "file://: a local file or a sandboxed frame) is never let in, "
                               "even when allowed or listed in data.ini; the preview page is at "
                               "http://127.0.0.1:%1/")
                    .arg(serverPort()));
        }
        return; // nobody is asked: an answer could not be kept
    }
    if (decision == Decision::Ask)
        offerOriginPrompt(origin);
}

void WebSocketServer::offerOriginPrompt(const QString& origin) {
    // Nobody to ask (no screen): the refusal is the answer, and nothing is remembered.
    if (!m_hooks.askAboutOrigin || !m_origins.beginQuestion(origin))
        return;
    // Not inside the handshake, which is being answered now.
    QMetaObject::invokeMethod(
        this,
        [this, origin] {
            if (m_hooks.askAboutOrigin)
                m_hooks.askAboutOrigin(origin);
            else
                m_origins.originPromptClosed();
        },
        Qt::QueuedConnection);
}

void WebSocketServer::onNewConnection() {
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        if (m_connections.size() >= kMaxConnections) {
            // The pages already connected keep their sessions; the newcomer is turned away.
            // A program that keeps trying must not rotate the log's history away.
            m_refusedNewcomers.note(QString::number(m_connections.size()));
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                          QStringLiteral("too many connections"));
            continue;
        }
        // The control port bounded the read buffer for the request head; messages have
        // their own bound.
        socket->setReadBufferSize(0);
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
        connect(socket, &QWebSocket::textMessageReceived, this,
                &WebSocketServer::processTextMessage);
        connect(socket, &QWebSocket::disconnected, this, &WebSocketServer::socketDisconnected);
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                &WebSocketServer::onBinaryMessageReceived);
        m_connections.append(socket);
        m_tcpSockets.insert(socket,
                            m_port->takeHandedOver(socket->peerAddress(), socket->peerPort()));
        client = socket;
    }
}

void WebSocketServer::processTextMessage(QString message) {
    auto* sender = qobject_cast<QWebSocket*>(this->sender());
    if (!sender || m_quitting)
        return;
    if (message.contains(QLatin1String("quit")) || message.contains(QLatin1String("close")) ||
        message.contains(QLatin1String("exit"))) {
        // The newest work first: a download in progress ends before the exit handler stops
        // the lighting below.
        emit quitRequested();
        m_quitting = true;
        m_exit(0);
        return;
    }
    if (message.contains(QLatin1String("ping"))) {
        sendText(sender, QStringLiteral("{'Cmd':'pong'}"));
        return;
    }
    if (message.contains(QLatin1String("version"), Qt::CaseInsensitive)) {
        sendText(sender, korvelin::kVersionText);
        return;
    }
    if (!makeRoomInQueue(sender)) {
        m_droppedTexts.note();
        return;
    }
    messageQueue.append({sender, message});
    if (m_listening && !m_pollTimer->isActive())
        m_pollTimer->start();
}

bool WebSocketServer::makeRoomInQueue(const QWebSocket* from) {
    const int share = qMax(kMinQueueShare, kMaxQueuedCommands / qMax(1, int(m_connections.size())));
    QHash<const QWebSocket*, int> queued;
    for (const QueuedText& waiting : std::as_const(messageQueue))
        ++queued[waiting.from];
    if (queued.value(from) >= share)
        return false;
    if (messageQueue.size() < kMaxQueuedCommands)
        return true;
    // Full while this page is within its share: a page that filled the queue before others
    // came gives up its newest text. The rest keep their places in arrival order.
    const QWebSocket* greediest = nullptr;
    int most = share;
    for (auto it = queued.cbegin(); it != queued.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            greediest = it.key();
        }
    }
    if (!greediest)
        return false;
    for (qsizetype i = messageQueue.size() - 1; i >= 0; --i) {
        if (messageQueue.at(i).from == greediest) {
            messageQueue.removeAt(i);
            break;
        }
    }
    m_droppedTexts.note();
    return true;
}

void WebSocketServer::sendText(QWebSocket* socket, const QString& text) {
    if (!socket || m_closing.contains(socket))
        return;
    socket->sendTextMessage(text);
    socket->flush();
    enforceOutgoingBound(socket);
}

void WebSocketServer::enforceOutgoingBound(QWebSocket* socket) {
    const qint64 waiting = socket->bytesToWrite();
    if (waiting <= m_maxOutgoingBytes)
        return;
    m_closing.insert(socket);
    korvelin::writeLog(
        QStringLiteral("WebSocketServer: closed a connection that does not read (%1 bytes waiting)")
            .arg(waiting));
    // Later, not inside a send: its disconnection resets the session like any other.
    QMetaObject::invokeMethod(socket, &QWebSocket::abort, Qt::QueuedConnection);
}

void WebSocketServer::onBinaryMessageReceived(QByteArray) {}

void WebSocketServer::socketDisconnected() {
    auto* socket = qobject_cast<QWebSocket*>(sender());
    if (!socket)
        return;
    m_connections.removeAll(socket);
    m_tcpSockets.remove(socket);
    m_closing.remove(socket);
    socket->deleteLater();
    // What it still had waiting would be run for a page that is gone, and hold up the others.
    messageQueue.removeIf([socket](const QueuedText& queued) { return queued.from == socket; });
    if (socket == client) {
        client->close(QWebSocketProtocol::CloseCodeNormal, QString());
        client = nullptr;
        // The replies and frames go back to the newest page still open, which carries on
        // with the session.
        for (auto it = m_connections.crbegin(); it != m_connections.crend(); ++it) {
            if (!m_closing.contains(*it)) {
                client = *it;
                break;
            }
        }
    }
    if (!m_connections.isEmpty())
        return;
    // No page, no effect: the capture stops until a page chooses one again. The keyboard is
    // dropped only after the last frame has left it, and the page's choices go with it.
    m_session.end();
}

void WebSocketServer::on_InfoWidgetTimeout() {
    if (messageQueue.isEmpty()) {
        m_pollTimer->stop();
        return;
    }
    if (parsing)
        return;
    parsing = true;
    const QString text = messageQueue.takeFirst().text;
    parseCommand(text);
    parsing = false;
}

void WebSocketServer::sendPageFrame(const QByteArray& bytes) {
    QWebSocket* socket = client;
    if (!socket || m_closing.contains(socket))
        return;
    if (m_pageFrames.send(socket, m_tcpSockets.value(socket), bytes))
        enforceOutgoingBound(socket);
}

void WebSocketServer::parseCommand(const QString& text) {
    const korvelin::ParsedCommand parsed = korvelin::parseCommand(text);
    if (parsed.refusal) {
        // Its id is not read: the reply carries the address left before it (999 without one).
        sendReply(*parsed.refusal);
        return;
    }
    const korvelin::CommandRequest& request = parsed.request;
    m_replyAddress = {request.id, request.name};
    std::optional<korvelin::CommandOutcome> outcome = m_commands.devices.handle(request);
    if (!outcome)
        outcome = m_commands.effects.handle(request);
    if (!outcome)
        return; // unknown: the address stays for the next reply
    for (const korvelin::CommandReply& reply : std::as_const(outcome->replies))
        sendReply(reply);
    if (outcome->toolTip)
        emit toolTipChanged(*outcome->toolTip);
}

void WebSocketServer::sendReply(const korvelin::CommandReply& reply) {
    using Form = korvelin::CommandReply::Form;
    const bool delivered = client != nullptr;
    // A status reply with no page to go to is not even written; its address stays.
    if (delivered || reply.form != Form::Status) {
        const QString text = QString::fromUtf8(korvelin::replyText(m_replyAddress, reply));
        if (reply.form == Form::Data)
            korvelin::writeLog(QStringLiteral("WebSendMessg: ") + text);
        sendText(client, text);
    }
    m_replyAddress = korvelin::addressAfter(m_replyAddress, reply, delivered);
}

void WebSocketServer::sendStatusReply(int code, const QString& text) {
    sendReply(korvelin::CommandReply::status(code, text));
}

void WebSocketServer::on_HidDevicein() {
    m_commands.devices.keyboardArrived();
}

void WebSocketServer::on_HidDeviceOut() {
    m_commands.devices.keyboardRemoved();
}
