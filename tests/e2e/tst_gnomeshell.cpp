// The built korvelin under a real GNOME Shell on Wayland without a tray, Debian's default
// desktop, run by an ordinary user: one shell for all cases. What counts is what the shell
// shows: its windows and its notification list, read and answered through the shell itself.
#include "DesktopRig.h"
#include "GnomeShell.h"
#include "OtherUser.h"
#include "TestSupport.h"
#include "app/KeyboardAccess.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;

bool listening(quint16 port) {
    return QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        },
        10000);
}

// One attempt of a page from `origin`, as the user: true when it was let in.
bool pageLetIn(quint16 port, const QString& origin) {
    ActingAs as(kUser, kUserGroup);
    QWebSocket page(origin);
    bool connected = false;
    bool ended = false;
    QObject::connect(&page, &QWebSocket::connected, [&] { connected = true; });
    QObject::connect(&page, &QWebSocket::disconnected, [&] { ended = true; });
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    return QTest::qWaitFor([&] { return connected || ended; }, 5000) && connected;
}

// The shell's windows titled `title`.
QJsonArray windowsTitled(const GnomeShell& shell, const QString& title) {
    QJsonArray found;
    for (const QJsonValue& window : shell.windows())
        if (window[QStringLiteral("title")] == title)
            found << window;
    return found;
}

} // namespace

class TestGnomeShell : public QObject {
    Q_OBJECT
    GnomeShell m_shell{kUser, kUserGroup};
    QString m_skip;

    // Korvelin of the user in this session, its standard error apart.
    void startKorvelin(KorvelinProcess& korvelin, const TempHome& home,
                       const QStringList& arguments) {
        QVERIFY(m_shell.giveToUser(home));
        QProcessEnvironment env = m_shell.environment(home.environment());
        env.insert(QStringLiteral("HOME"), home.path());
        korvelin.process().setProcessChannelMode(QProcess::SeparateChannels);
        korvelin.process().setProcessEnvironment(env);
        korvelin.process().setChildProcessModifier([] { becomeUser(kUser, kUserGroup); });
        korvelin.process().start(KORVELIN_BIN, arguments);
        QVERIFY(korvelin.process().waitForStarted(5000));
    }

private Q_SLOTS:
    void initTestCase() {
        if (!m_shell.start(false, &m_skip))
            qWarning("%s", qPrintable(m_skip));
    }

    void init() {
        if (!m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
    }

    // A normal start on the Wayland session of a desktop without a tray says nothing on
    // standard error, and ends with the page's "quit".
    void normalStartPrintsNothing() {
        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess korvelin(home);
        startKorvelin(korvelin, home, {"--port", QString::number(port), "--demo"});
        QVERIFY(listening(port));
        WsClient page;
        {
            ActingAs as(kUser, kUserGroup);
            QVERIFY(page.connectTo(port));
        }
        QCOMPARE(page.nextText(), QString()); // the page is told nothing unasked
        page.send("quit");
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
        QCOMPARE(korvelin.process().readAllStandardError(), QByteArray());
    }

    // The Allow/Deny window for a new page is a Wayland window of the shell, answered with the
    // shell's keyboard: Deny is the default, Tab then space presses Allow.
    void originPromptAnsweredWithTheKeyboard_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("storedAs");
        QTest::addColumn<bool>("letIn");
        QTest::newRow("allow") << QStringList{"Tab", "space"}
                               << QStringLiteral("Server/AllowedOrigins") << true;
        QTest::newRow("deny (default)")
            << QStringList{"Return"} << QStringLiteral("Server/DeniedOrigins") << false;
    }
    void originPromptAnsweredWithTheKeyboard() {
        QFETCH(QStringList, keys);
        QFETCH(QString, storedAs);
        QFETCH(bool, letIn);
        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess korvelin(home);
        startKorvelin(korvelin, home, {"--port", QString::number(port), "--demo"});
        QVERIFY(listening(port));
        const QString origin = QStringLiteral("https://maker.example");
        QVERIFY(!pageLetIn(port, origin));
        QVERIFY2(
            QTest::qWaitFor([&] { return !windowsTitled(m_shell, "Korvelin").isEmpty(); }, 10000),
            QJsonDocument(m_shell.windows()).toJson().constData());
        const QJsonArray prompt = windowsTitled(m_shell, "Korvelin");
        QCOMPARE(prompt.size(), 1);
        QCOMPARE(prompt[0][QStringLiteral("wayland")], QJsonValue(true));
        QVERIFY(m_shell.focusWindow("Korvelin"));
        QVERIFY(m_shell.pressKeys(keys));
        QVERIFY2(QTest::qWaitFor([&] { return home.storedSetting(storedAs).toString() == origin; },
                                 10000),
                 home.readLog().constData());
        QVERIFY(
            QTest::qWaitFor([&] { return windowsTitled(m_shell, "Korvelin").isEmpty(); }, 5000));
        QCOMPARE(pageLetIn(port, origin), letIn);

        WsClient page;
        {
            ActingAs as(kUser, kUserGroup);
            QVERIFY(page.connectTo(port));
        }
        page.send("quit");
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
        QCOMPARE(korvelin.process().readAllStandardError(), QByteArray());
    }

    // A keyboard refused on every search and again on a new node: exactly one notification
    // in the shell's list, with the button to allow it; its button, clicked on the banner,
    // runs pkexec on the helper, and the outcome replaces the refusal.
    void refusedKeyboardIsOneNotificationWhoseButtonRunsPkexec() {
        TempHome home;
        const QString bin = home.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(m_shell.giveToUser(home));
        const QString record = home.path() + QStringLiteral("/bin/pkexec-args");
        QVERIFY(writePkexecStandIn(bin, record));
        QProcess rig;
        QProcessEnvironment env = m_shell.environment(home.environment());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value("PATH"));
        rig.setProcessEnvironment(env);
        rig.setChildProcessModifier([] { becomeUser(kUser, kUserGroup); });
        rig.start(QCoreApplication::applicationFilePath(),
                  {QString::fromLatin1(kRefusedKeyboardRig)});
        QVERIFY(rig.waitForStarted(5000));
        QVERIFY2(QTest::qWaitFor([&] { return rig.canReadLine(); }, 10000),
                 "the rig did not come up");

