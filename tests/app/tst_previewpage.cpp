// The preview page: where it is looked for, the built program serving it on the control
// port, and "korvelin --open-preview" handing the page's address to the desktop's browser
// (xdg-open, as one argument) once Korvelin listens.
#include "TestSupport.h"
#include "WavWriter.h"
#include "XDisplay.h"
#include "app/PreviewPage.h"
#include "server/ControlPort.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

namespace {

// cleanPath folds the ".." by text alone, without reading the disk: a program at /b/bin/korvelin
// gives /b/share/korvelin/preview.html, the same layout that findsThePage sets up with its prefix
// folder.
QString builtPage() {
    return QDir::cleanPath(QFileInfo(QStringLiteral(KORVELIN_BIN)).absolutePath() +
                           QStringLiteral("/../share/korvelin/preview.html"));
}

// Opening a file for writing does not create its folders, so they are made first; only the write's
// result is returned. readsThePage compares against this exact text, so the two must change
// together.
bool touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeFile(path, "<!DOCTYPE html>");
}

struct Run {
    int exitCode = -1;
    QByteArray err;
};

// Runs the program to its end and hands back what a caller can judge. argsFile travels in OPENED,
// which the fake xdg-open reads to know where to record its arguments; a null display leaves the
// home's environment as it is.
Run runKorvelin(const TempHome& home, const QString& path, const QStringList& args,
                const QString& argsFile = {}, const XDisplay* display = nullptr) {
    QProcess p;
    QProcessEnvironment env =
        display ? display->environment(home.environment()) : home.environment();
    // PATH is replaced, not extended, so a real xdg-open on the machine cannot be found through
    // it. The folder passed in decides whether there is a browser at all.
    env.insert(QStringLiteral("PATH"), path);
    env.insert(QStringLiteral("OPENED"), argsFile);
    // The messages below are the English catalogue's.
    env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KORVELIN_BIN), args);
    p.waitForFinished(10000);
    return {p.exitCode(), p.readAllStandardError()};
}

} // namespace

class TestPreviewPage : public QObject {
    Q_OBJECT
    QByteArray m_dataDirs;

private Q_SLOTS:
    // Saved once and put back after each test and data row. cleanup() also runs when a check
    // fails, whereas a restore at the end of a test function would be skipped by the early return.
    void initTestCase() { m_dataDirs = qgetenv("XDG_DATA_DIRS"); }
    void cleanup() { qputenv("XDG_DATA_DIRS", m_dataDirs); }

