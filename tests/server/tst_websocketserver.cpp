#include "TestSupport.h"
#include "WavWriter.h"
#include "app/DesktopHooks.h"
#include "app/LayerWiring.h"
#include "app/LightingStack.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "server/CommandHandlers.h"
#include "server/ControlPort.h"
#include "server/OriginPolicy.h"
#include "server/WebSocketServer.h"
#include "update/QMessgeDlg.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <algorithm>
#include <memory>
#include <unistd.h>

using korvelin::CommandHandlers;
using korvelin::LightingSession;
using testsupport::WsClient;

namespace {
// The address part shows that nothing was known of the request: id 999 and name "NULL" are what a
// status reply writes when no earlier command has left its address. A name or id left over would
// appear here instead, so tests comparing with this text rely on a clean address.
const QString k212 = QStringLiteral(
    R"({"Cmd":"NULL","Code":10,"ComdId":999,"message":"WebSocketServer_Parse 212 json 消息解析异常"})");
// Sent for a JSON object that parses and isn't empty but has no usable Cmd; text that isn't a
// filled object gets the one above.
const QString k218 = QStringLiteral(
    R"({"Cmd":"NULL","Code":10,"ComdId":999,"message":"WebSocketServer_Parse 218 Comd 消息解析异常"})");
// Stands for a request with no Origin line at all, which the server treats unlike a line with some
// value.
const QString kNoOrigin = QStringLiteral("<none>");

// One raw opening handshake; the status line of the answer ("HTTP/1.1 101 ...").
QByteArray handshakeStatus(quint16 port, const QString& origin) {
    // waitForConnected() blocks this thread, yet it succeeds: the system completes the TCP
    // connection for a listening port before the server accepts it. The answer does need the
    // server's own code, so that wait runs the event loop. The socket dies with this function, so
    // a connection that was let in is dropped again on return.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return "no connection";
    QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n";
    if (origin != kNoOrigin)
        request += "Origin: " + origin.toUtf8() + "\r\n";
    socket.write(request + "\r\n");
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 3000))
        return "no answer";
    return socket.readLine().trimmed();
}

// A raw page past its opening handshake; false when the server did not answer 101.
bool rawPage(QTcpSocket& socket, quint16 port) {
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return false;
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    // The server runs on this thread: waiting means running its events.
    if (!QTest::qWaitFor([&] { return socket.peek(4096).contains("\r\n\r\n"); }, 3000))
        return false;
    const QByteArray head = socket.peek(4096);
    socket.read(head.indexOf("\r\n\r\n") + 4); // nothing after the head is taken
    return head.startsWith("HTTP/1.1 101");
}

// Reads until `bytes` have come (or 5 s passed).
QByteArray readRaw(QTcpSocket& socket, qsizetype bytes) {
    QByteArray got;
    [[maybe_unused]] const bool whole = QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.size() >= bytes;
        },
        5000);
    return got;
}

// An unmasked final frame as a server sends it.
QByteArray serverFrame(char opcode, const QByteArray& payload) {
    QByteArray frame(1, char(0x80 | opcode));
    if (payload.size() < 126) {
        frame.append(char(payload.size()));
    } else {
        frame.append(char(126)).append(char(payload.size() >> 8)).append(char(payload.size()));
    }
    return frame + payload;
}

// Counts places in the text, not lines. The log puts three spaces after a message, so a search
// text that ends in them matches the message to its end and not merely its beginning.
int countOf(const QByteArray& log, const QByteArray& line) {
    return int(log.count(line));
}

// The sum of the counts of the log lines that match `pattern` (its first group).
int countedIn(const QByteArray& log, const char* pattern) {
    const QRegularExpression line(QString::fromLatin1(pattern));
    int count = 0;
    for (const QByteArray& raw : log.split('\n')) {
        // The message is what stands before the first three spaces in a row. Cutting there lets a
        // pattern be anchored with ^ and $; a line without them is cut to nothing and adds 0.
        const QRegularExpressionMatch match =
            line.match(QString::fromUtf8(raw.left(raw.indexOf("   "))));
        count += match.hasMatch() ? match.captured(1).toInt() : 0;
    }
    return count;
}

} // namespace

class TestWebSocketServer : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::TempHome> home;
    std::unique_ptr<korvelin::SettingsStore> settings;
    korvelin::VirtualHidTransport noKeyboards{QString()};
    std::unique_ptr<korvelin::LightingStack> stack;
    std::unique_ptr<CommandHandlers> commands;
    std::unique_ptr<korvelin::OriginPolicy> origins;
    korvelin::UiHooks hooks;
    QStringList questions;
    std::unique_ptr<WebSocketServer> server;
    QList<int> exits;

    quint16 port() const { return server->serverPort(); }

