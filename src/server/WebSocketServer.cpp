#include "server/WebSocketServer.h"

#include "audio/QNotificationClient.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "effects/LightingSession.h"
#include "server/CommandHandlers.h"
#include "server/CommandParser.h"
#include "server/ControlPort.h"
#include "server/Replies.h"
#include "update/QCurl.h"
#include "update/QMessgeDlg.h"
#include "update/QProcessWorkThread.h"
#include "update/SelfReplace.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QMessageBox>
#include <QMetaMethod>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <cstdio>

namespace {

QString normalOrigin(const QString& origin) {
    return origin.trimmed().toLower();
}

// A data.ini list: one comma-separated text, or the list QSettings makes of it unquoted.
QStringList originList(const QStringList& parts) {
    QStringList origins;
    for (const QString& part : parts)
        if (!part.trimmed().isEmpty())
            origins.append(normalOrigin(part));
    return origins;
}

// Marks a connection being closed by Korvelin: nothing more is sent to it.
constexpr char kClosingProperty[] = "korvelinClosing";

} // namespace

WebSocketServer::WebSocketServer(quint16 port, LightingSession& session, CommandHandlers& commands,
                                 korvelin::OriginSettings origins, korvelin::UpdateSettings update,
                                 QObject* parent, ExitHandler exitHandler,
                                 const BeforeListen& beforeListen)
    : QObject(parent), m_session(session), m_commands(commands), m_originSettings(origins),
      m_updateSettings(update),
      m_exit(exitHandler ? std::move(exitHandler) : korvelin::terminateProcess),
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

    updateWorker = new QProcessWorkThread(m_updateSettings, this);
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

    if (beforeListen && !beforeListen(port)) {
        m_exit(0);
        return;
    }
    QString text;
    if (m_port->listen(port)) {
        m_listening = true;
        connect(m_server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
        text = QStringLiteral(" 插件启动成功 服务端口:%1 已打开").arg(port);
    } else {
        text = QStringLiteral(" 启动端口:%1建立失败! 被其他应用占用,无法启动").arg(port);
    }
    korvelin::popupMessage(text);
    korvelin::writeLog(text);
    if (!m_listening) {
        // Someone starting Korvelin from a terminal sees why it ends at once.
        std::fprintf(stderr,
                     "korvelin: cannot listen on 127.0.0.1:%u (%s): another program holds the "
                     "port; end it, or start Korvelin with --port N\n",
                     unsigned(port), m_port->errorString().toLocal8Bit().constData());
        std::fflush(stderr);
        // The pop-up says why the program ends; it stays its two seconds first.
        QEventLoop wait;
        QTimer::singleShot(QMessgeDlg::kShowMs, Qt::PreciseTimer, &wait, &QEventLoop::quit);
        wait.exec();
        m_exit(0);
        return;
    }
    // The 20 ms queue timer runs only while texts wait (see processTextMessage), so an idle
    // program does not wake 50 times a second.
    m_pollTimer->setInterval(20);
    // No address, no check: the program never reaches out on its own.
    if (!m_updateSettings.versionUrl().isEmpty())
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
    return m_port->port();
}

void WebSocketServer::setPreviewPage(const QByteArray& html) {
    m_port->setPage(html);
}

void WebSocketServer::setLogIntervalMs(int ms) {
    m_droppedTexts.setIntervalMs(ms);
    m_refusedOrigins.setIntervalMs(ms);
    m_refusedNewcomers.setIntervalMs(ms);
}

