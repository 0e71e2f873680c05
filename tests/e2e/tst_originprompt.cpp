// The built korvelin on a real X display, met by a page that opens origin after origin: the
// user sees one Allow/Deny window at a time, none for a plain http page or a file page, and
// none again within the minute after closing one.
#include "OtherUser.h"
#include "TestSupport.h"
#include "XDisplay.h"

#include <QDirIterator>
#include <QJsonObject>
#include <QSettings>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

QString floodOrigin(int i) {
    return QStringLiteral("https://flood-%1.example").arg(i);
}

// One attempt of a page from `origin`: true when it was turned away.
bool refused(quint16 port, const QString& origin) {
    QWebSocket page(origin);
    bool connected = false;
    bool ended = false;
    QObject::connect(&page, &QWebSocket::connected, [&] { connected = true; });
    QObject::connect(&page, &QWebSocket::disconnected, [&] { ended = true; });
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    return QTest::qWaitFor([&] { return connected || ended; }, 5000) && !connected;
}

// The question windows shown now (the window title is "Korvelin"; the start-up pop-up has
// another).
int questionWindows(const XDisplay& display) {
    const QByteArray ids = display.xdotool({"search", "--onlyvisible", "--name", "^Korvelin$"});
    return int(ids.trimmed().isEmpty() ? 0 : ids.trimmed().split('\n').size());
}

// An ordinary user: the test runs as root in CI, and Korvelin is met as an owner runs it.
constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;

// A page of an https origin: its texts and the frames it was sent.
struct OriginPage {
    QWebSocket socket;
    QStringList texts;
    int litFrames = 0;
    bool ended = false;
    explicit OriginPage(const QString& origin) : socket(origin) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { texts << text; });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& f) {
            if (f.size() >= 520 && f.mid(8, 510).count('\0') < 500)
                ++litFrames;
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { ended = true; });
    }
    bool connectTo(quint16 port) {
        // Korvelin answers no one but its own user.
        ActingAs as(kUser, kUserGroup);
        if (!as.ok())
            return false;
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        return QTest::qWaitFor(
                   [&] { return socket.state() == QAbstractSocket::ConnectedState || ended; },
                   5000) &&
               !ended;
    }
    QString ask(int id, const QString& cmd, const QJsonValue& data) {
        texts.clear();
        socket.sendTextMessage(commandText(id, cmd, data));
        return QTest::qWaitFor([&] { return !texts.isEmpty(); }, 10000) ? texts.first() : QString();
    }
};

} // namespace