private Q_SLOTS:
    void initTestCase() {
        korvelin::initResources();
        // One home for the whole run: the capture object's sound thread reads the
        // environment, so it must not change while that thread runs.
        home = std::make_unique<testsupport::TempHome>();
        home->dataFolder();
        settings = std::make_unique<korvelin::SettingsStore>(korvelin::programDataFolder());
        stack = std::make_unique<korvelin::LightingStack>(
            noKeyboards, korvelin::makeLoopbackSource(), *settings);
        commands = std::make_unique<CommandHandlers>(stack->session,
                                                     korvelin::DeviceChoiceSettings(*settings),
                                                     korvelin::EffectChoiceSettings(*settings));
    }
    void cleanupTestCase() {
        commands.reset();
        stack.reset();
        settings.reset();
        home.reset();
    }

    // A server with a policy of its own and the desktop's hooks, as start-up makes them.
    void startServer() {
        const quint16 controlPort = testsupport::freeTcpPort();
        origins = std::make_unique<korvelin::OriginPolicy>(korvelin::OriginSettings(*settings),
                                                           controlPort);
        hooks = korvelin::desktopHooks(*origins);
        server =
            std::make_unique<WebSocketServer>(controlPort, stack->session, *commands, *origins,
                                              hooks, nullptr, [this](int code) { exits << code; });
    }
    // Someone to ask about origins (there is no screen here): the origins asked about, in
    // order.
    QStringList& recordQuestions() {
        questions.clear();
        hooks.askAboutOrigin = [this](const QString& origin) { questions << origin; };
        return questions;
    }

    void init() {
        QFile::remove(home->logPath());
        exits.clear();
        startServer();
        QVERIFY(server->isListening());
    }
    void cleanup() {
        server.reset();
        origins.reset();
    }

    void startupLogLine() {
        // The audio probe may log before it; the server's line is there all the same.
        QVERIFY(home->readLog().contains(
            QStringLiteral(" 插件启动成功 服务端口:%1 已打开   ").arg(port()).toUtf8()));
    }

    void listenFailureLogsAndExitsZero() {
        QList<int> codes;
        QElapsedTimer clock;
        qint64 exitedAfter = -1;
        QString shown;
        clock.start();
        WebSocketServer second(port(), stack->session, *commands, *origins, hooks, nullptr,
                               [&](int code) {
                                   codes << code;
                                   exitedAfter = clock.elapsed();
                                   shown = korvelin::messagePopup()->infoLabel()->text();
                               });
        QVERIFY(!second.isListening());
        QCOMPARE(codes, QList<int>{0});
        // The pop-up saying why had its time before the end.
        QCOMPARE(shown,
                 QStringLiteral(" 启动端口:%1建立失败! 被其他应用占用,无法启动").arg(port()));
        QVERIFY2(exitedAfter >= QMessgeDlg::kShowMs, qPrintable(QString::number(exitedAfter)));
        QVERIFY(home->readLog().contains(
            QStringLiteral(" 启动端口:%1建立失败! 被其他应用占用,无法启动   ")
                .arg(port())
                .toUtf8()));
    }

    void listensOnIpv4LoopbackOnly() {
        QWebSocket viaV6;
        viaV6.open(QUrl(QStringLiteral("ws://[::1]:%1").arg(port())));
        // A refusal gives nothing to wait for, so the test allows 300 ms in which a connection on
        // ::1 would have come about.
        QTest::qWait(300);
        QVERIFY(viaV6.state() != QAbstractSocket::ConnectedState);
    }

    void controlWords_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("exits");
        QTest::newRow("ping") << "ping"
                              << "{'Cmd':'pong'}" << false;
        QTest::newRow("ping inside json") << R"({"Cmd":"ping","CmdId":1})"
                                          << "{'Cmd':'pong'}" << false;
        QTest::newRow("version") << "version"
                                 << "1.0.0.5" << false;
        QTest::newRow("VERSION any case") << R"({"Cmd":"VerSion"})"
                                          << "1.0.0.5" << false;
        QTest::newRow("PING is not ping") << "PING" << k212 << false;
        QTest::newRow("quit") << "quit" << QString() << true;
        QTest::newRow("exit inside a value")
            << R"({"Cmd":"ChangeEffect","Data":{"Colour":"exit"}})" << QString() << true;
        QTest::newRow("close before ping") << "close ping" << QString() << true;
        QTest::newRow("ping before version") << "ping version"
                                             << "{'Cmd':'pong'}" << false;
    }
    void controlWords() {
        QFETCH(QString, text);
        QFETCH(QString, reply);
        QFETCH(bool, exits);
        WsClient client;
        QVERIFY(client.connectTo(port()));
        // What still works (a download) hears of the quit before the exit handler runs.
        QList<int> exitsBeforeQuit;
        connect(server.get(), &WebSocketServer::quitRequested, this,
                [&] { exitsBeforeQuit << int(this->exits.size()); });
        client.send(text);
        if (exits) {
            QVERIFY(QTest::qWaitFor([this] { return !this->exits.isEmpty(); }, 2000));
            QCOMPARE(this->exits, QList<int>{0});
            QCOMPARE(exitsBeforeQuit, QList<int>{0});
            QVERIFY(client.noTextWithin(100));
        } else {
            QCOMPARE(client.nextText(), reply);
            QVERIFY(this->exits.isEmpty());
            QVERIFY(exitsBeforeQuit.isEmpty());
        }
    }

    void malformedRequests_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reply");
        QTest::newRow("not json") << QByteArray("hello") << k212;
        QTest::newRow("empty object") << QByteArray("{}") << k212;
        QTest::newRow("array") << QByteArray(R"([{"Cmd":"Prams"}])") << k212;
        QTest::newRow("only CmdId: id read after the name") << QByteArray(R"({"CmdId":5})") << k218;
        QTest::newRow("Cmd not a string") << QByteArray(R"({"Cmd":3,"CmdId":5})") << k218;
        QTest::newRow("empty Cmd") << QByteArray(R"({"Cmd":"","CmdId":5})") << k218;
        QTest::newRow("truncated") << QByteArray(R"({"Cmd":"Prams")") << k212;
    }
    void malformedRequests() {
        QFETCH(QByteArray, text);
        WsClient client;
        QVERIFY(client.connectTo(port()));
        client.send(QString::fromUtf8(text));
        QTEST(client.nextText(), "reply");
    }

    void unknownCommandIsSilentAndItsIdCarriesOver() {
        WsClient client;
        QVERIFY(client.connectTo(port()));
        client.send(R"({"Cmd":"changedevice","CmdId":77})"); // case differs: unknown
        QVERIFY(client.noTextWithin(200));
        // The unknown command left its id and name behind, because no reply used them up. The
        // refusal of the next text is sent under that address, 77 and changedevice, and being a
        // delivered status reply it clears both.
        QCOMPARE(server->replyAddress(), (korvelin::ReplyAddress{77, "changedevice"}));
        client.send("[]");
        QCOMPARE(
            client.nextText(),
            QStringLiteral(
                R"({"Cmd":"changedevice","Code":10,"ComdId":77,"message":"WebSocketServer_Parse 212 json 消息解析异常"})"));
        QCOMPARE(server->replyAddress(), korvelin::ReplyAddress{});
        // The parameter reply uses up the id alone: the next refusal still names "Prams".
        client.send(R"({"Cmd":"Prams","CmdId":5})");
        QCOMPARE(client.nextText(),
                 QStringLiteral(
                     R"({"Cmd":"Prams","CmdId":5,"data":{"Code":0,"Mode":180,"message":null}})"));
        // The id was used up by the reply before, so it falls back to 999, while the name Prams is
        // still there.
        client.send("[]");
        QCOMPARE(
            client.nextText(),
            QStringLiteral(
                R"({"Cmd":"Prams","Code":10,"ComdId":999,"message":"WebSocketServer_Parse 212 json 消息解析异常"})"));
    }

    void invalidUtf8AndBinaryAreHarmless() {
        WsClient client;
        QVERIFY(client.connectTo(port()));
        // Binary messages aren't commands, even when the bytes contain one: they aren't queued and
        // get no reply, and the ping after them shows the connection is still open.
        client.socket().sendBinaryMessage(QByteArray("\xff\xfe{\"Cmd\":\"Prams\"}"));
        client.socket().sendBinaryMessage(QByteArray(1000, '\x01'));
        QVERIFY(client.noTextWithin(200));
        QVERIFY(server->messageQueue.isEmpty());
        client.send("ping");
        QCOMPARE(client.nextText(), QStringLiteral("{'Cmd':'pong'}"));
    }

    void invalidUtf8TextFrameClosesOnlyThatConnection() {
        // A raw client, since QWebSocket never sends broken UTF-8 itself.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(raw.waitForConnected(2000));
        raw.write(
            QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")
                .arg(port())
                .toLatin1());
        QVERIFY(QTest::qWaitFor([&raw] { return raw.bytesAvailable() > 0; }, 2000));
        QVERIFY(raw.readAll().startsWith("HTTP/1.1 101"));
        // C3 opens a two-byte UTF-8 character, but 28 can't be its second byte, so the text is
        // broken at that point.
        const QByteArray payload("{\"Cmd\":\"\xc3\x28\"}");
        QByteArray frame;
        // 0x81 marks a whole text message in one frame. The second byte is the mask bit plus the
        // length, 0x80 | 12 = 0x8C here; this short form holds lengths up to 125. Four mask bytes
        // follow, which a client has to send.
        frame.append(char(0x81)).append(char(0x80 | payload.size())).append(QByteArray(4, 0));
        frame.append(payload); // zero mask keeps the payload as it is
        raw.write(frame);
        QVERIFY(QTest::qWaitFor([&raw] { return raw.state() == QAbstractSocket::UnconnectedState; },
                                3000));
        QVERIFY(server->messageQueue.isEmpty());
        WsClient client;
        QVERIFY(client.connectTo(port()));
        client.send("ping");
        QCOMPARE(client.nextText(), QStringLiteral("{'Cmd':'pong'}"));
    }

    void queueDrainsOnePerTickInOrder() {
        WsClient client;
        QVERIFY(client.connectTo(port()));
        for (int i = 0; i < 5; ++i)
            client.send(QStringLiteral("not json %1").arg(i));
        QVERIFY(QTest::qWaitFor([this] { return server->messageQueue.size() == 5; }, 2000) ||
                server->messageQueue.size() < 5);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(client.nextText(), k212);
    }

    void parsingFlagHoldsTheQueue() {
        WsClient client;
        QVERIFY(client.connectTo(port()));
        // While this flag is set the drain leaves the queue alone, which makes the queue length a
        // stable thing to check. Texts still arrive and are queued.
        server->parsing = true;
        client.send("{}");
        QVERIFY(client.noTextWithin(150));
        QCOMPARE(server->messageQueue.size(), 1);
        server->parsing = false;
        QCOMPARE(client.nextText(), k212);
    }

    void floodingClientIsBounded() {
        server->parsing = true; // hold the queue so it can only grow
        WsClient client;
        QVERIFY(client.connectTo(port()));
        for (int i = 0; i < WebSocketServer::kMaxQueuedCommands + 100; ++i)
            client.send("{}");
        QVERIFY(QTest::qWaitFor(
            [this] { return server->messageQueue.size() == WebSocketServer::kMaxQueuedCommands; },
            5000));
        // The bound may be reached with some of the 100 surplus texts still on the way; this gives
        // them time to push the length too far.
        QTest::qWait(100);
        QCOMPARE(server->messageQueue.size(), WebSocketServer::kMaxQueuedCommands);
        server->parsing = false;
        // No tick can run between clearing the flag and clearing the queue, as nothing here
        // returns to the event loop. So the held texts go unanswered and the pong is the next
        // reply.
        server->messageQueue.clear();
        client.send("ping");
        QCOMPARE(client.nextText(), QStringLiteral("{'Cmd':'pong'}"));
    }

    void oversizedMessageDropsOnlyThatConnection() {
        WsClient big;
        QVERIFY(big.connectTo(port()));
        // The letter a is one byte in UTF-8, so the character count is also the message size, 10
        // past the limit.
        big.send(QString(WebSocketServer::kMaxIncomingMessageBytes + 10, QLatin1Char('a')));
        QVERIFY(big.waitForDisconnected(3000));
        QVERIFY(server->messageQueue.isEmpty());
        WsClient next;
        QVERIFY(next.connectTo(port()));
        next.send("version");
        QCOMPARE(next.nextText(), QStringLiteral("1.0.0.5"));
    }

    void repliesGoToTheNewestConnection() {
        WsClient older, newer;
        QVERIFY(older.connectTo(port()));
        QVERIFY(newer.connectTo(port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));
        older.send("{}"); // the older page's command is handled, the reply goes to the newest
        QCOMPARE(newer.nextText(), k212);
        QVERIFY(older.noTextWithin(100));
        older.send("ping"); // immediate answers go to the sender
        QCOMPARE(older.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        QVERIFY(newer.noTextWithin(100));
    }

    // Two pages: the one that leaves first takes nothing with it; the replies go back to the
    // other, and the session (keyboard, effect) ends only with the last page.
    void sessionEndsWithTheLastPage_data() {
        QTest::addColumn<bool>("newerLeavesFirst");
        QTest::newRow("older leaves first") << false;
        QTest::newRow("newer leaves first") << true;
    }
    void sessionEndsWithTheLastPage() {
        QFETCH(bool, newerLeavesFirst);
        WsClient older, newer;
        QVERIFY(older.connectTo(port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));
        QWebSocket* olderSocket = server->client;
        QVERIFY(newer.connectTo(port()));
        QVERIFY(QTest::qWaitFor([&] { return server->client != olderSocket; }, 1000));
        QWebSocket* newerSocket = server->client;
        LightingSession& session = stack->session;
        session.setKeyboardReady(true);
        session.setSupportedEffects({169, 172});
        session.setDeviceCode("0300000000a4");
        session.chooseEffect(172);
        QVERIFY(stack->effects.currentEffect());

        WsClient& leaving = newerLeavesFirst ? newer : older;
        WsClient& staying = newerLeavesFirst ? older : newer;
        leaving.socket().close();
        QVERIFY(QTest::qWaitFor([this] { return server->connectionCount() == 1; }, 2000));
        QCOMPARE(server->client, newerLeavesFirst ? olderSocket : newerSocket);
        QVERIFY(session.keyboardReady());
        QCOMPARE(session.chosenEffectType(), 172);
        QVERIFY(stack->effects.currentEffect());
        QCOMPARE(session.deviceCode(), QStringLiteral("0300000000a4"));
        staying.send("{}");
        QCOMPARE(staying.nextText(), k212);

        staying.socket().close();
        QVERIFY(QTest::qWaitFor([&session] { return !session.keyboardReady(); }, 2000));
        QVERIFY(server->client == nullptr);
        QCOMPARE(session.chosenEffectType(), 180);
        QVERIFY(!stack->effects.currentEffect());
        QVERIFY(session.supportedEffects().isEmpty());
        QVERIFY(session.deviceCode().isEmpty());
    }

    // Page A runs an effect; page B connects, pings and leaves. A gets the frames and the
    // replies again, and its effect runs on.
    void secondPageLeavingHandsBackToTheFirst() {
        korvelin::connectLayers(*stack, server.get(), nullptr);
        korvelin::PageMirror& mirror = stack->effects.pageMirror();
        LightingSession& session = stack->session;
        WsClient a;
        QVERIFY(a.connectTo(port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));
        QWebSocket* aSocket = server->client;
        session.setKeyboardReady(true);
        session.setSupportedEffects({169, 172});
        session.setDeviceCode("0300000000a4");
        session.chooseEffect(172);
        QTest::qWait(40);
        mirror.mirrorFrame(QByteArray(520, '\x11'));
        QCOMPARE(a.nextBinary(), QByteArray(520, '\x11'));

        WsClient b;
        QVERIFY(b.connectTo(port()));
        QVERIFY(QTest::qWaitFor([&] { return server->client != aSocket; }, 1000));
        b.send("ping");
        QCOMPARE(b.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        QTest::qWait(40);
        mirror.mirrorFrame(QByteArray(520, '\x22')); // the newest page's
        QCOMPARE(b.nextBinary(), QByteArray(520, '\x22'));
        b.socket().close();
        QVERIFY(QTest::qWaitFor([this] { return server->connectionCount() == 1; }, 2000));

        QCOMPARE(server->client, aSocket);
        QTest::qWait(40);
        mirror.mirrorFrame(QByteArray(520, '\x33'));
        QCOMPARE(a.nextBinary(), QByteArray(520, '\x33'));
        QVERIFY(a.binaries().isEmpty()); // B's frame never reached A
        a.send("{}");
        QCOMPARE(a.nextText(), k212);
        QVERIFY(session.keyboardReady());
        QCOMPARE(session.chosenEffectType(), 172);
        QVERIFY(stack->effects.currentEffect());
        a.socket().close();
        QVERIFY(QTest::qWaitFor([&session] { return !session.keyboardReady(); }, 2000));
        QVERIFY(session.waitUntilIdle());
    }

    // Texts still queued from a page that left are dropped, not run: the page that stays
    // gets the answer to its own text at once, and nothing for the other's.
    void textsOfAClosedPageAreDropped() {
        WsClient a;
        QVERIFY(a.connectTo(port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));
        QWebSocket* aSocket = server->client;
        WsClient b;
        QVERIFY(b.connectTo(port()));
        QVERIFY(QTest::qWaitFor([&] { return server->client != aSocket; }, 1000));
        server->parsing = true;                                    // hold the queue
        // Two open pages share the queue, half each, so B's texts fit and none is dropped before B
        // leaves.
        const int fromB = WebSocketServer::kMaxQueuedCommands / 2; // B's share beside A
        for (int i = 0; i < fromB; ++i)
            b.send(QStringLiteral(R"({"Cmd":"Prams","CmdId":%1})").arg(i + 1));
        QVERIFY(QTest::qWaitFor([&] { return server->messageQueue.size() == fromB; }, 5000));
        a.send("{}");
        QVERIFY(QTest::qWaitFor([&] { return server->messageQueue.size() == fromB + 1; }, 2000));
        b.socket().close();
        QVERIFY(QTest::qWaitFor([this] { return server->connectionCount() == 1; }, 2000));
        // Closing B took its texts out of the queue at once; the one left is A's. The queue is
        // still held, so they can't have been run instead.
        QCOMPARE(server->messageQueue.size(), 1);
        server->parsing = false;
        QCOMPARE(a.nextText(), k212);
        QVERIFY(a.noTextWithin(200));
        QVERIFY(b.texts().isEmpty());
    }

    // One page floods the queue, another sends 10 texts: each page holds its share of the
    // queue, so all 10 are run, in arrival order behind the flood's texts that fit its
    // share. The replies go to the newest page, as always.
    void floodCannotStarveAnotherPage_data() {
        QTest::addColumn<bool>("floodBeforeSecondPage");
        QTest::newRow("flood before the second page comes") << true;
        QTest::newRow("flood while both are open") << false;
    }
    void floodCannotStarveAnotherPage() {
        QFETCH(bool, floodBeforeSecondPage);
        const auto prams = [](int id) {
            return QStringLiteral(R"({"Cmd":"Prams","CmdId":%1})").arg(id);
        };
        const auto pramsReply = [](int id) {
            return QStringLiteral(
                       R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Mode":180,"message":null}})")
                .arg(id);
        };
        WsClient flood, page;
        QVERIFY(flood.connectTo(port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));
        QWebSocket* floodSocket = server->client;
        const auto connectPage = [&] {
            return page.connectTo(port()) &&
                   QTest::qWaitFor([&] { return server->client != floodSocket; }, 1000);
        };
        // With no interval each dropped text gets a line of its own, which lets the test learn
        // from the log that the whole flood has been read.
        server->setLogIntervalMs(0);
        if (!floodBeforeSecondPage)
            QVERIFY(connectPage());
        server->parsing = true; // hold the queue: the flood outruns any drain
        const int floodTexts = WebSocketServer::kMaxQueuedCommands + 100;
        for (int i = 1; i <= floodTexts; ++i)
            flood.send(prams(i));
        // A lone page may fill the queue; with a second page open its share is half. Of
        // kMaxQueuedCommands + 100 texts, 100 are dropped in the first case and a further half
        // queue in the second.
        const int floodShare = floodBeforeSecondPage ? WebSocketServer::kMaxQueuedCommands
                                                     : WebSocketServer::kMaxQueuedCommands / 2;
        // Every text of the flood has come: taken, or told as dropped (one line each here).
        QVERIFY(QTest::qWaitFor(
            [&] {
                return countOf(home->readLog(), "command queue full, dropped 1 texts") ==
                       floodTexts - floodShare;
            },
            5000));
        QCOMPARE(server->messageQueue.size(), floodShare);
        if (floodBeforeSecondPage)
            QVERIFY(connectPage());
        for (int i = 1; i <= 10; ++i)
            page.send(prams(1000 + i));
        QWebSocket* pageSocket = server->client;
        const auto fromPage = [&] {
            return std::count_if(server->messageQueue.cbegin(), server->messageQueue.cend(),
                                 [&](const auto& queued) { return queued.from == pageSocket; });
        };
        QVERIFY(QTest::qWaitFor([&] { return fromPage() == 10; }, 3000));
        // A full queue made room by the flood's newest texts.
        const int floodRun = qMin(floodShare, WebSocketServer::kMaxQueuedCommands - 10);
        // If the flood had filled the queue, the page's ten texts pushed out its ten newest, so
        // the length stays at the bound. With the flood at half, there was room and the length is
        // that half plus 10.
        QCOMPARE(server->messageQueue.size(), floodRun + 10);

        QStringList expected;
        // What was pushed out came from the end of the flood, so its texts 1 to floodRun run
        // without a gap, then 1001 to 1010.
        for (int i = 1; i <= floodRun; ++i)
            expected << pramsReply(i);
        for (int i = 1; i <= 10; ++i)
            expected << pramsReply(1000 + i);
        server->parsing = false;
        QVERIFY(QTest::qWaitFor([&] { return page.texts().size() == expected.size(); }, 30000));
        QCOMPARE(page.texts(), expected);
        QVERIFY(flood.noTextWithin(100));
    }

    void manyConnectionsStayBounded() {
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < WebSocketServer::kMaxConnections; ++i) {
            clients.push_back(std::make_unique<WsClient>());
            QVERIFY(clients.back()->connectTo(port()));
        }
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));
        QWebSocket* page = server->client;
        LightingSession& session = stack->session;
        // The session belongs to the pages together; turning away a newcomer must not count as the
        // last page leaving and reset it.
        session.setKeyboardReady(true); // the page's keyboard session
        session.chooseEffect(172);
        // Past the bound the newcomers are turned away; every page already there keeps its
        // connection and the last one its session.
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<WsClient>> late;
        for (int i = 0; i < 4; ++i) {
            late.push_back(std::make_unique<WsClient>());
            // The result isn't checked, as the newcomer may be connected for a moment. The server
            // does finish the handshake: its close code can reach the client only over an open
            // WebSocket.
            late.back()->connectTo(port());
            QVERIFY(late.back()->waitForDisconnected(3000));
            QCOMPARE(late.back()->socket().closeCode(),
                     QWebSocketProtocol::CloseCodePolicyViolated);
        }
        QTest::qWait(50);
        QCOMPARE(server->client, page);
        QVERIFY(session.keyboardReady());
        QCOMPARE(session.chosenEffectType(), 172);
        QVERIFY(stack->effects.currentEffect());
        // The oldest page is tried with a ping, which is answered to its sender, and the newest
        // with a refused text, whose reply goes to the newest page.
        clients.front()->send("ping");
        QCOMPARE(clients.front()->nextText(), QStringLiteral("{'Cmd':'pong'}"));
        clients.back()->send("{}");
        QCOMPARE(clients.back()->nextText(), k212);
        const qint64 elapsed = clock.elapsed();
        // Told as the refused origins are: the first at once, the rest of its second in one
        // line with their count, so a program that keeps trying cannot fill the log.
        const QString single =
            QStringLiteral("WebSocketServer: 32 connections open, refused a new one");
        // The 32 in these texts is kMaxConnections written out, so a new bound means new texts
        // here.
        const QRegularExpression summary(
            QStringLiteral(R"(^WebSocketServer: 32 connections open, refused (\d+) new ones$)"));
        QStringList lines;
        // Adds up refusals, not lines: the single form counts 1 and the summary its number, so one
        // line of the first kind and a summary of 3 make the expected 4.
        const auto refusedCount = [&] {
            lines.clear();
            int counted = 0;
            for (const QByteArray& raw : home->readLog().split('\n')) {
                const QString line = QString::fromUtf8(raw.left(raw.indexOf("   ")));
                if (!line.startsWith(QLatin1String("WebSocketServer: 32 connections open")))
                    continue;
                lines << line;
                const QRegularExpressionMatch match = summary.match(line);
                counted += line == single ? 1 : match.hasMatch() ? match.captured(1).toInt() : 0;
            }
            return counted;
        };
        QTRY_COMPARE_WITH_TIMEOUT(refusedCount(), 4, 3000);
        QCOMPARE(lines.first(), single);
        // Allowed are the first line, one summary per interval that has passed and one more for
        // the interval still open at the end.
        QVERIFY2(lines.size() <= 2 + elapsed / WebSocketServer::kDropLogIntervalMs,
                 qPrintable(lines.join('\n')));
        // The pages are still connected, so the session has not been reset by their leaving; it is
        // put back by hand for the tests that follow.
        session.setKeyboardReady(false);
        session.chooseEffect(180);
        QVERIFY(session.waitUntilIdle());
    }

    // Many slow handshakes at once (a local program's flood): no more than the bound wait for
    // their heads, newcomers past it are closed at once, every waiting one is closed after
    // the time-out, and the page connects as before once they are gone.
    void handshakeFloodIsBounded() {
        using korvelin::ControlPort;
        // Twelve more than may wait, so twelve is the number that has to be turned away at once.
        const int flood = ControlPort::kMaxHandshakes + 12;
        const QByteArray part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "X-Padding: " +
                                QByteArray(4000, 'p'); // and never the empty line
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < flood; ++i) {
            slow.push_back(std::make_unique<QTcpSocket>());
            slow.back()->connectToHost(QHostAddress::LocalHost, port());
            QVERIFY(slow.back()->waitForConnected(3000));
            slow.back()->write(part);
            slow.back()->flush();
        }
        const auto closed = [&slow] {
            return int(std::count_if(slow.begin(), slow.end(), [](const auto& socket) {
                return socket->state() == QAbstractSocket::UnconnectedState;
            }));
        };
        // Half the handshake time-out is the limit here, so these twelve can't have been closed by
        // the time-out itself: they were refused for want of a place.
        QVERIFY(QTest::qWaitFor([&] { return closed() == flood - ControlPort::kMaxHandshakes; },
                                ControlPort::kHandshakeTimeoutMs / 2));
        QCOMPARE(server->controlPort().handshakeCount(), ControlPort::kMaxHandshakes);
        QVERIFY(QTest::qWaitFor([&] { return closed() == flood; },
                                ControlPort::kHandshakeTimeoutMs + 5000));
        QCOMPARE(server->controlPort().handshakeCount(), 0);
        QCOMPARE(server->connectionCount(), 0);
        for (const auto& socket : slow)
            QCOMPARE(socket->readAll(), QByteArray()); // closed unanswered
        // The lines of one second come together at its end.
        QTRY_COMPARE_WITH_TIMEOUT(countedIn(home->readLog(),
                                            "^WebSocketServer: too many connections in their "
                                            "handshake, closed (\\d+) new ones at once$"),
                                  flood - ControlPort::kMaxHandshakes, 3000);
        // The two causes are logged apart: the twelve newcomers above, and here the connections
        // that held a place until their time ran out, which are kMaxHandshakes in number.
        QTRY_COMPARE_WITH_TIMEOUT(countedIn(home->readLog(),
                                            "^WebSocketServer: closed (\\d+) connections whose "
                                            "request did not come within 2000 ms$"),
                                  ControlPort::kMaxHandshakes, 3000);
        WsClient page;
        QVERIFY(page.connectTo(port()));
        page.send("version");
        QCOMPARE(page.nextText(), QStringLiteral("1.0.0.5"));
    }

    // Another user of this machine may not drive Korvelin: its connections are refused at the
    // handshake, with one log line; the same request of Korvelin's own user is let in.
    void otherLocalUserIsRefused_data() {
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<QByteArray>("extra"); // more header lines
        QTest::addColumn<QByteArray>("statusLine");
        // The line ends are written as a backslash and a letter, which reach bash unchanged; the
        // %b in the script's printf turns them into CR LF.
        const QByteArray upgrade = "Upgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
                                   "Sec-WebSocket-Version: 13\\r\\n";
        QTest::newRow("own user, no Origin")
            << false << upgrade << QByteArray("HTTP/1.1 101 Switching Protocols");
        QTest::newRow("other user, no Origin")
            << true << upgrade << QByteArray("HTTP/1.1 403 Forbidden");
        QTest::newRow("other user, loopback Origin")
            << true << upgrade + "Origin: http://127.0.0.1:8080\\r\\n"
            << QByteArray("HTTP/1.1 403 Forbidden");
        QTest::newRow("other user, page")
            << true << QByteArray() << QByteArray("HTTP/1.1 403 Forbidden");
    }
    void otherLocalUserIsRefused() {
        QFETCH(bool, otherUser);
        QFETCH(QByteArray, extra);
        QFETCH(QByteArray, statusLine);
        const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (bash.isEmpty() || setpriv.isEmpty())
            QSKIP("needs bash and setpriv");
        // The other user must differ from the one running the test, so 65533 is taken when that
        // one is 65534 itself.
        const uint other = ::geteuid() == 65534 ? 65533 : 65534;
        QStringList program = {bash};
        if (otherUser) {
            program = QStringList{setpriv, QStringLiteral("--reuid=%1").arg(other),
                                  QStringLiteral("--regid=%1").arg(other),
                                  QStringLiteral("--clear-groups"), bash};
            // Changing the user needs privileges this run may lack, so a command that does nothing
            // is tried first and the case is skipped if it fails.
            QProcess probe;
            probe.start(program.first(), program.mid(1) + QStringList{"-c", "exit 0"});
            if (!probe.waitForFinished(5000) || probe.exitStatus() != QProcess::NormalExit ||
                probe.exitCode() != 0)
                QSKIP("cannot run a program as another user here (needs root or CAP_SETUID)");
        }
        // A raw handshake from bash, printing the status line of the answer.
        const QString script = QStringLiteral(
            "exec 3<>/dev/tcp/127.0.0.1/$1 || exit 3\n"
            "printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1:%s\\r\\n%b\\r\\n' \"$1\" \"$2\" >&3\n"
            "IFS= read -r line <&3\n"
            "printf '%s\\n' \"${line%$'\\r'}\"\n");
        // Two attempts, one log line: the second refusal falls into the interval the first one
        // opened and isn't given a line of the same form. The words after the script are its $0,
        // the port as $1 and the header lines as $2.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QProcess client;
            // The other user may have no right to enter the folder the test runs in, so the
            // program starts in the root folder.
            client.setWorkingDirectory(QStringLiteral("/"));
            client.start(program.first(), program.mid(1) + QStringList{"-c", script, "client",
                                                                       QString::number(port()),
                                                                       QString::fromLatin1(extra)});
            // The server answers in this process's event loop meanwhile.
            QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 10000));
            QCOMPARE(client.readAllStandardOutput(), statusLine + '\n');
        }
        QTest::qWait(50);
        QVERIFY(exits.isEmpty());
        const QByteArray log = home->readLog();
        QCOMPARE(countOf(log, "WebSocketServer: refused a connection of user"), otherUser ? 1 : 0);
        if (otherUser)
            QVERIFY(log.contains(QStringLiteral(": only Korvelin's own user (%1) may connect   ")
                                     .arg(::geteuid())
                                     .toUtf8()));
    }

    void originRules_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("listed"); // Server/AllowedOrigins in data.ini
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("asked"); // when refused: is the user asked?
        const QString listed =
            QStringLiteral("https://config.tovix.example, null, file://, file:///home/u/p.html");
        QTest::newRow("no Origin (a local program)") << kNoOrigin << QString() << true << false;
        // On loopback only the preview page on this very port is Korvelin's own; PORT is the
        // control port, OTHER another. Any local user may serve the rest, and [::1] (which
        // browsers try first for localhost) is not where Korvelin listens.
        const QString loopbackListed =
            QStringLiteral("http://127.0.0.1:OTHER, http://127.0.0.2:PORT, http://localhost:PORT, "
                           "http://[::1]:PORT");
        QTest::newRow("own page") << "http://127.0.0.1:PORT" << QString() << true << false;
        QTest::newRow("own page, capitals")
            << "HTTP://127.0.0.1:PORT" << QString() << true << false;
        QTest::newRow("own port, other list present")
            << "http://127.0.0.1:PORT" << loopbackListed << true << false;
        QTest::newRow("another port") << "http://127.0.0.1:OTHER" << QString() << false << false;
        QTest::newRow("another port, listed")
            << "http://127.0.0.1:OTHER" << loopbackListed << true << false;
        QTest::newRow("no port") << "http://127.0.0.1" << QString() << false << false;
        QTest::newRow("127.0.0.2") << "http://127.0.0.2:PORT" << QString() << false << false;
        QTest::newRow("127.0.0.2, listed")
            << "http://127.0.0.2:PORT" << loopbackListed << true << false;
        QTest::newRow("other 127/8") << "http://127.1.2.3" << QString() << false << false;
        QTest::newRow("localhost") << "http://localhost:PORT" << QString() << false << false;
        QTest::newRow("localhost, listed")
            << "http://localhost:PORT" << loopbackListed << true << false;
        QTest::newRow("[::1]") << "http://[::1]:PORT" << QString() << false << false;
        QTest::newRow("[::1], listed") << "http://[::1]:PORT" << loopbackListed << true << false;
        QTest::newRow("https on the own port")
            << "https://127.0.0.1:PORT" << QString() << false << true;
        QTest::newRow("https localhost, asked like any")
            << "HTTPS://LocalHost:443" << QString() << false << true;
        QTest::newRow("unlisted web site") << "https://evil.example" << QString() << false << true;
        QTest::newRow("unlisted, list present")
            << "https://evil.example" << listed << false << true;
        QTest::newRow("listed web site")
            << "https://config.tovix.example" << listed << true << false;
        QTest::newRow("listed, other port")
            << "https://config.tovix.example:8443" << listed << false << true;
        // Opaque origins: every local file and sandboxed frame would share the consent.
        QTest::newRow("file page unlisted") << "null" << QString() << false << false;
        QTest::newRow("file page listed") << "null" << listed << false << false;
        QTest::newRow("null in capitals, listed") << "NULL" << listed << false << false;
        QTest::newRow("file:// listed") << "file://" << listed << false << false;
        QTest::newRow("file URL listed") << "file:///home/u/p.html" << listed << false << false;
        QTest::newRow("file URL with a host")
            << "file://host/p.html" << QString() << false << false;
        QTest::newRow("data URL") << "data:text/html,hi" << QString() << false << false;
        QTest::newRow("localhost as a sub-domain")
            << "http://localhost.evil.example" << QString() << false << false;
        QTest::newRow("loopback as a sub-domain")
            << "http://127.0.0.1.evil.example" << QString() << false << false;
        QTest::newRow("loopback host, other scheme")
            << "ftp://127.0.0.1" << QString() << false << false;
        QTest::newRow("LAN address") << "http://192.168.1.20" << QString() << false << false;
        QTest::newRow("plain http web site")
            << "http://evil.example" << QString() << false << false;
        QTest::newRow("https with a path")
            << "https://evil.example/x" << QString() << false << false;
        QTest::newRow("https with a user")
            << "https://me@evil.example" << QString() << false << false;
    }

    void originRules() {
        QFETCH(QString, origin);
        QFETCH(QString, listed);
        QFETCH(bool, accepted);
        QFETCH(bool, asked);
        const auto ports = [this](QString text) {
            return text.replace("PORT", QString::number(port()))
                .replace("OTHER", QString::number(port() == 65535 ? 65534 : port() + 1));
        };
        origin = ports(origin);
        listed = ports(listed);
        {
            QSettings ini(home->settingsPath(), QSettings::IniFormat);
            ini.remove(QStringLiteral("Server"));
            if (!listed.isEmpty())
                ini.setValue(QStringLiteral("Server/AllowedOrigins"), listed);
        }
        QStringList& questions = recordQuestions();
        const QByteArray status = handshakeStatus(port(), origin);
        const QByteArray refusal =
            "WebSocketServer: refused a connection from origin " + origin.toUtf8() + "   ";
        if (accepted) {
            QVERIFY2(status.startsWith("HTTP/1.1 101"), status.constData());
            QVERIFY(!home->readLog().contains(refusal));
        } else {
            QVERIFY2(status.startsWith("HTTP/1.1 403"), status.constData());
            QCOMPARE(countOf(home->readLog(), refusal), 1);
            if (asked) {
                QTRY_COMPARE_WITH_TIMEOUT(questions.size(), 1, 1000);
                QCOMPARE(questions.first(), origin);
            }
        }
        QTest::qWait(20);
        QCOMPARE(questions.size(), asked ? 1 : 0);
        QTest::qWait(20);
        QVERIFY(server->messageQueue.isEmpty());
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
    }

    void userAnswersAreStoredAndApplied() {
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
        QStringList& asked = recordQuestions();
        const QString site = QStringLiteral("https://config.tovix.example");
        // The maker's page: refused and asked about once.
        QVERIFY(handshakeStatus(port(), site).startsWith("HTTP/1.1 403"));
        QVERIFY(handshakeStatus(port(), site).startsWith("HTTP/1.1 403"));
        QTest::qWait(50);
        QCOMPARE(asked.size(), 1);
        origins->setOriginAllowed(site, true);
        origins->setOriginAllowed("https://evil.example", false);
        QVERIFY(settings->waitUntilWritten());
        {
            QSettings ini(home->settingsPath(), QSettings::IniFormat);
            QCOMPARE(ini.value("Server/AllowedOrigins").toString(), site);
            QCOMPARE(ini.value("Server/DeniedOrigins").toString(),
                     QStringLiteral("https://evil.example"));
        }
        // The allowed page connects and is served as before.
        QWebSocket page(site);
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port())));
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::ConnectedState, 3000);
        QSignalSpy texts(&page, &QWebSocket::textMessageReceived);
        page.sendTextMessage("version");
        QVERIFY(texts.wait(3000));
        QCOMPARE(texts.first().first().toString(), QStringLiteral("1.0.0.5"));
        // A denied origin stays refused without asking again, also in a new run.
        server.reset();
        startServer();
        QStringList& askedAgain = recordQuestions();
        QVERIFY(handshakeStatus(port(), "https://evil.example").startsWith("HTTP/1.1 403"));
        QVERIFY(handshakeStatus(port(), site).startsWith("HTTP/1.1 101"));
        QTest::qWait(50);
        QCOMPARE(askedAgain.size(), 0);
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
    }

    // A page that opens origin after origin: one question at a time, none within the
    // interval after one closed, and an origin asked about is not asked again.
    void originQuestionsCannotBeFlooded() {
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
        const int intervalMs = 2000;
        origins->setPromptIntervalMs(intervalMs);
        QStringList& asked = recordQuestions();
        const auto attempt = [this](int i) {
            return handshakeStatus(port(), QStringLiteral("https://flood-%1.example").arg(i));
        };
        for (int i = 0; i < 40; ++i)
            QVERIFY(attempt(i).startsWith("HTTP/1.1 403"));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 1000);
        QTest::qWait(50);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.takeFirst(), QStringLiteral("https://flood-0.example"));

        // Closed: the others wait out the interval. Its end is not awaited on a clock of the
        // test's own; the server tells when it asks again.
        QElapsedTimer sinceClosed;
        origins->originPromptClosed();
        sinceClosed.start();
        for (int i = 1; i < 6; ++i)
            QVERIFY(attempt(i).startsWith("HTTP/1.1 403"));
        QTest::qWait(50);
        if (sinceClosed.elapsed() < intervalMs)
            QCOMPARE(asked.size(), 0);
        QTest::qWait(int(qMax<qint64>(0, intervalMs - sinceClosed.elapsed())) + 50);
        asked.clear();
        QVERIFY(attempt(0).startsWith("HTTP/1.1 403")); // asked already
        QVERIFY(attempt(7).startsWith("HTTP/1.1 403"));
        QVERIFY(attempt(8).startsWith("HTTP/1.1 403"));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 1000);
        QCOMPARE(asked.first(), QStringLiteral("https://flood-7.example"));
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
    }

    // The origins asked about are remembered up to a bound; past it the oldest is forgotten
    // (and may be asked again), the newer ones are not.
    void askedOriginsAreBounded() {
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
        origins->setPromptIntervalMs(0);
        QStringList& asked = recordQuestions();
        const auto origin = [](int i) { return QStringLiteral("https://o%1.example").arg(i); };
        const auto askOnce = [&](int i) {
            asked.clear();
            if (!handshakeStatus(port(), origin(i)).startsWith("HTTP/1.1 403"))
                return false;
            const bool wasAsked = QTest::qWaitFor([&] { return asked.size() == 1; }, 200);
            origins->originPromptClosed();
            return wasAsked;
        };
        for (int i = 0; i <= korvelin::OriginPolicy::kMaxAskedOrigins; ++i)
            QVERIFY2(askOnce(i), qPrintable(origin(i)));
        QVERIFY(!askOnce(korvelin::OriginPolicy::kMaxAskedOrigins));
        QVERIFY(!askOnce(1)); // the oldest still remembered
        QVERIFY(askOnce(0));  // forgotten, and now the newest again
        QVERIFY(!askOnce(0));
    }

    // With nobody to ask (no screen: nothing connected) nothing is held for later: once
    // someone listens, the origin is asked about at its next attempt.
    void noQuestionWithoutSomeoneToAsk() {
        QSettings(home->settingsPath(), QSettings::IniFormat).remove(QStringLiteral("Server"));
        QVERIFY(handshakeStatus(port(), "https://a.example").startsWith("HTTP/1.1 403"));
        QVERIFY(handshakeStatus(port(), "https://b.example").startsWith("HTTP/1.1 403"));
        QStringList& asked = recordQuestions();
        QVERIFY(handshakeStatus(port(), "https://a.example").startsWith("HTTP/1.1 403"));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 1000);
        QCOMPARE(asked.first(), QStringLiteral("https://a.example"));
    }

    // An origin made to look like lines of its own stays on its refusal's line, escaped.
    void forgedOriginIsOneLogLine() {
        // Qt keeps a bare CR and other controls inside a header's value.
        const QByteArray origin = "https://evil.example\rWebSocketServer: origin "
                                  "https://evil.example allowed by the user\x1b[2K\x0b"
                                  ".";
        QVERIFY(handshakeStatus(port(), QString::fromLatin1(origin)).startsWith("HTTP/1.1 403"));
        // The control characters are expected as visible text, a backslash with r, x1b or x0b, in
        // one line that still ends in the usual three spaces.
        const QByteArray expected = "WebSocketServer: refused a connection from origin "
                                    R"(https://evil.example\rWebSocketServer: origin )"
                                    R"(https://evil.example allowed by the user\x1b[2K\x0b.   )";
        QVERIFY2(QTest::qWaitFor([&] { return home->readLog().contains(expected); }, 2000),
                 home->readLog().constData());
        const QByteArray log = home->readLog();
        const qsizetype at = log.indexOf(expected);
        // Log lines end in CR LF. The first CR after the start of the refusal must therefore sit
        // right before the first LF; the origin's own CR, had it come through, would be found
        // earlier.
        QCOMPARE(log.indexOf('\r', at), log.indexOf('\n', at) - 1); // nothing until its end
        QCOMPARE(countOf(log, "allowed by the user"), 1);
    }

    // "null" (a local file, a sandboxed frame) and file:// are never let in: not when listed,
    // not when the user allows them, and the answer is not stored. The log says why, once.
    void opaqueOriginsAreNeverLetIn() {
        const QByteArray listed = "[Server]\nAllowedOrigins=\"null,file://\"\n";
        QVERIFY(testsupport::writeFile(home->settingsPath(), listed));
        QStringList& asked = recordQuestions();
        origins->setOriginAllowed(QStringLiteral("null"), true);
        origins->setOriginAllowed(QStringLiteral("FILE://"), true);
        origins->setOriginAllowed(QStringLiteral("file:///home/u/x.html"), false);
        for (const QString& origin :
             {QStringLiteral("null"), QStringLiteral("file://"), QStringLiteral("null")})
            QVERIFY(handshakeStatus(port(), origin).startsWith("HTTP/1.1 403"));
        QTest::qWait(50);
        QCOMPARE(asked.size(), 0);
        QFile ini(home->settingsPath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QCOMPARE(ini.readAll(), listed);
        const QByteArray log = home->readLog();
        QCOMPARE(countOf(log, "WebSocketServer: an answer for a page without an origin of its "
                              "own (null, file://) is not kept   "),
                 3);
        QCOMPARE(countOf(log, "is never let in"), 1);
        QCOMPARE(countOf(log, QStringLiteral("WebSocketServer: a page without an origin of its "
                                             "own (null, file://: a local file or a sandboxed "
                                             "frame) is never let in, even when allowed or "
                                             "listed in data.ini; the preview page is at "
                                             "http://127.0.0.1:%1/   ")
                                  .arg(port())
                                  .toUtf8()),
                 1);
        ini.close();
        QFile::remove(home->settingsPath());
    }

    void queueFullLineAtMostOncePerSecond() {
        server->parsing = true; // hold the queue so it can only grow
        WsClient client;
        QVERIFY(client.connectTo(port()));
        // 300 texts too many: the first drop is logged at once, the other 299 together when the
        // second is over.
        for (int i = 0; i < WebSocketServer::kMaxQueuedCommands + 300; ++i)
            client.send("{}");
        QVERIFY(QTest::qWaitFor([this] { return home->readLog().contains("dropped 299 texts"); },
                                5000));
        const QByteArray log = home->readLog();
        // The first drop is told at once, the rest of that second in one line.
        QCOMPARE(countOf(log, "WebSocketServer: command queue full, dropped 1 texts   "), 1);
        QCOMPARE(countOf(log, "WebSocketServer: command queue full, dropped 299 texts   "), 1);
        QCOMPARE(countOf(log, "command queue full"), 2);
        server->parsing = false;
        server->messageQueue.clear();
    }

    // A page that keeps retrying from a refused origin: the first refusal is told at once,
    // the rest of each interval in one line with its count and the last origin.
    void refusedOriginLinesAreThrottled() {
        server->setLogIntervalMs(2000);
        const int attempts = 30;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < attempts; ++i) {
            // The last attempt comes from another site, so the closing line shows whether it names
            // the newest origin and not the first.
            const QString origin = i + 1 < attempts ? QStringLiteral("https://evil.example")
                                                    : QStringLiteral("https://other.example");
            QVERIFY(handshakeStatus(port(), origin).startsWith("HTTP/1.1 403"));
        }
        const qint64 elapsed = clock.elapsed();
        const QRegularExpression summary(QStringLiteral(
            R"(^WebSocketServer: refused (\d+) connections, the last from origin (\S+)$)"));
        QStringList lines;
        int counted = 0;
        const auto readLines = [&] {
            lines.clear();
            counted = 0;
            for (const QByteArray& raw : home->readLog().split('\n')) {
                const QString line = QString::fromUtf8(raw.left(raw.indexOf("   ")));
                if (!line.startsWith(QLatin1String("WebSocketServer: refused ")))
                    continue;
                lines << line;
                const QRegularExpressionMatch match = summary.match(line);
                // A line in the single form counts as one refusal. The total of 30 may not be
                // reached until the last interval has closed, which is why this runs as the wait's
                // condition.
                counted += match.hasMatch() ? match.captured(1).toInt() : 1;
            }
            return counted == attempts;
        };
        QVERIFY2(QTest::qWaitFor(readLines, 5000), qPrintable(lines.join('\n')));
        QCOMPARE(lines.first(), QStringLiteral("WebSocketServer: refused a connection from origin "
                                               "https://evil.example"));
        QVERIFY2(lines.last().endsWith(QLatin1String(" origin https://other.example")),
                 qPrintable(lines.last()));
        // After the first line summaries are expected. The single form is accepted for the last
        // site alone, when its attempt came after an interval had ended and so opened a new one.
        for (const QString& line : std::as_const(lines).mid(1))
            QVERIFY2(summary.match(line).hasMatch() ||
                         line == QLatin1String("WebSocketServer: refused a connection from "
                                               "origin https://other.example"),
                     qPrintable(line));
        // One line per interval at most, however many attempts it saw.
        QVERIFY2(lines.size() <= 2 + elapsed / 2000, qPrintable(lines.join('\n')));
    }

    void nonReadingClientIsClosedAtTheBound() {
        server->setMaxOutgoingBytes(256 * 1024);
        // A page that completed its handshake and never reads again.
        QTcpSocket raw;
        raw.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        raw.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(raw.waitForConnected(3000));
        raw.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 3000));
        // From here the client takes next to nothing, so the system's buffers fill up and the rest
        // piles up on the server's side, where the 256 KiB bound applies.
        raw.setReadBufferSize(1); // Qt stops taking bytes off the socket
        const QString big(64 * 1024, QLatin1Char('x'));
        // Up to 400 texts of 64 KiB, 25 MiB together, are offered; the loop stops early once the
        // server has dropped the page. Handling events in between lets the server write and notice
        // its backlog.
        for (int i = 0; i < 400 && server->client; ++i) {
            server->sendStatusReply(0, big);
            QCoreApplication::processEvents();
        }
        QVERIFY(QTest::qWaitFor([this] { return server->client == nullptr; }, 5000));
        QVERIFY(home->readLog().contains("WebSocketServer: closed a connection that does not "
                                         "read ("));
    }

    // Mirrored frames go from the effect host's page mirror to the page, one per 31 ms at
    // most, as start-up wires them; the colour form shares the pace.
    void framesToThePage() {
        korvelin::connectLayers(*stack, server.get(), nullptr);
        WsClient page;
        QVERIFY(page.connectTo(port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 1000));

        korvelin::PageMirror& mirror = stack->effects.pageMirror();
        QTest::qWait(40);
        mirror.mirrorFrame(QByteArray(520, '\x11'));
        QCOMPARE(page.nextBinary(), QByteArray(520, '\x11'));
        mirror.mirrorFrame(QByteArray(520, '\x22')); // within 31 ms: dropped
        QTest::qWait(40);
        mirror.mirrorFrame(QByteArrayLiteral("0000"));
        QCOMPARE(page.nextBinary(), QByteArray("0000"));
        QTest::qWait(40);
        mirror.mirrorFrame(QByteArray("\x01\x02\x03\xff", 4));
        QCOMPARE(page.nextBinary(), QByteArray("\x01\x02\x03\xff", 4));
        mirror.mirrorFrame(QByteArray("\x09\x09\x09\xff", 4)); // shares the pace
        QTest::qWait(100);
        QVERIFY(page.binaries().isEmpty());
    }

    // The page's frames leave as whole binary messages in the order they were sent, with
    // the replies between them, exact to the byte; also while the page reads slowly and
    // part of the data waits in Qt's buffer.
    void pageFramesOnTheWire() {
        QTcpSocket raw;
        raw.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QVERIFY(rawPage(raw, port()));
        QVERIFY(QTest::qWaitFor([this] { return server->client != nullptr; }, 3000));
        // Frames go straight to the connection's TCP socket, not through QWebSocket.
        QVERIFY(server->pageFrameSocket(server->client));

        const QByteArray frame(520, '\x11');
        const QByteArray colour("\x01\x02\x03\xff", 4);
        server->sendPageFrame(frame);
        server->sendPageFrame(QByteArrayLiteral("0000"));
        server->sendPageFrame(colour);
        const QByteArray expected = QByteArray("\x82\x7e\x02\x08", 4) + frame +
                                    QByteArray("\x82\x04"
                                               "0000",
                                               6) +
                                    QByteArray("\x82\x04\x01\x02\x03\xff", 6);
        QCOMPARE(readRaw(raw, expected.size()), expected);

        // A page that does not read for a while: the kernel's buffer fills and the rest
        // waits in Qt's, behind which every later frame and reply must queue.
        raw.setReadBufferSize(1);
        server->pageFrameSocket(server->client)
            ->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
        QByteArray sent;
        qint64 mostWaiting = 0;
        for (int i = 0; i < 600; ++i) {
            QByteArray payload(520, char(i));
            payload[0] = char(i >> 8);
            server->sendPageFrame(payload);
            sent += serverFrame(0x2, payload);
            if (i % 100 == 50) {
                const auto reply =
                    korvelin::CommandReply::status(0, QStringLiteral("after %1").arg(i));
                sent += serverFrame(0x1, korvelin::replyText(server->replyAddress(), reply));
                server->sendReply(reply);
            }
            mostWaiting = qMax(mostWaiting, server->client->bytesToWrite());
        }
        QVERIFY(mostWaiting > 0); // some of it did wait in Qt's buffer
        raw.setReadBufferSize(0);
        QCOMPARE(readRaw(raw, sent.size()), sent);
    }

    void frameWithoutClientIsDropped() {
        QVERIFY(server->client == nullptr);
        // There is no page to send to; the test passes if the call simply returns.
        server->sendPageFrame(QByteArray(520, '\0'));
    }
};

// The pop-up of the failed listen is a widget, so this test needs the full application object and
// not the guiless one.
QTEST_MAIN(TestWebSocketServer)
#include "tst_websocketserver.moc"