        QVERIFY(QTest::qWaitFor([&] { return !m_shell.notifications().isEmpty(); }, 10000));
        QTest::qWait(300); // the second node's report has had its time
        const QJsonArray list = m_shell.notifications();
        QVERIFY2(list.size() == 1, QJsonDocument(list).toJson().constData());
        QCOMPARE(list[0][QStringLiteral("title")], QJsonValue("Korvelin"));
        QCOMPARE(list[0][QStringLiteral("body")], QJsonValue(QString::fromUtf8(kRigRefusal)));
        QCOMPARE(list[0][QStringLiteral("actions")],
                 QJsonValue(QJsonArray{"Allow keyboard access"}));

        QVERIFY(m_shell.pressNotificationButton(QStringLiteral("Allow keyboard access")));
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000),
                 m_shell.log().right(2000).constData());
        QTest::qWait(100);
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(),
                 korvelin::allowKeyboardHelperPath().toUtf8() + "\n1a2c\n9d3e\n01\n");
        // Allowed: the refusal goes from the list, and the outcome is told.
        QJsonArray after;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         after = m_shell.notifications();
                         return after.size() == 1 && after[0][QStringLiteral("body")] !=
                                                         QJsonValue(QString::fromUtf8(kRigRefusal));
                     },
                     10000),
                 QJsonDocument(after).toJson().constData());
        QCOMPARE(after[0][QStringLiteral("body")],
                 QJsonValue("Keyboard 1a2c:9d3e interface 01 is allowed"));
        QCOMPARE(after[0][QStringLiteral("actions")], QJsonValue(QJsonArray{}));
        rig.terminate();
        QVERIFY(rig.waitForFinished(5000));
        // Standard error names each node, and says nothing else.
        QCOMPARE(rig.readAllStandardError(),
                 "korvelin: " + kRigRefusal +
                     "\nkorvelin: " + QByteArray(kRigRefusal).replace("hidraw4", "hidraw5") + "\n");
        m_shell.eval(QStringLiteral("imports.ui.main.messageTray.getSources().forEach(s => "
                                    "s.destroy())"));
    }

    // The update's windows, the offer's box and the download window, are Wayland windows of
    // the shell, answered with its keyboard.
    void updateWindowsAnsweredWithTheKeyboard_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QByteArray>("answer");
        const QStringList offer{"offer"};
        const QString box = QStringLiteral("提示");
        // No is the default.
        QTest::newRow("offer: Return takes No")
            << offer << box << QStringList{"Return"} << QByteArray("no\n");
        QTest::newRow("offer: Tab, space takes Yes")
            << offer << box << QStringList{"Tab", "space"} << QByteArray("yes\n");
        QTest::newRow("offer: Escape takes No")
            << offer << box << QStringList{"Escape"} << QByteArray("no\n");
        QTest::newRow("notice: Return closes it")
            << QStringList{"notice"} << box << QStringList{"Return"} << QByteArray("closed\n");
        const QStringList done{"done", "/home/owner/DownTemp/korvelin"};
        const QString dialog = QStringLiteral("Dialog");
        QTest::newRow("download done: Tab, space on 完成")
            << done << dialog << QStringList{"Tab", "space"}
            << QByteArray("next /home/owner/DownTemp/korvelin\nclosed\n");
        QTest::newRow("download done: Escape dismisses it")
            << done << dialog << QStringList{"Escape"} << QByteArray("closed\n");
        QTest::newRow("download failed: Tab, space on 退出")
            << QStringList{"failed", "HTTP status 404"} << dialog << QStringList{"Tab", "space"}
            << QByteArray("closed\n");
    }
    void updateWindowsAnsweredWithTheKeyboard() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, title);
        QFETCH(QStringList, keys);
        QFETCH(QByteArray, answer);
        TempHome home;
        QVERIFY(m_shell.giveToUser(home));
        QProcess windows;
        QProcessEnvironment env = m_shell.environment(home.environment());
        env.insert(QStringLiteral("HOME"), home.path());
        windows.setProcessEnvironment(env);
        windows.setChildProcessModifier([] { becomeUser(kUser, kUserGroup); });
        windows.start(UPDATE_WINDOWS_BIN, arguments);
        QVERIFY(windows.waitForStarted(5000));
        QVERIFY2(QTest::qWaitFor([&] { return windowsTitled(m_shell, title).size() == 1; }, 10000),
                 QJsonDocument(m_shell.windows()).toJson().constData());
        QCOMPARE(windowsTitled(m_shell, title)[0][QStringLiteral("wayland")], QJsonValue(true));
        QVERIFY(m_shell.focusWindow(title));
        QVERIFY(m_shell.pressKeys(keys));
        QVERIFY(windows.waitForFinished(10000));
        QCOMPARE(windows.readAllStandardOutput(), answer);
        QCOMPARE(windows.readAllStandardError(), QByteArray());
        QCOMPARE(windows.exitCode(), 0);
        QVERIFY(QTest::qWaitFor([&] { return windowsTitled(m_shell, title).isEmpty(); }, 5000));
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], kRefusedKeyboardRig) == 0)
        return runRefusedKeyboardRig(argc, argv);
    QApplication app(argc, argv);
    TestGnomeShell test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gnomeshell.moc"
