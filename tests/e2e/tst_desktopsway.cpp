// Korvelin on sway as owners run it: waybar's tray as the StatusNotifierItem host and mako as
// the notification service, headless. The tray's exported menu lists the entries and its
// quit entry ends Korvelin with 0; a refused keyboard is one notification in mako's list,
// whose action runs pkexec; with no tray and no notification service the keyboard is still
// named on standard error and in the log.
//
// The refused keyboard needs a hidraw node this user may not open, which only a real kernel
// has (the kernel tests); here this test's own executable, started again in the session,
// runs the desktop's objects as start-up wires them, on a transport that reports the node.
#include "DesktopRig.h"
#include "SwaySession.h"
#include "TestSupport.h"
#include "app/KeyboardAccess.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

using namespace testsupport;

namespace {

// mako's list: each notification's fields as busctl gives them ({"type", "data"}).
QList<QJsonObject> makoNotifications(const SwaySession& session, QString* error) {
    const QByteArray out = session.run("makoctl", {"list"}, error);
    QList<QJsonObject> list;
    const QJsonArray all = QJsonDocument::fromJson(out)["data"][0].toArray();
    for (const QJsonValue& value : all)
        list << value.toObject();
    return list;
}

QString field(const QJsonObject& notification, const QString& name) {
    const QJsonValue data = notification[name]["data"];
    return data.isDouble() ? QString::number(data.toInteger()) : data.toString();
}

} // namespace

class TestDesktopSway : public QObject {
    Q_OBJECT

    std::unique_ptr<SwaySession> m_session; // with waybar and mako, for the cases that use both

    // The session's user's folders for a program's data, logs and runtime sockets.
    QProcessEnvironment programEnvironment(const SwaySession& session, const QString& name) {
        const QString home = session.userFolder() + "/" + name;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.remove("QT_FORCE_STDERR_LOGGING");
        // The Chinese source texts, whatever this machine's locale.
        env.remove("LC_ALL");
        env.remove("LC_MESSAGES");
        env.insert("LANG", "C.UTF-8");
        env.insert("LANGUAGE", "zh_CN");
        return env;
    }
    bool makeUserFolder(const SwaySession& session, const QString& path) {
        return QDir().mkpath(path) &&
               ::chown(path.toLocal8Bit().constData(), session.uid(), session.uid()) == 0;
    }
    bool makeProgramHome(const SwaySession& session, const QString& name) {
        const QString home = session.userFolder() + "/" + name;
        return makeUserFolder(session, home) && makeUserFolder(session, home + "/data") &&
               makeUserFolder(session, home + "/config");
    }

    QStringList trayItemOf(qint64 pid) { return testsupport::trayItemOf(m_session->bus(), pid); }
    QVariant itemProperty(const QStringList& item, const QString& name) {
        return trayItemProperty(m_session->bus(), item, name);
    }
    QList<MenuItem> menuOf(const QStringList& item, QString* menuPath) {
        return trayMenu(m_session->bus(), item, menuPath);
    }
    void clickMenuItem(const QStringList& item, const QString& menuPath, int id) {
        clickTrayMenu(m_session->bus(), item, menuPath, id);
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (!SwaySession::available(&why))
            QSKIP(qPrintable(why));
        m_session = std::make_unique<SwaySession>();
        QVERIFY2(m_session->start(true, true, &why), qPrintable(why));
    }
    void cleanupTestCase() { m_session.reset(); }