bool WebSocketServer::isLoopbackOrigin(const QString& origin) {
    const QUrl url(normalOrigin(origin));
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    const QString host = url.host();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool WebSocketServer::isOpaqueOrigin(const QString& origin) {
    const QString key = normalOrigin(origin);
    if (key.isEmpty())
        return false; // no Origin at all: not a browser page
    const QUrl url(key);
    return key == QLatin1String("null") || !url.isValid() || url.scheme().isEmpty() ||
           url.scheme() == QLatin1String("file") || url.host().isEmpty();
}

WebSocketServer::OriginDecision WebSocketServer::decideOrigin(const QString& origin) const {
    const QString key = normalOrigin(origin);
    if (key.isEmpty() || isLoopbackOrigin(key))
        return OriginDecision::Allowed;
    // Whatever the lists or the user said: every local file and sandboxed frame shares it.
    if (isOpaqueOrigin(key))
        return OriginDecision::Refused;
    if (m_allowedOrigins.contains(key) ||
        originList(m_originSettings.origins(korvelin::OriginSettings::Allowed)).contains(key))
        return OriginDecision::Allowed;
    if (m_deniedOrigins.contains(key) ||
        originList(m_originSettings.origins(korvelin::OriginSettings::Denied)).contains(key))
        return OriginDecision::Refused;
    return isAskableOrigin(key) ? OriginDecision::Ask : OriginDecision::Refused;
}

bool WebSocketServer::isAskableOrigin(const QString& origin) {
    const QUrl url(normalOrigin(origin), QUrl::StrictMode);
    // 253: the longest host name DNS has.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.host().size() <= 253 && url.userInfo().isEmpty() && url.path().isEmpty() &&
           !url.hasQuery() && !url.hasFragment();
}

void WebSocketServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    // The handshake wants its answer now, so an unknown origin is refused at once; the user is
    // asked without blocking, and the page's next attempt gets the answer.
    const QString origin = authenticator->origin();
    const OriginDecision decision = decideOrigin(origin);
    authenticator->setAllowed(decision == OriginDecision::Allowed);
    if (decision == OriginDecision::Allowed)
        return;
    // A page that keeps retrying must not rotate the log's history away.
    m_refusedOrigins.note(origin);
    if (isOpaqueOrigin(origin)) {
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
    if (decision == OriginDecision::Ask)
        offerOriginPrompt(origin);
}

void WebSocketServer::offerOriginPrompt(const QString& origin) {
    // Nobody to ask (no screen): the refusal is the answer, and nothing is remembered.
    if (!isSignalConnected(QMetaMethod::fromSignal(&WebSocketServer::originApprovalNeeded)))
        return;
    const QString key = normalOrigin(origin);
    // A page that opens many origins gets one window, and a user who closes it gets a rest;
    // an origin not asked now is asked on a later attempt.
    if (m_promptOpen || m_askedOrigins.contains(key))
        return;
    if (m_sincePromptClosed.isValid() && m_sincePromptClosed.elapsed() < m_promptIntervalMs)
        return;
    m_askedOrigins.append(key);
    if (m_askedOrigins.size() > kMaxAskedOrigins)
        m_askedOrigins.removeFirst();
    m_promptOpen = true;
    QMetaObject::invokeMethod(
        this, [this, origin] { emit originApprovalNeeded(origin); }, Qt::QueuedConnection);
}

void WebSocketServer::originPromptClosed() {
    m_promptOpen = false;
    m_sincePromptClosed.start();
}

void WebSocketServer::setOriginAllowed(const QString& origin, bool allowed) {
    const QString key = normalOrigin(origin);
    if (key.isEmpty())
        return;
    if (isOpaqueOrigin(key)) {
        korvelin::writeLog(QStringLiteral("WebSocketServer: an answer for a page without an "
                                          "origin of its own (null, file://) is not kept"));
        return;
    }
    (allowed ? m_allowedOrigins : m_deniedOrigins).insert(key);
    (allowed ? m_deniedOrigins : m_allowedOrigins).remove(key);
    const auto which =
        allowed ? korvelin::OriginSettings::Allowed : korvelin::OriginSettings::Denied;
    QStringList list = originList(m_originSettings.origins(which));
    if (!list.contains(key)) {
        list.append(key);
        m_originSettings.storeOrigins(which, list);
    }
    korvelin::writeLog(QStringLiteral("WebSocketServer: origin %1 %2 by the user")
                           .arg(korvelin::logSafe(origin),
                                allowed ? QStringLiteral("allowed") : QStringLiteral("denied")));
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
        connect(socket, SIGNAL(textMessageReceived(QString)), this,
                SLOT(processTextMessage(QString)));
        connect(socket, SIGNAL(disconnected()), this, SLOT(socketDisconnected()));
        connect(socket, SIGNAL(binaryMessageReceived(QByteArray)), this,
                SLOT(onBinaryMessageReceived(QByteArray)));
        m_connections.append(socket);
        client = socket;
    }
}

void WebSocketServer::processTextMessage(QString message) {
    auto* sender = qobject_cast<QWebSocket*>(this->sender());
    if (!sender)
        return;
    if (message.contains(QLatin1String("quit")) || message.contains(QLatin1String("close")) ||
        message.contains(QLatin1String("exit"))) {
        // The newest thread first: a download in progress ends before the exit handler
        // stops the lighting below.
        updateWorker->stop();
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
    if (!socket || socket->property(kClosingProperty).toBool())
        return;
    socket->sendTextMessage(text);
    socket->flush();
    enforceOutgoingBound(socket);
}

void WebSocketServer::sendBinary(QWebSocket* socket, const QByteArray& bytes) {
    if (!socket || socket->property(kClosingProperty).toBool())
        return;
    socket->sendBinaryMessage(bytes);
    socket->flush();
    enforceOutgoingBound(socket);
}

void WebSocketServer::enforceOutgoingBound(QWebSocket* socket) {
    const qint64 waiting = socket->bytesToWrite();
    if (waiting <= m_maxOutgoingBytes)
        return;
    socket->setProperty(kClosingProperty, true);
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
    socket->deleteLater();
    // What it still had waiting would be run for a page that is gone, and hold up the others.
    messageQueue.removeIf([socket](const QueuedText& queued) { return queued.from == socket; });
    if (socket == client) {
        client->close(QWebSocketProtocol::CloseCodeNormal, QString());
        client = nullptr;
        // The replies and frames go back to the newest page still open, which carries on
        // with the session.
        for (auto it = m_connections.crbegin(); it != m_connections.crend(); ++it) {
            if (!(*it)->property(kClosingProperty).toBool()) {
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
    sendBinary(client, bytes);
}

void WebSocketServer::on_workFinish(uchar, QString) {}

void WebSocketServer::on_unrarSuccss(uchar, QString) {}

void WebSocketServer::checkForUpdate() {
    const QString url = m_updateSettings.versionUrl();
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
    // Nobody is asked about a download that would be refused after the Yes.
    if (const QString problem = korvelin::downloadAddressProblem(parts.value(1));
        !problem.isEmpty()) {
        korvelin::writeLog(QStringLiteral("WebSocketServer: version %1 not offered: %2")
                               .arg(korvelin::logSafe(parts.value(0)), korvelin::logSafe(problem)));
        return;
    }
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