    void url_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("url");
        QTest::newRow("default port") << 5170 << "http://127.0.0.1:5170/";
        QTest::newRow("other port") << 6001 << "http://127.0.0.1:6001/";
    }
    void url() {
        QFETCH(int, port);
        QTEST(korvelin::previewPageUrl(quint16(port)).toString(QUrl::FullyEncoded), "url");
    }

    // Beside the program first (install prefix or build tree), then the XDG data folders.
    void findsThePage() {
        TempHome home;
        QTemporaryDir dir;
        const QString bin = dir.filePath("prefix/bin");
        const QString beside = dir.filePath("prefix/share/korvelin/preview.html");
        const QString xdg = dir.filePath("xdg/korvelin/preview.html");
        // With the search pointed into the temporary folder, a page installed on this machine
        // cannot be picked up and spoil the first check.
        qputenv("XDG_DATA_DIRS", dir.filePath("xdg").toLocal8Bit());
        QDir().mkpath(bin);

        // The pages are added one at a time: none gives an empty path, the XDG one alone is found,
        // and once both exist the one beside the program wins. The XDG page stays in place, so the
        // last find proves precedence and not mere presence.
        QCOMPARE(korvelin::findPreviewPage(bin), QString());
        QVERIFY(touch(xdg));
        QCOMPARE(korvelin::findPreviewPage(bin), xdg);
        QVERIFY(touch(beside));
        QCOMPARE(korvelin::findPreviewPage(bin), beside);
        QCOMPARE(korvelin::previewPageCandidates(bin).first(), beside);
    }

    // What the server is given to serve: the file's bytes, or the reason there are none.
    void readsThePage() {
        TempHome home;
        QTemporaryDir dir;
        const QString bin = dir.filePath("prefix/bin");
        const QString page = dir.filePath("prefix/share/korvelin/preview.html");
        qputenv("XDG_DATA_DIRS", dir.filePath("xdg").toLocal8Bit());
        QDir().mkpath(bin);
        QString error;
        QCOMPARE(korvelin::readPreviewPage(bin, &error), QByteArray());
        QCOMPARE(error, QStringLiteral("the preview page is not installed (looked for %1)")
                            .arg(korvelin::previewPageCandidates(bin).join(", ")));
        QVERIFY(touch(page));
        QCOMPARE(korvelin::readPreviewPage(bin, &error), QByteArray("<!DOCTYPE html>"));
        QFile big(page);
        // Grows the page to one byte over the limit, the smallest size that must be refused. The
        // expected text spells the limit out as 8388608, so changing kMaxPageBytes means changing
        // it there too.
        QVERIFY(big.resize(korvelin::ControlPort::kMaxPageBytes + 1));
        // Emptied so that the text compared below can only come from this call and not from the
        // failed read above.
        error.clear();
        QCOMPARE(korvelin::readPreviewPage(bin, &error), QByteArray());
        QCOMPARE(error,
                 QStringLiteral("the preview page %1 is larger than 8388608 bytes").arg(page));
    }

    // The built program serves the built page at http://127.0.0.1:PORT/, byte for byte.
    void theProgramServesTheBuiltPage() {
        QFile built(builtPage());
        QVERIFY2(built.open(QIODevice::ReadOnly), qPrintable(builtPage()));
        const QByteArray page = built.readAll();
        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY(korvelin.start({"--virtual-keyboard", "0300000000a4", "--demo"}, port));
        QTcpSocket browser;
        browser.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(browser.waitForConnected(3000));
        browser.write(QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nAccept: text/html"
                                     "\r\n\r\n")
                          .arg(port)
                          .toLatin1());
        QByteArray answer;
        // The end of the answer is recognised by the server closing the connection, so a server
        // that kept it open would fail here after 5 seconds. qWaitFor keeps the event loop
        // turning, which the socket needs to receive.
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += browser.readAll();
                return browser.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        answer += browser.readAll();
        const qsizetype body = answer.indexOf("\r\n\r\n") + 4;
        // The status line and the order of the first two headers are fixed by this check. The
        // length is counted in bytes of the page on disk, and only the first 200 bytes of the
        // answer are shown on failure.
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                   "Content-Length: " +
                                   QByteArray::number(page.size()) + "\r\n"),
                 answer.left(200).constData());
        QCOMPARE(answer.mid(body), page);
    }

    // Korvelin listens on the port (here: a stand-in); the browser gets the page's address,
    // through the desktop (Qt's services find xdg-open) or, off-screen, from xdg-open itself.
    void opensTheServedAddressInTheBrowser_data() {
        QTest::addColumn<bool>("desktop");
        QTest::newRow("X11 desktop") << true;
        QTest::newRow("off-screen") << false;
    }
    void opensTheServedAddressInTheBrowser() {
        QFETCH(bool, desktop);
        XDisplay display;
        QString why;
        // Only the desktop row needs an X server; where none can be started that row is skipped
        // and the off-screen row still runs.
        if (desktop && !display.start(&why))
            QSKIP(qPrintable(why));
        TempHome home;
        QTemporaryDir dir;
        const QString opened = dir.filePath("opened.txt");
        const QString fakeBin = dir.filePath("bin");
        QDir().mkpath(fakeBin);
        // The script writes the argument count and then each argument on its own line. It writes
        // to a .part file and renames it, so the test, which waits for the file to exist, never
        // reads half of it. mv needs its full path because PATH holds only this folder.
        QVERIFY(writeFile(fakeBin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > "
                                                 "\"$OPENED.part\" && /bin/mv \"$OPENED.part\" "
                                                 "\"$OPENED\"\n"));
        QFile::setPermissions(fakeBin + "/xdg-open",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Nothing here accepts a connection: the system completes the handshake for a listening
        // socket, which is enough to look like a running Korvelin. Port 0 lets the system choose a
        // free one.
        QTcpServer korvelin;
        QVERIFY(korvelin.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(korvelin.serverPort());

        const Run run = runKorvelin(home, fakeBin, {"--open-preview", "--port", port}, opened,
                                    desktop ? &display : nullptr);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The browser command may still be running after the program has exited, so its file is
        // waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(opened), 5000);
        QFile file(opened);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()),
                 QStringLiteral("1\nhttp://127.0.0.1:%1/\n").arg(port));
    }

    // The port does answer here and the PATH folder is empty, so the only thing that can fail is
    // starting the browser. The message is matched at the end of the output, which leaves room for
    // lines printed before it.
    void withoutABrowserSaysWhereThePageIs() {
        TempHome home;
        QTemporaryDir empty;
        QTcpServer korvelin;
        QVERIFY(korvelin.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(korvelin.serverPort());
        const Run run = runKorvelin(home, empty.path(), {"--open-preview", "--port", port});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.endsWith(QStringLiteral("korvelin: no browser could be started; open "
                                                 "http://127.0.0.1:%1/ in a browser\n")
                                      .arg(port)
                                      .toUtf8()),
                 run.err.constData());
    }

    // The page comes from Korvelin: without it listening a browser would show an error page.
    void withoutKorvelinSaysToStartIt() {
        TempHome home;
        QTemporaryDir empty;
        // A port that was just free refuses the connection. There is no browser in PATH either,
        // yet the message must be about the port, so listening is checked before a browser is
        // tried.
        const quint16 port = freeTcpPort();
        const Run run =
            runKorvelin(home, empty.path(), {"--open-preview", "--port", QString::number(port)});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.endsWith(QStringLiteral("korvelin: nothing listens on 127.0.0.1:%1 "
                                                 "(Connection refused): start Korvelin first, it "
                                                 "serves the page at http://127.0.0.1:%1/\n")
                                      .arg(port)
                                      .toUtf8()),
                 run.err.constData());
    }
};

// No GUI application is needed in the test process, since whatever touches a display runs in the
// child program.
QTEST_GUILESS_MAIN(TestPreviewPage)
#include "tst_previewpage.moc"