    // Korvelin itself: its icon in waybar's tray with its theme name and a title, and the
    // menu the host shows; its "关闭", clicked there, ends Korvelin with 0.
    void trayMenuOfKorvelinQuits() {
        QVERIFY(makeProgramHome(*m_session, "korvelin"));
        // Its icon in the user's icon theme, as a package puts it into the system's.
        const QString icons = m_session->userFolder() + "/korvelin/data/icons/hicolor/32x32/apps";
        QVERIFY(QDir().mkpath(icons));
        QVERIFY(QFile::copy(KORVELIN_SOURCE_DIR "/resources/imgs/Connect.png",
                            icons + "/korvelin.png"));
        QProcess korvelin;
        m_session->prepare(korvelin, programEnvironment(*m_session, "korvelin"));
        korvelin.start(KORVELIN_BIN, {"--port", QString::number(freeTcpPort())});
        QVERIFY(korvelin.waitForStarted(5000));
        const QStringList item = trayItemOf(korvelin.processId());
        QVERIFY2(!item.isEmpty(), korvelin.readAllStandardError().constData());
        QCOMPARE(itemProperty(item, "Title").toString(), QStringLiteral("Korvelin_v1-0-0-5"));
        QCOMPARE(itemProperty(item, "IconName").toString(), QStringLiteral("korvelin"));
        QString menuPath;
        const QList<MenuItem> menu = menuOf(item, &menuPath);
        QCOMPARE(menuPath, QStringLiteral("/MenuBar"));
        QCOMPARE(menu.size(), 1);
        QCOMPARE(menu[0].label, QStringLiteral("关闭"));
        QVERIFY(menu[0].visible);
        clickMenuItem(item, menuPath, menu[0].id);
        QVERIFY(korvelin.waitForFinished(10000));
        QCOMPARE(korvelin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(korvelin.exitCode(), 0);
    }

    // A keyboard refused on every search and again on a new node: one notification in mako's
    // list, with its action; invoking it runs pkexec on the helper, whose outcome replaces it.
    // The tray's menu offers the keyboard above "关闭".
    void refusedKeyboardIsOneNotificationWhoseActionRunsPkexec() {
        QVERIFY(makeProgramHome(*m_session, "rig"));
        const QString bin = m_session->userFolder() + "/bin";
        QVERIFY(makeUserFolder(*m_session, bin));
        const QString record = m_session->userFolder() + "/rig/pkexec-args";
        QVERIFY(writePkexecStandIn(bin, record));
        QProcessEnvironment env = programEnvironment(*m_session, "rig");
        env.insert("PATH", bin + ":" + env.value("PATH"));
        QProcess rig;
        m_session->prepare(rig, env);
        rig.start(QCoreApplication::applicationFilePath(),
                  {QString::fromLatin1(kRefusedKeyboardRig)});
        QVERIFY(rig.waitForStarted(5000));
        QVERIFY2(QTest::qWaitFor([&] { return rig.canReadLine(); }, 10000),
                 "the rig did not come up");

        QString error;
        QList<QJsonObject> list;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         list = makoNotifications(*m_session, &error);
                         return !list.isEmpty();
                     },
                     10000),
                 qPrintable(error));
        QTest::qWait(300); // the second node's report has had its time
        list = makoNotifications(*m_session, &error);
        QCOMPARE(list.size(), 1);
        QCOMPARE(field(list[0], "app-name"), QStringLiteral("Korvelin"));
        QCOMPARE(field(list[0], "summary"), QStringLiteral("Korvelin"));
        QCOMPARE(field(list[0], "body"), QString::fromUtf8(kRigRefusal));
        QCOMPARE(field(list[0], "app-icon"), QStringLiteral("korvelin"));
        const QJsonObject actions =
            list[0][QStringLiteral("actions")][QStringLiteral("data")].toObject();
        QCOMPARE(actions.keys(), QStringList({"allow-keyboard", "default"}));
        QCOMPARE(actions["allow-keyboard"].toString(), QStringLiteral("Allow keyboard access"));

        // For the README: the bar with the icon, and the notification (build tree only).
        const QString shot = m_session->userFolder() + "/sway.png";
        QString grimError;
        if (!QStandardPaths::findExecutable("grim").isEmpty() &&
            (m_session->run("grim", {shot}, &grimError), grimError.isEmpty())) {
            const QString artefacts = QCoreApplication::applicationDirPath() + "/desktop";
            QDir().mkpath(artefacts);
            QFile::remove(artefacts + "/sway-refused-keyboard.png");
            QFile::copy(shot, artefacts + "/sway-refused-keyboard.png");
        }

        // The same keyboard in the tray's menu, above "关闭".
        const QStringList item = trayItemOf(rig.processId());
        QVERIFY(!item.isEmpty());
        QString menuPath;
        const QList<MenuItem> menu = menuOf(item, &menuPath);
        QCOMPARE(menu.size(), 2);
        QCOMPARE(menu[0].label, QStringLiteral("Allow keyboard access (1a2c:9d3e:01)…"));
        QCOMPARE(menu[1].label, QStringLiteral("关闭"));

        m_session->run("makoctl", {"invoke"}, &error);
        QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000), qPrintable(error));
        QTest::qWait(100);
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(),
                 korvelin::allowKeyboardHelperPath().toUtf8() + "\n1a2c\n9d3e\n01\n");
        // Allowed: the refusal goes, and the outcome is told.
        QVERIFY(QTest::qWaitFor(
            [&] {
                list = makoNotifications(*m_session, &error);
                return list.size() == 1 && field(list[0], "body") != QString::fromUtf8(kRigRefusal);
            },
            10000));
        QCOMPARE(field(list[0], "body"),
                 QStringLiteral("Keyboard 1a2c:9d3e interface 01 is allowed"));
        QCOMPARE(list[0][QStringLiteral("actions")][QStringLiteral("data")].toObject().size(), 0);
        m_session->run("makoctl", {"dismiss", "--all"});
        rig.terminate();
        QVERIFY(rig.waitForFinished(5000));
    }

    // No tray, no notification service: the keyboard is still named, on standard error and
    // in the log.
    void refusedKeyboardWithoutTrayOrServiceIsNamed() {
        SwaySession bare;
        QString why;
        QVERIFY2(bare.start(false, false, &why), qPrintable(why));
        QVERIFY(makeProgramHome(bare, "rig"));
        QProcess rig;
        bare.prepare(rig, programEnvironment(bare, "rig"));
        rig.start(QCoreApplication::applicationFilePath(),
                  {QString::fromLatin1(kRefusedKeyboardRig)});
        QVERIFY(rig.waitForStarted(5000));
        QVERIFY2(QTest::qWaitFor([&] { return rig.canReadLine(); }, 10000),
                 "the rig did not come up");
        QTest::qWait(300);
        rig.terminate();
        QVERIFY(rig.waitForFinished(5000));
        const QByteArray err = rig.readAllStandardError();
        QVERIFY2(err.contains("korvelin: " + kRigRefusal + "\n"), err.constData());
        QFile log(bare.userFolder() + "/rig/data/Korvelin_v1-0-0-5/Log.txt");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll().count(kRigRefusal + "   "), 1);
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], kRefusedKeyboardRig) == 0)
        return runRefusedKeyboardRig(argc, argv);
    QApplication app(argc, argv);
    TestDesktopSway test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopsway.moc"
