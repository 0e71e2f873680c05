/*
 * Drives the tray icon through its signals and its one menu entry, and checks the list file in
 * which recordExePath keeps program paths. The menu tests set a timer before the call under test,
 * because an open menu or a running event loop may not return until something ends it. The
 * recording tests make a TempHome first, so the list starts out absent and each test decides what
 * lies at its place.
 */
#include "TestSupport.h"
#include "app/TrayIcon.h"
#include "core/AppConstants.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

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
        QVERIFY(tray->trayIcon()->contextMenu() == nullptr); // shown by hand on a context click
    }

    void onlyContextClickOpensMenu_data() {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("opens");
        QTest::newRow("context") << int(QSystemTrayIcon::Context) << true;
        QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << false;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    }
    void onlyContextClickOpensMenu() {
        QFETCH(int, reason);
        QFETCH(bool, opens);
        TrayIcon owned;
        TrayIcon* tray = &owned;
        bool seenOpen = false;
        // Set before the signal is sent, since the menu may hold up the emit until it is closed.
        // At 100 ms the timer notes whether the menu is up and closes it either way.
        QTimer::singleShot(100, [&] {
            seenOpen = tray->menu()->isVisible();
            tray->menu()->close();
        });
        emit tray->trayIcon()->activated(QSystemTrayIcon::ActivationReason(reason));
        // Longer than the timer's 100 ms, so seenOpen is settled also in the rows where no menu
        // opens and the emit returns at once.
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
