// The built korvelin on sway without a bar or a notification service, as a bare Wayland
// session: a normal start says nothing on standard error, and the Allow/Deny window for a new
// page is a Wayland window of sway (an xdg_shell view), answered with keys typed by wtype.
// One session for all cases.
#include "OtherUser.h"
#include "SwaySession.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <memory>

using namespace testsupport;

namespace {

bool listening(quint16 port) {
    return QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        },
        10000);
}

// The views of a sway tree (swaymsg -t get_tree): {"name", "shell", "focused"}.
void collectViews(const QJsonObject& node, QJsonArray* views) {
    if (node.contains(QStringLiteral("shell")))
        views->append(QJsonObject{{"name", node[QStringLiteral("name")]},
                                  {"shell", node[QStringLiteral("shell")]},
                                  {"focused", node[QStringLiteral("focused")]}});
    for (const char* children : {"nodes", "floating_nodes"})
        for (const QJsonValue& child : node[QLatin1String(children)].toArray())
            collectViews(child.toObject(), views);
}

} // namespace

class TestSwayWindows : public QObject {
    Q_OBJECT
    std::unique_ptr<SwaySession> m_session;

    // swaymsg on `session`'s socket.
    static QByteArray swaymsg(const SwaySession& session, const QStringList& arguments,
                              QString* error = nullptr) {
        const QString run = session.environment({}).value("XDG_RUNTIME_DIR");
        const QStringList sockets =
            QDir(run).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
        if (sockets.isEmpty())
            return {};
        return session.run("swaymsg", QStringList{"-s", run + "/" + sockets.first()} + arguments,
                           error);
    }
    QJsonArray views() const {
        const QByteArray tree = swaymsg(*m_session, {"-t", "get_tree", "-r"});
        QJsonArray found;
        collectViews(QJsonDocument::fromJson(tree).object(), &found);
        return found;
    }
    QJsonArray viewsNamed(const QString& name) const {
        QJsonArray found;
        for (const QJsonValue& view : views())
            if (view[QStringLiteral("name")] == name)
                found << view;
        return found;
    }
    void startKorvelin(QProcess& korvelin, const TempHome& home, quint16 port) {
        QVERIFY(giveToUser(home, m_session->uid(), m_session->uid()));
        QProcessEnvironment env = home.environment();
        env.insert(QStringLiteral("HOME"), home.path());
        m_session->prepare(korvelin, env);
        // XDG_RUNTIME_DIR is the session's, where the Wayland display is.
        korvelin.start(KORVELIN_BIN, {"--port", QString::number(port), "--demo"});
        QVERIFY(korvelin.waitForStarted(5000));
        QVERIFY(listening(port));
    }
    // The page's "quit" from a local program of the user: Korvelin ends with 0.
    void quit(QProcess& korvelin, quint16 port) {
        WsClient page;
        {
            ActingAs as(m_session->uid(), m_session->uid());
            QVERIFY(page.connectTo(port));
        }
        page.send("quit");
        QVERIFY(korvelin.waitForFinished(10000));
        QCOMPARE(korvelin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(korvelin.exitCode(), 0);
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (!SwaySession::available(&why))
            QSKIP(qPrintable(why));
        if (QStandardPaths::findExecutable("wtype").isEmpty() ||
            QStandardPaths::findExecutable("swaymsg").isEmpty())
            QSKIP("needs wtype and swaymsg (tools/install-deps.sh installs them)");
        m_session = std::make_unique<SwaySession>();
        QVERIFY2(m_session->start(false, false, &why), qPrintable(why));
    }
    void cleanupTestCase() { m_session.reset(); }

    void normalStartPrintsNothing() {
        TempHome home;
        const quint16 port = freeTcpPort();
        QProcess korvelin;
        startKorvelin(korvelin, home, port);
        QTest::qWait(500);
        quit(korvelin, port);
        QCOMPARE(korvelin.readAllStandardError(), QByteArray());
    }

    // Deny is the default; Tab then space presses Allow.
    void originPromptAnsweredWithTheKeyboard_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("storedAs");
        QTest::addColumn<bool>("letIn");
        QTest::newRow("allow") << QStringList{"-k", "Tab", "-k", "space"}
                               << QStringLiteral("Server/AllowedOrigins") << true;
        QTest::newRow("deny (default)")
            << QStringList{"-k", "Return"} << QStringLiteral("Server/DeniedOrigins") << false;
    }
    void originPromptAnsweredWithTheKeyboard() {
        QFETCH(QStringList, keys);
        QFETCH(QString, storedAs);
        QFETCH(bool, letIn);
        TempHome home;
        const quint16 port = freeTcpPort();
        QProcess korvelin;
        startKorvelin(korvelin, home, port);
        const QString origin = QStringLiteral("https://maker.example");
        const auto attempt = [&] {
            ActingAs as(m_session->uid(), m_session->uid());
            QWebSocket page(origin);
            bool connected = false;
            bool ended = false;
            QObject::connect(&page, &QWebSocket::connected, [&] { connected = true; });
            QObject::connect(&page, &QWebSocket::disconnected, [&] { ended = true; });
            page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            return QTest::qWaitFor([&] { return connected || ended; }, 5000) && connected;
        };
        QVERIFY(!attempt());
        QVERIFY2(QTest::qWaitFor([&] { return viewsNamed("Korvelin").size() == 1; }, 10000),
                 QJsonDocument(views()).toJson().constData());
        QCOMPARE(viewsNamed("Korvelin")[0][QStringLiteral("shell")], QJsonValue("xdg_shell"));
        // Keys go to the focused view: sway gives the new window the focus.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QJsonArray prompt = viewsNamed("Korvelin");
                return prompt.size() == 1 && prompt[0][QStringLiteral("focused")] == true;
            },
            5000));
        QString error;
        // wtype's keyboard brings its own key map; the window takes it in before the keys.
        m_session->run("wtype", QStringList{"-s", "500"} + keys, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(QTest::qWaitFor([&] { return home.storedSetting(storedAs).toString() == origin; },
                                 10000),
                 home.readLog().constData());
        QVERIFY(QTest::qWaitFor([&] { return viewsNamed("Korvelin").isEmpty(); }, 5000));
        QCOMPARE(attempt(), letIn);
        quit(korvelin, port);
        QCOMPARE(korvelin.readAllStandardError(), QByteArray());
    }
};

QTEST_MAIN(TestSwayWindows)
#include "tst_swaywindows.moc"
