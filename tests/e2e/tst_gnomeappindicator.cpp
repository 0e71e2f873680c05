// The built korvelin under a real GNOME Shell on Wayland with the AppIndicator extension, the
// tray most GNOME owners add: its icon in the shell's top bar, and the menu the shell shows
// for it, as the owner sees them. One shell for all cases.
#include "DesktopRig.h"
#include "GnomeShell.h"
#include "OtherUser.h"
#include "TestSupport.h"
#include "app/KeyboardAccess.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;

} // namespace

class TestGnomeAppIndicator : public QObject {
    Q_OBJECT
    GnomeShell m_shell{kUser, kUserGroup};
    QString m_skip;

private Q_SLOTS:
    void initTestCase() {
        if (!m_shell.start(true, &m_skip))
            qWarning("%s", qPrintable(m_skip));
    }

    void init() {
        if (!m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
    }

    // Korvelin's icon in the top bar with its title; the menu it exports lists "关闭", and so
    // does the menu the shell opens on a click on the icon, whose "关闭", clicked, ends
    // Korvelin with 0. Nothing is said on standard error.
    void iconInTheTopBarAndItsMenuQuits() {
        TempHome home;
        QVERIFY(m_shell.giveToUser(home));
        QProcess korvelin;
        QProcessEnvironment env = m_shell.environment(home.environment());
        env.insert(QStringLiteral("HOME"), home.path());
        korvelin.setProcessEnvironment(env);
        korvelin.setChildProcessModifier([] { becomeUser(kUser, kUserGroup); });
        korvelin.start(KORVELIN_BIN, {"--port", QString::number(freeTcpPort()), "--demo"});
        QVERIFY(korvelin.waitForStarted(5000));
        const QStringList item = trayItemOf(m_shell.bus(), korvelin.processId());
        QVERIFY(!item.isEmpty());
        QCOMPARE(trayItemProperty(m_shell.bus(), item, "Title").toString(),
                 QStringLiteral("Korvelin_v1-0-0-5"));
        QString menuPath;
        const QList<MenuItem> exported = trayMenu(m_shell.bus(), item, &menuPath);
        QCOMPARE(exported.size(), 1);
        QCOMPARE(exported[0].label, QStringLiteral("关闭"));
        QVERIFY(exported[0].visible);

        // The shell's top bar: the extension's indicator for this item, shown.
        const QString name = QStringLiteral("appindicator-%1@%2").arg(item[0], item[1]);
        QJsonObject indicator;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const QJsonValue& entry : m_shell.topBar())
                             if (entry[QStringLiteral("name")] == name)
                                 indicator = entry.toObject();
                         return !indicator.isEmpty();
                     },
                     10000),
                 QJsonDocument(m_shell.topBar()).toJson().constData());
        QCOMPARE(indicator[QStringLiteral("accessible")], QJsonValue("Korvelin_v1-0-0-5"));
        QCOMPARE(indicator[QStringLiteral("visible")], QJsonValue(true));

        // A click on the icon opens the shell's menu for it, with the exported entries.
        const QString icon = QStringLiteral("imports.ui.main.panel.statusArea['%1']").arg(name);
        QVERIFY(m_shell.click(icon));
        const QString shown =
            QStringLiteral("(() => { const menu = %1.menu; if (!menu.isOpen) return null;"
                           " return menu._getMenuItems().filter(i => i.label && i.visible)"
                           ".map(i => i.label.text); })()")
                .arg(icon);
        QVERIFY(QTest::qWaitFor([&] { return m_shell.eval(shown).isArray(); }, 5000));
        QCOMPARE(m_shell.eval(shown), QJsonValue(QJsonArray{"关闭"}));
        QVERIFY(m_shell.click(
            QStringLiteral("%1.menu._getMenuItems().find(i => i.label && i.label.text === '关闭')")
                .arg(icon)));
        QVERIFY(korvelin.waitForFinished(10000));
        QCOMPARE(korvelin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(korvelin.exitCode(), 0);
        QCOMPARE(korvelin.readAllStandardError(), QByteArray());
        // The item goes from the top bar with the program.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QJsonValue& entry : m_shell.topBar())
                    if (entry[QStringLiteral("name")] == name)
                        return false;
                return true;
            },
            5000));
    }

    // A refused keyboard with a tray: the shell's menu for the icon offers it above "关闭",
    // and that entry, clicked there, runs pkexec on the helper.
    void refusedKeyboardInTheShellsMenu() {
        TempHome home;
        const QString bin = home.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(m_shell.giveToUser(home));
        const QString record = bin + QStringLiteral("/pkexec-args");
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
        const QStringList item = trayItemOf(m_shell.bus(), rig.processId());
        QVERIFY(!item.isEmpty());
        const QString icon =
            QStringLiteral("imports.ui.main.panel.statusArea['appindicator-%1@%2']")
                .arg(item[0], item[1]);
        const QString allow = QStringLiteral("Allow keyboard access (%1)…").arg(kRigKeyboard);
        const QString shown =
            QStringLiteral("(() => { const menu = %1.menu; if (!menu.isOpen) return null;"
                           " return menu._getMenuItems().filter(i => i.label && i.visible)"
                           ".map(i => i.label.text); })()")
                .arg(icon);
        // The refusal has reached the tray once its notification is in the shell's list.
        QVERIFY(QTest::qWaitFor([&] { return m_shell.notifications().size() == 1; }, 10000));
        QVERIFY(m_shell.click(icon));
        QJsonValue entries;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         entries = m_shell.eval(shown);
                         return entries == QJsonValue(QJsonArray{allow, "关闭"});
                     },
                     10000),
                 QJsonDocument(entries.toArray()).toJson().constData());
        // For the README: the icon, its menu open and the notification (build tree only).
        const QString artefacts = QCoreApplication::applicationDirPath() + "/desktop";
        QDir().mkpath(artefacts);
        QTest::qWait(300); // the menu has slid in
        m_shell.screenshot(QRect(380, 0, 900, 220), artefacts + "/gnome-refused-keyboard.png");
        QVERIFY(m_shell.click(
            QStringLiteral("%1.menu._getMenuItems().find(i => i.label && "
                           "i.label.text === %2)")
                .arg(icon, QString::fromUtf8(
                               QJsonDocument(QJsonArray{allow}).toJson(QJsonDocument::Compact))
                               .mid(1)
                               .chopped(1))));
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000));
        QTest::qWait(100);
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(),
                 korvelin::allowKeyboardHelperPath().toUtf8() + "\n1a2c\n9d3e\n01\n");
        rig.terminate();
        QVERIFY(rig.waitForFinished(5000));
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], kRefusedKeyboardRig) == 0)
        return runRefusedKeyboardRig(argc, argv);
    QApplication app(argc, argv);
    TestGnomeAppIndicator test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gnomeappindicator.moc"
