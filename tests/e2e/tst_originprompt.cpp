// The built korvelin on a real X display, met by a page that opens origin after origin: the
// user sees one Allow/Deny window at a time, none for a plain http page or a file page, and
// none again within the minute after closing one.
#include "TestSupport.h"
#include "XDisplay.h"

#include <QSettings>
#include <QTest>
#include <QWebSocket>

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

} // namespace

class TestOriginPrompt : public QObject {
    Q_OBJECT
private Q_SLOTS:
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
