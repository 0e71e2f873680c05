// The ways out of a running korvelin, each as the owner takes it: the page's "quit", SIGTERM.
// Every one ends through the same shutdown: exit code 0, the page's last choice in data.ini,
// and the log lines still counted by a rate limit written.
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

using namespace testsupport;

namespace {
const QString kChangeEffect =
    QStringLiteral(R"({"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172,"Colour":"#c86400"}})");
const QString kEffectReply =
    QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":2,"message":null})");
const QString kChangeDevice = QStringLiteral(
    R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}})");
const QString kDeviceReply =
    QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})");
const QByteArray kRefusal =
    "WebSocketServer: refused a connection from origin https://evil.example   ";

// The status line of a WebSocket handshake sent with `origin`.
QByteArray handshakeStatus(quint16 port, const QByteArray& origin) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return "no connection";
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\nOrigin: " +
                 origin + "\r\n\r\n");
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 3000))
        return "no answer";
    return socket.readLine().trimmed();
}
} // namespace

class TestQuit : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void everyQuitTakesTheShutdown_data() {
        QTest::addColumn<QString>("road");
        QTest::newRow("the page's quit") << "page";
        QTest::newRow("SIGTERM") << "sigterm";
    }
    void everyQuitTakesTheShutdown() {
        QFETCH(QString, road);
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-%1.sock").arg(road)), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(
            korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav}, port),
            korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(kChangeDevice);
        QCOMPARE(page.nextText(10000), kDeviceReply);
        page.send(kChangeEffect);
        QCOMPARE(page.nextText(10000), kEffectReply);

        // The first refusal is written at once, the second is counted into a line at the end
        // of its second: the quit comes before that.
        QCOMPARE(handshakeStatus(port, "https://evil.example").left(12),
                 QByteArray("HTTP/1.1 403"));
        QCOMPARE(handshakeStatus(port, "https://evil.example").left(12),
                 QByteArray("HTTP/1.1 403"));
        if (road == "page")
            page.send(QStringLiteral("quit"));
        else
            korvelin.process().terminate();

        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(korvelin.exitCode(), 0);
        const QByteArray log = home.readLog();
        QCOMPARE(log.count(kRefusal), 2);
        QCOMPARE(home.storedSetting("AudioParam/DefaultAudio").toString(), QStringLiteral("172"));
        QVERIFY(!QFile::exists(home.settingsPath() + ".lock"));
    }
};

QTEST_MAIN(TestQuit)
#include "tst_quit.moc"
