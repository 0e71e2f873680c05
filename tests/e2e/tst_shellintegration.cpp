// The built korvelin in its desktop: a second start leaves the running copy, an earlier copy
// in the way of the port is replaced, and the tray icon reaches a tray that starts after
// Korvelin.
#include "TestSupport.h"
#include "XDisplay.h"

#include <QStandardPaths>
#include <QTest>

using namespace testsupport;

class TestShellIntegration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A second start of the same user, plain or for a link the browser hands over, finds the
    // instance guard held and ends; the copy that runs is left serving, its port untouched.
    void secondCopyLeavesTheRunningOne_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("plain start") << QStringList();
        QTest::newRow("qelpc-tovix link") << QStringList{"qelpc-tovix://open?device=1"};
    }
    void secondCopyLeavesTheRunningOne() {
        QFETCH(QStringList, arguments);
        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess first(home);
        QVERIFY2(first.start({}, port), first.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));

        KorvelinProcess second(home);
        second.process().setProcessEnvironment(home.environment());
        second.process().start(KORVELIN_BIN,
                               QStringList{"--port", QString::number(port)} + arguments);
        QVERIFY(second.waitForExit(20000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(second.allOutput().contains(
                     QStringLiteral("korvelin: 进程 Korvelin_v1-0-0-5.exe 已运行 不支持多开进程 ")
                         .toUtf8()),
                 second.allOutput().constData());
        QCOMPARE(first.process().state(), QProcess::Running);
        QVERIFY(!home.readLog().contains("杀死进程成功"));
        page.send("ping");
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        page.send("quit");
        QVERIFY(first.waitForExit());
    }

    // A Korvelin that holds the port without the guard of this start (here: of another
    // runtime folder) is ended, and the new copy takes the port over.
    void laterCopyReclaimsThePortFromAnEarlierOne() {
        TempHome earlierHome, home;
        const quint16 port = freeTcpPort();
        KorvelinProcess first(earlierHome);
        QVERIFY2(first.start({}, port), first.allOutput().constData());
        const qint64 firstPid = first.process().processId();

        KorvelinProcess second(home);
        second.process().setProcessEnvironment(home.environment());
        second.process().start(KORVELIN_BIN, {"--port", QString::number(port)});
        QVERIFY(second.process().waitForStarted(5000));
        QVERIFY(first.waitForExit(10000));

        WsClient page;
        QVERIFY2(QTest::qWaitFor([&] { return page.connectTo(port, 500); }, 10000),
                 second.allOutput() + home.readLog());
        page.send("ping");
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        QCOMPARE(second.process().state(), QProcess::Running);
        QVERIFY(home.readLog().contains(
            QStringLiteral("杀死进程成功 Succeed : TCP    127.0.0.1:%1    0.0.0.0:0    "
                           "LISTENING    %2   ")
                .arg(port)
                .arg(firstPid)
                .toUtf8()));
        page.send("quit");
        QVERIFY(second.waitForExit());
        QCOMPARE(second.exitCode(), 0);
    }

    void trayIconReachesALaterTray() {
        const QString trayer = QStandardPaths::findExecutable("trayer");
        if (trayer.isEmpty())
            QSKIP("needs trayer, a small tray host (apt-get install trayer)");
        XDisplay display;
        QString why;
        if (!display.start(&why))
            QSKIP(qPrintable(why));

        // Korvelin starts first, as at login before the panel.
        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess korvelin(home);
        korvelin.process().setProcessEnvironment(display.environment(home.environment()));
        korvelin.process().start(KORVELIN_BIN, {"--port", QString::number(port)});
        QVERIFY(korvelin.process().waitForStarted(5000));
        WsClient page;
        QVERIFY(QTest::qWaitFor([&] { return page.connectTo(port, 500); }, 10000));
        // Only the start-up pop-up shows, and hides after its two seconds: no tray icon yet.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return display.xdotool({"search", "--onlyvisible", "--classname", "korvelin"})
                    .isEmpty();
            },
            5000));

        QProcess tray;
        tray.setProcessEnvironment(display.environment(QProcessEnvironment::systemEnvironment()));
        tray.start(trayer, {"--edge", "top", "--align", "right", "--widthtype", "request",
                            "--height", "32", "--SetDockType", "true"});
        QVERIFY(tray.waitForStarted(5000));
        const QByteArray icon = display.xdotool(
            {"search", "--sync", "--onlyvisible", "--classname", "korvelin"}, 10000);
        tray.kill();
        tray.waitForFinished(5000);
        QVERIFY2(!icon.trimmed().isEmpty(), "no tray icon after the tray started");
        page.send("quit");
        QVERIFY(korvelin.waitForExit());
    }
};

QTEST_MAIN(TestShellIntegration)
#include "tst_shellintegration.moc"