class TestOriginPrompt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The maker's page, met the first time by an ordinary user's Korvelin: refused, the
    // Allow/Deny window appears, Allow is pressed, and the page's next attempt lights keys.
    void allowLetsThePageLightTheKeys() {
        if (::getuid() != 0)
            QSKIP("runs Korvelin as another user: needs root");
        XDisplay display;
        QString why;
        if (!display.start(&why))
            QSKIP(qPrintable(why));
        TempHome home;
        const QString base = QFileInfo(home.dataHome()).absolutePath();
        QVERIFY(::chmod(base.toLocal8Bit().constData(), 0755) == 0);
        for (QDirIterator it(base, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
             it.hasNext();)
            QVERIFY(::chown(it.next().toLocal8Bit().constData(), kUser, kUserGroup) == 0);
        const quint16 port = freeTcpPort();
        KorvelinProcess korvelin(home);
        QProcessEnvironment env = display.environment(home.environment());
        env.insert("HOME", base);
        korvelin.process().setProcessEnvironment(env);
        korvelin.process().setChildProcessModifier([] { becomeUser(kUser, kUserGroup); });
        korvelin.process().start(KORVELIN_BIN, {"--port", QString::number(port),
                                                "--virtual-keyboard", "0300000000a4", "--demo"});
        QVERIFY(korvelin.process().waitForStarted(5000));

        const QString origin = QStringLiteral("https://maker.example");
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QTcpSocket probe;
                         probe.connectToHost(QHostAddress::LocalHost, port);
                         return probe.waitForConnected(200);
                     },
                     10000),
                 korvelin.allOutput().constData());
        {
            OriginPage first(origin);
            QVERIFY(!first.connectTo(port));
        }
        const QByteArray window = display.findWindow("^Korvelin$");
        QVERIFY2(!window.isEmpty(), "no question came");
        // Deny is the default; Tab moves to Allow, and space presses it.
        display.xdotool({"windowfocus", "--sync", QString::fromLatin1(window), "key",
                         "--clearmodifiers", "Tab", "space"});
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         QSettings ini(home.settingsPath(), QSettings::IniFormat);
                         return ini.value("Server/AllowedOrigins").toString() == origin;
                     },
                     10000),
                 home.readLog().constData());

        OriginPage page(origin);
        QVERIFY(page.connectTo(port));
        const QJsonObject device{
            {"Uuid", "0x0300000000a4"}, {"ConnectType", "USB"}, {"Vid", "1209"}, {"Pid", "0007"}};
        QCOMPARE(page.ask(1, "ChangeDevice", device), statusText(1, "ChangeDevice", 0));
        QCOMPARE(page.ask(2, "ChangeEffect", QJsonObject{{"Mode", 172}}),
                 statusText(2, "ChangeEffect", 0));
        QVERIFY(QTest::qWaitFor([&] { return page.litFrames >= 3; }, 10000));
        page.socket.sendTextMessage("quit");
        page.socket.flush();
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
    }

    void questionsCannotBeFlooded() {
        XDisplay display;
        QString why;
        if (!display.start(&why))
            QSKIP(qPrintable(why));
        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess korvelin(home);
        korvelin.process().setProcessEnvironment(display.environment(home.environment()));
        korvelin.process().start(KORVELIN_BIN, {"--port", QString::number(port)});
        QVERIFY(korvelin.process().waitForStarted(5000));
        WsClient page; // a local program: no Origin, let in
        QVERIFY2(QTest::qWaitFor([&] { return page.connectTo(port, 500); }, 10000),
                 korvelin.allOutput() + home.readLog());

        // Plain http and a file page are refused without a question.
        for (const QString& origin :
             {QStringLiteral("http://evil.example"), QStringLiteral("http://192.168.1.20"),
              QStringLiteral("null")})
            QVERIFY2(refused(port, origin), qPrintable(origin));
        QTest::qWait(1000);
        QCOMPARE(questionWindows(display), 0);

        // Forty https origins, each twice: one window, about the first.
        for (int i = 0; i < 40; ++i) {
            QVERIFY(refused(port, floodOrigin(i)));
            QVERIFY(refused(port, floodOrigin(i)));
        }
        const QByteArray window = display.findWindow("^Korvelin$");
        QVERIFY2(!window.isEmpty(), "no question came");
        for (int i = 40; i < 60; ++i)
            QVERIFY(refused(port, floodOrigin(i)));
        QTest::qWait(1000);
        QCOMPARE(questionWindows(display), 1);

        // Return answers Deny, the default: stored, and the window goes.
        QVERIFY(display.pressReturn(window));
        const QByteArray denied =
            "WebSocketServer: origin " + floodOrigin(0).toUtf8() + " denied by the user   ";
        QVERIFY2(QTest::qWaitFor([&] { return home.readLog().contains(denied); }, 5000),
                 home.readLog().constData());
        QVERIFY(QTest::qWaitFor([&] { return questionWindows(display) == 0; }, 5000));

        // Within the minute after, no other question, however many origins come.
        for (int i = 1; i < 60; ++i)
            QVERIFY(refused(port, floodOrigin(i)));
        QTest::qWait(1000);
        QCOMPARE(questionWindows(display), 0);
        QVERIFY(refused(port, floodOrigin(0)));
        {
            QSettings ini(home.settingsPath(), QSettings::IniFormat);
            QCOMPARE(ini.value("Server/DeniedOrigins").toString(), floodOrigin(0));
            QVERIFY(!ini.contains("Server/AllowedOrigins"));
        }

        page.send("quit");
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
    }
};

QTEST_MAIN(TestOriginPrompt)
#include "tst_originprompt.moc"
