#include "NotificationDaemon.h"
#include "TestSupport.h"
#include "app/DesktopNotifier.h"
#include "app/KeyboardAccess.h"
#include "app/TrayIcon.h"
#include "core/AppConstants.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

class TestTrayIcon : public QObject {
    Q_OBJECT

    static QString listPath() {
        // Worked out anew on each call, so it follows the TempHome that is alive at that moment; a
        // path kept from an earlier test would point into the wrong home.
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
               "/QelSoftware/exepath.txt";
    }
    static QByteArray readList() {
        QFile file(listPath());
        // A missing list reads as empty, the same as an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase() { korvelin::initResources(); }

    void menu() {
        TrayIcon owned;
        TrayIcon* tray = &owned;
        QCOMPARE(tray->menu()->actions().size(), 1);
        QCOMPARE(tray->menu()->actions().first()->text(), QStringLiteral("关闭"));
        tray->setToolTip(korvelin::kVersionText);
        QCOMPARE(tray->trayIcon()->toolTip(), QStringLiteral("1.0.0.5"));
        tray->setIcon(korvelin::kTrayIconPath);
        QVERIFY(!tray->trayIcon()->icon().isNull());
        // The icon's own menu: Qt opens it in an X11 tray and exports it to a
        // StatusNotifierItem host, which opens it itself.
        QVERIFY(tray->trayIcon()->contextMenu() == tray->menu());
        // Without the theme's icon the image names nothing, and hosts take the image.
        if (!QIcon::hasThemeIcon("korvelin"))
            QCOMPARE(tray->trayIcon()->icon().name(), QString());
    }

    // The icon's name in the theme where the theme has it: a host that shows icons by name
    // finds it. Here the theme is a folder of the test's own.
    void themedIconName() {
        QTemporaryDir themes;
        const QString folder = themes.filePath("hicolor/32x32/apps");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(korvelin::kTrayIconPath, folder + "/korvelin.png"));
        QFile index(themes.filePath("hicolor/index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps\n\n"
                    "[32x32/apps]\nSize=32\nType=Fixed\n");
        index.close();
        const QStringList paths = QIcon::themeSearchPaths();
        const QString theme = QIcon::themeName();
        QIcon::setThemeSearchPaths({themes.path()});
        QIcon::setThemeName("hicolor");
        TrayIcon tray;
        tray.setIcon(korvelin::kTrayIconPath);
        const QString name = tray.trayIcon()->icon().name();
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(theme);
        QCOMPARE(name, QStringLiteral("korvelin"));
    }

    // No activation opens a menu by hand: a Wayland session knows no cursor position to open
    // it at, and the tray or host opens the context menu itself.
    void noActivationOpensTheMenuByHand_data() {
        QTest::addColumn<int>("reason");
        QTest::newRow("context") << int(QSystemTrayIcon::Context);
        QTest::newRow("click") << int(QSystemTrayIcon::Trigger);
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick);
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick);
    }
    void noActivationOpensTheMenuByHand() {
        QFETCH(int, reason);
        const bool opens = false;
        TrayIcon owned;
        TrayIcon* tray = &owned;
        bool seenOpen = false;
        QTimer::singleShot(100, [&] {
            seenOpen = tray->menu()->isVisible();
            tray->menu()->close();
        });
        emit tray->trayIcon()->activated(QSystemTrayIcon::ActivationReason(reason));
        QTest::qWait(200);
        QCOMPARE(seenOpen, opens);
    }

    void quitEntryEndsEventLoopWithZero() {
        TrayIcon tray;
        // Fires only once exec below is running; a quit asked for before the loop starts would
        // have no effect.
        QTimer::singleShot(0, [&tray] { tray.menu()->actions().first()->trigger(); });
        QTimer guard;
        guard.setSingleShot(true);
        // If the entry does not end the loop, this does after 5 seconds, and 99 instead of 0 fails
        // the test rather than hanging it.
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(5000);
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    // A refused keyboard is notified once, however often the searches find it, with the
    // button that allows it; the button runs the helper as the menu entry does, and its
    // outcome is notified too.
    void refusedKeyboardIsNotifiedOnceAndItsButtonAllowsIt_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("button") << "allow-keyboard";
        QTest::newRow("click on the notification") << "default";
    }
    void refusedKeyboardIsNotifiedOnceAndItsButtonAllowsIt() {
        QFETCH(QString, action);
        testsupport::TempHome home;
        home.dataFolder();
        testsupport::NotificationDaemon daemon;
        QString error;
        QVERIFY2(daemon.start(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), &error),
                 qPrintable(error));
        // pkexec for anyone but root: a stand-in that records what it is asked.
        QTemporaryDir bin;
        const QString record = bin.filePath("args");
        QFile script(bin.filePath("pkexec"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho \"$@\" > " + record.toUtf8() +
                     "\necho 'korvelin-allow-keyboard: allowed'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8() + ":" + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        TrayIcon tray;
        const QString message = "No permission to open the keyboard \"K87\"";
        tray.offerKeyboardAccess("1a2c:9d3e:01", message);
        tray.offerKeyboardAccess("1a2c:9d3e:01", message); // the next search
        QTRY_COMPARE(daemon.notifyCalls().size(), 1);
        QTest::qWait(100);
        QCOMPARE(daemon.notifyCalls().size(), 1);
        const QVariantList args = daemon.notifyCalls().first().args;
        QCOMPARE(args[3].toString(), QStringLiteral("Korvelin"));
        QCOMPARE(args[4].toString(), message);
        QCOMPARE(args[5].toStringList(), QStringList({"default", "Allow keyboard access",
                                                      "allow-keyboard", "Allow keyboard access"}));

        daemon.invokeAction(1, action);
        QTRY_COMPARE(daemon.notifyCalls().size(), 2);
        const QString outcome = daemon.notifyCalls()[1].args[4].toString();
        korvelin::AllowKeyboardRequest request{"1a2c", "9d3e", "01"};
        const QStringList command = korvelin::allowKeyboardCommand(request, ::geteuid() == 0);
        if (::geteuid() == 0) {
            // Root runs the helper itself, which is not beside this test.
            QCOMPARE(outcome, "Keyboard access was not allowed: " + command.first() +
                                  " cannot be started (is pkexec installed?)");
        } else {
            QCOMPARE(outcome, QStringLiteral("allowed"));
            QFile args(record);
            QVERIFY(args.open(QIODevice::ReadOnly));
            QCOMPARE(args.readAll(), command.mid(1).join(' ').toUtf8() + "\n");
            // Allowed: the notification of the refusal goes.
            QTRY_COMPARE(daemon.calls().last().member, QStringLiteral("CloseNotification"));
            QCOMPARE(daemon.calls().last().args, QVariantList({1u}));
        }
    }

    void recordExePathOncePerPath() {
        testsupport::TempHome home;
        // True means that a line was added. The second call finds the path already listed, returns
        // false and leaves the file as it was.
        QVERIFY(korvelin::recordExePath()); // creates the folder too
        const QByteArray self = QCoreApplication::applicationFilePath().toUtf8();
        QCOMPARE(readList(), self + "\n");
        QVERIFY(!korvelin::recordExePath());
        QCOMPARE(readList(), self + "\n");
    }

    void recordExePathTrimsLines() {
        testsupport::TempHome home;
        QVERIFY(QDir().mkpath(QFileInfo(listPath()).absolutePath()));
        const QByteArray self = QCoreApplication::applicationFilePath().toUtf8();
        QFile file(listPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The path stands between blanks and before a Windows line end. It must still count as
        // listed, so lines are compared trimmed.
        file.write("C:/other/program.exe\r\n  " + self + "  \r\n\r\n");
        file.close();
        QVERIFY(!korvelin::recordExePath());

        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Now the path is absent: it is appended with a plain "\n", while the line already there
        // keeps its "\r\n".
        file.write("C:/other/program.exe\r\n");
        file.close();
        QVERIFY(korvelin::recordExePath());
        QCOMPARE(readList(), "C:/other/program.exe\r\n" + self + "\n");
    }

    void recordExePathFailsQuietly() {
        testsupport::TempHome home;
        // A file where the folder should be: nothing can be created.
        QFile blocker(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                      "/QelSoftware");
        // Opening for writing is enough to create the file, and a folder cannot be made where a
        // file has that name.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!korvelin::recordExePath());
    }

    // Whatever sits there that is no file is neither read (a FIFO would block the start) nor
    // written; the start goes on and says why.
    void recordExePathRefusesWhatIsNoFile_data() {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("FIFO") << true;
        QTest::newRow("folder") << false;
    }
    void recordExePathRefusesWhatIsNoFile() {
        QFETCH(bool, fifo);
        testsupport::TempHome home;
        QVERIFY(QDir().mkpath(QFileInfo(listPath()).absolutePath()));
        QVERIFY(fifo ? testsupport::makeFifo(listPath()) : QDir().mkpath(listPath()));
        testsupport::StderrCapture capture;
        QVERIFY(!korvelin::recordExePath());
        QCOMPARE(capture.finish(), "korvelin: The program path cannot be recorded (" +
                                       listPath().toUtf8() + " is not a regular file)\n");
        // What was there is still there: the folder row still finds a folder, the FIFO row none.
        QCOMPARE(QFileInfo(listPath()).isDir(), !fifo);
    }
};

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
