// The one road out: the tray's "关闭" and the quit signals reach the same shutdown steps,
// which run once and in order before the event loop returns with the code.
#include "app/QuitRoad.h"
#include "app/QuitSignals.h"
#include "app/TrayIcon.h"

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <csignal>

using korvelin::QuitRoad;

class TestQuitRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyRoadRunsTheStepsOnceThenLeavesTheLoop_data() {
        QTest::addColumn<QString>("road");
        QTest::newRow("the tray's 关闭") << "tray";
        QTest::newRow("SIGTERM") << "sigterm";
        QTest::newRow("SIGINT") << "sigint";
        QTest::newRow("SIGHUP") << "sighup";
    }
    void everyRoadRunsTheStepsOnceThenLeavesTheLoop() {
        QFETCH(QString, road);
        QuitRoad quit;
        QStringList ran;
        quit.addStep([&] { ran << "server"; });
        quit.addStep([&] { ran << "lighting"; });
        quit.addStep([&] { ran << "settings"; });
        TrayIcon tray;
        tray.setQuitHandler([&quit] { quit.end(0); });
        korvelin::QuitSignals quitSignals([&quit](int code) { quit.end(code); });
        QVERIFY(quitSignals.isValid());
        QTimer::singleShot(0, [&] {
            if (road == "tray") {
                QAction* entry = tray.menu()->actions().last();
                QCOMPARE(entry->text(), QStringLiteral("关闭"));
                entry->trigger();
                entry->trigger(); // a second click while it winds down adds nothing
            } else {
                ::raise(road == "sigterm" ? SIGTERM : road == "sigint" ? SIGINT : SIGHUP);
            }
        });
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(5000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(ran, (QStringList{"server", "lighting", "settings"}));
        QVERIFY(quit.ended());
    }

    // A start that ends before the loop runs (a port that cannot be had): start-up sees it.
    void endBeforeTheLoopIsSeen() {
        QuitRoad quit;
        int steps = 0;
        quit.addStep([&] { ++steps; });
        quit.end(3);
        quit.end(0);
        QVERIFY(quit.ended());
        QCOMPARE(quit.exitCode(), 3);
        QCOMPARE(steps, 1);
    }
};

QTEST_MAIN(TestQuitRoad)
#include "tst_quitroad.moc"
