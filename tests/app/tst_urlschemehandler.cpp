// The URL hand-off: the argument rules, the record files, the local server and a second
// real Korvelin handing its URL over.
#include "TestSupport.h"
#include "XDisplay.h"
#include "app/QUrlSchemeHandler.h"
#include "app/UrlSchemeRegistration.h"
#include "app/VisibleDisplay.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

namespace {
// A file that cannot be opened gives a marker instead of nothing, so a missing record is not
// mistaken for an empty one in a compare.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// File type and permission bits.
uint modeOf(const QString& path) {
    // lstat does not follow a symbolic link, so a link put in place of a record would show as a
    // link. A path that does not exist gives 0, which matches none of the expected modes.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? uint(info.st_mode) : 0;
}

// The process's own handler: no box, no exit, the arguments given.
struct Hooks {
    int boxes = 0;
    QList<int> exits;
    QUrlSchemeHandler::RunningBox box() {
        return [this] { ++boxes; };
    }
    QUrlSchemeHandler::ExitHandler exit() {
        return [this](int code) { exits << code; };
    }
};
} // namespace

// Each test starts with a home of its own, so records, sockets and logs from one cannot reach the
// next. The handler does its work in its constructor: it records the URL, then serves the hand-off
// name or gives the URL to whoever holds it. The tests therefore check most results right after
// constructing one.
class TestUrlSchemeHandler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        m_home = std::make_unique<TempHome>();
        m_home->dataFolder(); // start-up makes it before the handler runs
        // Local sockets live in XDG_RUNTIME_DIR (the home's runtime folder); should it be
        // passed over, their fallback stays in the home too.
        qputenv("TMPDIR", (m_home->path() + "/runtime").toLocal8Bit());
        // The application name becomes the end of the server name,
        // "LocalServer-Korvelin_v1-0-0-5", so it has to be set before any handler is made. The
        // paths spelled out in the tests depend on it.
        QCoreApplication::setApplicationName("Korvelin_v1-0-0-5");
    }
    // The handlers are locals of the tests, so they are gone before their home is dropped.
    void cleanup() { m_home.reset(); }

    // The two answers differ on purpose: handedOver is the first argument that has "://" and no
    // leading dash, taken is the index of the first one that is also a valid URL. The index counts
    // the program name as 0, and -1 means none.
    void argumentRules_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("handedOver"); // first candidate, valid or not
        QTest::addColumn<int>("taken");          // first valid candidate
        QTest::newRow("program and url with query")
            << QStringList{"/usr/bin/korvelin", "qelpc-tovix://open?device=0x1&mode=172"}
            << "qelpc-tovix://open?device=0x1&mode=172" << 1;
        // The option is passed over for its dash alone, not together with a value, so the URL
        // after it is still found at index 2.
        QTest::newRow("qt option then url")
            << QStringList{"korvelin", "-platform", "a://b"} << "a://b" << 2;
        QTest::newRow("dash url never taken") << QStringList{"korvelin", "-x://y"} << "" << -1;
        QTest::newRow("two urls: the first")
            << QStringList{"korvelin", "a://first", "b://second"} << "a://first" << 1;
        // "://nothing" has the separator but no scheme: good enough to be handed over, not to be
        // taken, so the index moves on to 2.
        QTest::newRow("invalid candidate skipped")
            << QStringList{"korvelin", "://nothing", "c://d"} << "://nothing" << 2;
        // "a:/b" would parse as a URL, but without "://" it is no candidate.
        QTest::newRow("no scheme separator") << QStringList{"korvelin", "a:/b", "x"} << "" << -1;
        QTest::newRow("tolerant: blanks") << QStringList{"k", "q://a/b c"} << "q://a/b c" << 1;
        QTest::newRow("empty") << QStringList{} << "" << -1;
    }
    void argumentRules() {
        QFETCH(QStringList, args);
        QTEST(firstUrlCandidate(args), "handedOver");
        QTEST(firstValidUrlIndex(args), "taken");
    }

    // A URL may carry a token: a new record is the user's alone, whatever the umask.
    void newRecordIsTheUsersAlone() {
        const QString path = m_home->dataFolder() + "/log.tet";
        // With no umask nothing is taken away from the mode asked for, so 0600 can only come from
        // the code that creates the file. The mask belongs to the whole process and is put back
        // straight after the write.
        const mode_t oldMask = ::umask(0);
        writeUrlRecord(path, "qelpc-tovix://open?token=secret");
        ::umask(oldMask);
        QCOMPARE(modeOf(path), uint(S_IFREG | 0600));
        QCOMPARE(readFile(path), QByteArray("qelpc-tovix://open?token=secret"));
    }

    void recordKeepsTheTailOfALongerText() {
        const QString path = m_home->dataFolder() + "/log.tet";
        writeUrlRecord(path, "qelpc-tovix://a-long-first-url");
        writeUrlRecord(path, "q://short");
        QCOMPARE(readFile(path), QByteArray("q://shortix://a-long-first-url"));
        writeUrlRecord(path, QString::fromUtf8("q://é")); // Latin-1, one byte a character
        QCOMPARE(readFile(path), QByteArray("q://\xe9hortix://a-long-first-url"));
    }

    // A FIFO at a record would block the start (or the hand-off) for ever: refused, told, and
    // the URL goes on all the same.
    void recordThatIsNoFileIsRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fifo");
        QTest::newRow("log.tet FIFO") << "log.tet" << true;
        QTest::newRow("log.txt FIFO") << "log.txt" << true;
        QTest::newRow("log.tet folder") << "log.tet" << false;
    }
    void recordThatIsNoFileIsRefused() {
        QFETCH(QString, name);
        QFETCH(bool, fifo);
        const QString path = m_home->dataFolder() + "/" + name;
        // The folder row makes a folder with the record's own name.
        QVERIFY(fifo ? makeFifo(path) : QDir().mkpath(path));
        StderrCapture capture;
        QVERIFY(!writeUrlRecord(path, "qelpc-tovix://x?a=1"));
        const QByteArray text = "The URL record cannot be written (" + path.toUtf8() +
                                " is not a regular file); the URL is handled all the same";
        QCOMPARE(capture.finish(), "korvelin: " + text + "\n");
        // The same text goes to the log, and once only; the three blanks that follow it belong to
        // the log's line.
        QCOMPARE(m_home->readLog().count(text + "   "), 1);
        QCOMPARE(QFileInfo(path).isDir(), !fifo);
    }

    void startupArgumentWithRecordFifoStillArrives() {
        // log.tet is the record of a start argument, log.txt that of a URL received from another
        // copy, so this FIFO lies in the way of the constructor below.
        QVERIFY(makeFifo(m_home->dataFolder() + "/log.tet"));
        Hooks hooks;
        StderrCapture capture;
        QUrlSchemeHandler handler(qApp, nullptr, {"korvelin", "qelpc-tovix://x?a=1"}, hooks.box(),
                                  hooks.exit());
        // Reached only if the constructor did not block on the FIFO; the handler serves as usual
        // in spite of the refused record.
        QVERIFY(handler.isServing());
        QVERIFY(capture.finish().contains("The URL record cannot be written"));
        QVERIFY(hooks.exits.isEmpty());
    }

    void startupArgumentIsTakenOnce() {
        Hooks hooks;
        QUrlSchemeHandler handler(qApp, nullptr,
                                  {"korvelin", "-platform", "qelpc-tovix://x?a=1", "b://y"},
                                  hooks.box(), hooks.exit());
        QVERIFY(handler.isServing());
        QCOMPARE(handler.serverName(), QStringLiteral("LocalServer-Korvelin_v1-0-0-5"));
        // In the user's runtime folder, not in a folder every user can write.
        const QString socketPath = m_home->path() + "/runtime/LocalServer-Korvelin_v1-0-0-5";
        QCOMPARE(handler.serverPath(), socketPath);
        QCOMPARE(modeOf(m_home->path() + "/runtime"), uint(S_IFDIR | 0700));
        // The mask drops the permission bits, so only the file type is compared.
        QCOMPARE(modeOf(socketPath) & S_IFMT, uint(S_IFSOCK));
        QCOMPARE(hooks.boxes, 0);
        QCOMPARE(readFile(m_home->dataFolder() + "/log.tet"), QByteArray("qelpc-tovix://x?a=1"));
        QCOMPARE(modeOf(m_home->dataFolder() + "/log.tet"), uint(S_IFREG | 0600));
        // Nothing was received from another copy, so its record must not exist.
        QVERIFY(!QFile::exists(m_home->dataFolder() + "/log.txt"));
    }

    void staleSocketFileIsTakenOver() {
        // What a copy killed during its start leaves: the socket file with nobody on it.
        const QString path = m_home->path() + "/runtime/LocalServer-Korvelin_v1-0-0-5";
        // bind creates the socket file and close does not remove it. A connection to it is then
        // refused, which tells it apart from a name that is really in use.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy ends the text with a zero byte even when it has to shorten it, so it cannot run
        // past the fixed array.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(path));

        Hooks hooks;
        QUrlSchemeHandler handler(qApp, nullptr, {"korvelin"}, hooks.box(), hooks.exit());
        QVERIFY(handler.isServing());
        QCOMPARE(hooks.boxes, 0);
        QVERIFY(hooks.exits.isEmpty());
    }

    void takenNameHandsOverInProcess_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("received");
        QTest::newRow("url") << QStringList{"k", "-x://no", "q://a?b=1", "r://c"} << "q://a?b=1";
        // An empty text stands for nothing being received and picks the other branch of the test.
        QTest::newRow("no url: nothing sent") << QStringList{"k"} << "";
    }
    void takenNameHandsOverInProcess() {
        QFETCH(QStringList, args);
        QFETCH(QString, received);
        Hooks firstHooks;
        // Made first so that it holds the name; the second handler then finds it taken.
        QUrlSchemeHandler first(qApp, nullptr, {"k"}, firstHooks.box(), firstHooks.exit());
        QSignalSpy spy(&first, &QUrlSchemeHandler::urlReceived);
        Hooks hooks;
        QUrlSchemeHandler second(qApp, nullptr, args, hooks.box(), hooks.exit());
        QVERIFY(!second.isServing());
        // Both callbacks have run by the time the constructor returns: one box, then an exit with
        // code 0, since handing over is a success.
        QCOMPARE(hooks.boxes, 1);
        QCOMPARE(hooks.exits, QList<int>{0});
        if (received.isEmpty()) {
            // A signal that should not come needs time to come: the event loop runs for 100 ms
            // before the count is checked.
            QTest::qWait(100);
            QCOMPARE(spy.size(), 0);
            return;
        }
        // Both ends live in this thread, so the URL arrives only while the event loop runs; a
        // plain compare here would still see 0.
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toUrl(), QUrl(received));
        QCOMPARE(readFile(m_home->dataFolder() + "/log.txt"), received.toUtf8());
        QCOMPARE(modeOf(m_home->dataFolder() + "/log.txt"), uint(S_IFREG | 0600));
    }

    // A server of another user under the hand-off name (only root could have let it in) gets
    // no URL: this copy keeps its URL, shows no box and goes on.
    void serverOfAnotherUserGetsNoUrl() {
        // An empty prefix means that no process can be started as another user here, and why holds
        // the reason for the skip.
        QString why;
        const QStringList prefix = otherUserPrefix(&why);
        if (prefix.isEmpty())
            QSKIP(qPrintable(why));
        const QString runtime = m_home->path() + "/runtime";
        const QString path = runtime + "/LocalServer-Korvelin_v1-0-0-5";
        // Let the other user in for as long as it binds.
        QCOMPARE(::chmod(QFile::encodeName(m_home->path()).constData(), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0777), 0);
        PythonHelper other;
        const bool started =
            other.start("import socket,sys\n"
                        "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
                        "print('ready', flush=True)\n"
                        "c,_=s.accept(); c.settimeout(10); data=b''\n"
                        "while True:\n"
                        "    b=c.recv(4096)\n"
                        "    if not b: break\n"
                        "    data+=b\n"
                        "print('got', data.hex(), flush=True)\n",
                        {path}, prefix);
        // Closed again before started is checked, because a failing QVERIFY leaves the test at
        // once. The handler then meets the folder with its usual mode.
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
        QCOMPARE(::chmod(QFile::encodeName(m_home->path()).constData(), 0700), 0);
        QVERIFY(started);

        Hooks hooks;
        QUrlSchemeHandler handler(qApp, nullptr, {"k", "qelpc-tovix://open?token=secret"},
                                  hooks.box(), hooks.exit());
        QVERIFY(!handler.isServing());
        QCOMPARE(hooks.boxes, 0);
        QVERIFY(hooks.exits.isEmpty());
        // The helper ends only after a connection was opened and closed, so its end shows that the
        // handler did connect. The bare "got " shows that it hung up without sending a byte.
        QVERIFY(other.process().waitForFinished(10000));
        QCOMPARE(other.process().readAll(), QByteArray("got \n"));
        QVERIFY2(m_home->readLog().contains(
                     ("URL not handed over: " + path + " is served by another user (uid 65534)")
                         .toUtf8()),
                 m_home->readLog().constData());
        // The URL is still recorded as this copy's own start argument.
        QCOMPARE(readFile(m_home->dataFolder() + "/log.tet"),
                 QByteArray("qelpc-tovix://open?token=secret"));
    }

    // The scheme points at this program when it lies where only the user or root can write.
    void registersThisProgram() {
        const QString program = QCoreApplication::applicationFilePath();
        // An empty answer means that every folder on the way to the program passed. Where a build
        // tree fails that check the registration cannot be expected to work, so the test is
        // skipped with the place named.
        const QString unsafe = unsafeProgramPlace(programPathEntries(program), ::getuid());
        if (!unsafe.isEmpty())
            QSKIP(qPrintable("the test program lies in an unsafe place: " + unsafe));
        Hooks hooks;
        QUrlSchemeHandler handler(qApp, nullptr, {"k"}, hooks.box(), hooks.exit());
        // The scheme is given with a capital T, while the file name below has it in lower case. In
        // that file %u is where the desktop puts the URL, and the quotes keep a path with blanks
        // in one piece.
        QVERIFY(handler.registerUrlScheme("qelpc-Tovix", "Tovix"));
        QVERIFY(readFile(m_home->dataHome() + "/applications/korvelin-qelpc-tovix.desktop")
                    .contains("Exec=\"" + program.toUtf8() + "\" %u\n"));
        // An empty log: the registration had nothing to complain about.
        QCOMPARE(m_home->readLog(), QByteArray());
    }

    // The real box, where nobody could answer it: skipped, the URL handed over all the same.
    void takenNameWithoutScreenShowsNoBox() {
        // With a screen the real box would come up and wait for someone, so this case holds only
        // without one.
        if (hasVisibleDisplay())
            QSKIP("runs on the offscreen platform");
        Hooks firstHooks;
        QUrlSchemeHandler first(qApp, nullptr, {"k"}, firstHooks.box(), firstHooks.exit());
        QSignalSpy spy(&first, &QUrlSchemeHandler::urlReceived);
        // A box that does come up is answered, so that it fails the test instead of hanging it.
        int boxes = 0;
        // A modal box runs an event loop of its own inside the constructor, and this timer fires
        // in it every 50 ms, so the box is found although the test's own code is stuck.
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&boxes] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                ++boxes;
                box->reject();
            }
        });
        answer.start(50);
        QList<int> exits;
        // No box callback is given, so the handler uses its own; only the exit is caught, as it
        // would end the test program.
        QUrlSchemeHandler second(qApp, nullptr, {"k", "q://a?b=1"}, {},
                                 [&exits](int code) { exits << code; });
        QVERIFY(!second.isServing());
        QCOMPARE(boxes, 0);
        QCOMPARE(exits, QList<int>{0});
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toUrl(), QUrl("q://a?b=1"));
    }

    void secondKorvelinHandsItsUrlOver() {
        XDisplay display;
        QString why;
        if (!display.start(&why))
            QSKIP(qPrintable(why));
        Hooks hooks;
        // The first copy lives in this test, where its signal can be watched; the second is the
        // built program.
        QUrlSchemeHandler first(qApp, nullptr, {"k"}, hooks.box(), hooks.exit());
        QVERIFY(first.isServing());
        QSignalSpy spy(&first, &QUrlSchemeHandler::urlReceived);

        // Its port and instance name are free, the hand-off name is not: it hands over.
        const QString url = QString::fromUtf8("qelpc-tovix://open?device=0x0300&name=ü");
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        // The same home gives the program the same runtime folder, and so the same socket, as the
        // handler above.
        second.setProcessEnvironment(display.environment(m_home->environment()));
        second.start(KORVELIN_BIN, {"--port", QString::number(freeTcpPort()), url});
        QVERIFY(second.waitForStarted(5000));

        // The URL has to arrive while the box is still unanswered: handing over does not wait for
        // the user. The limit is long because a whole program has to start first.
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 15000);
        QCOMPARE(spy[0][0].toUrl(), QUrl(url));
        // One byte for the "ü", as in any record, though the URL itself crossed over unharmed.
        QCOMPARE(readFile(m_home->dataFolder() + "/log.txt"), url.toLatin1());

        const QByteArray box = display.findWindow("Another instance is already running");
        QVERIFY2(!box.isEmpty(), "the Already Running box never appeared");
        // The program stays up until its box is answered; Return then presses the default button.
        QVERIFY(second.state() == QProcess::Running);
        QVERIFY(display.pressReturn(box));
        QVERIFY(second.waitForFinished(10000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
    }

private:
    std::unique_ptr<TempHome> m_home;
};

// A full QApplication is needed, as the test looks for modal widgets and the handler may show a
// box.
QTEST_MAIN(TestUrlSchemeHandler)
#include "tst_urlschemehandler.moc"
