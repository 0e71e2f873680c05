// The built korvelin as a process: command line, the control port, the instance guard and
// where its sockets live, the registration of its scheme.
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {
// The reply to text that does not parse as JSON. It carries the id 999, as no id could be read
// from the message.
const QString k212 = QStringLiteral(
    R"({"Cmd":"NULL","Code":10,"ComdId":999,"message":"WebSocketServer_Parse 212 json 消息解析异常"})");
// The reply to valid JSON without a Cmd. The id is 999 here too, even though the test's message
// carries a CmdId of 5.
const QString k218 = QStringLiteral(
    R"({"Cmd":"NULL","Code":10,"ComdId":999,"message":"WebSocketServer_Parse 218 Comd 消息解析异常"})");

// What a finished process leaves behind, in the order runToEnd fills it.
struct Run {
    int exitCode;
    QByteArray out;
    QByteArray err;
};
// For command lines that make the program print and end by itself. Both outputs are read after the
// wait, so they hold everything written up to the exit.
Run runToEnd(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(KORVELIN_BIN), args);
    p.waitForFinished(10000);
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// File type and permission bits; 0 when there is nothing.
uint modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? uint(info.st_mode) : 0;
}

// `program` started with `env` until its port answers (true) or it ends (false).
bool startUntilListening(QProcess& process, const QString& program, const QProcessEnvironment& env,
                         quint16 port) {
    process.setProcessEnvironment(env);
    process.start(program, {"--port", QString::number(port)});
    if (!process.waitForStarted(5000))
        return false;
    // The wait stops early when the process ends, so a failed start does not cost the full 30
    // seconds. The state check after it tells the two outcomes apart.
    return QTest::qWaitFor(
               [&] {
                   // A fresh socket for each try; leaving the lambda closes it, so no probe
                   // connection stays open.
                   QTcpSocket probe;
                   probe.connectToHost(QHostAddress::LocalHost, port);
                   return probe.waitForConnected(200) || process.state() != QProcess::Running;
               },
               30000) &&
           process.state() == QProcess::Running;
}

// Asks with SIGTERM first and kills after five seconds. On a process that has already ended the
// waits return at once and the signals do nothing, so it may be called after a failed start as
// well.
void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandLine() {
        Run r = runToEnd({"--version"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray("1.0.0.5\n"));

        r = runToEnd({"--help"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.contains("--port <N>"));
        QVERIFY2(r.out.startsWith("Usage: korvelin [options] "), r.out.constData());

        r = runToEnd({"--frobnicate"});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("Unknown option 'frobnicate'."), r.err.constData());
    }

    void servesThePageAndQuits() {
        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess korvelin(home);
        QVERIFY2(korvelin.start({}, port), korvelin.allOutput().constData());

        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send("ping");
        // Compared as plain text: with its single quotes the answer is not valid JSON.
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        page.send("Version");
        QCOMPARE(page.nextText(), QStringLiteral("1.0.0.5"));
        // Neither bad message may close the connection, as the same page goes on to send the next
        // one.
        page.send("{not json");
        QCOMPARE(page.nextText(), k212);
        page.send(R"({"CmdId":5})");
        QCOMPARE(page.nextText(), k218);

        // Each page connection is Korvelin's to tell, not the unused TLS backend's.
        WsClient second;
        QVERIFY(second.connectTo(port));
        second.send("ping");
        QCOMPARE(second.nextText(), QStringLiteral("{'Cmd':'pong'}"));

        // One page's quit ends the whole process, although the second page is still connected.
        page.send("quit");
        QVERIFY(korvelin.waitForExit());
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(korvelin.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(korvelin.exitCode(), 0);
        QVERIFY2(!korvelin.allOutput().contains("qt.network.ssl"),
                 korvelin.allOutput().constData());

        // Read after the process has ended, when nothing more can be added to the log.
        QVERIFY(home.readLog().contains(
            QStringLiteral(" 插件启动成功 服务端口:%1 已打开   ").arg(port).toUtf8()));
        QFile list(home.dataHome() + "/QelSoftware/exepath.txt");
        QVERIFY(list.open(QIODevice::ReadOnly));
        QCOMPARE(list.readAll(), QByteArray(KORVELIN_BIN) + "\n");
    }

    void portTakenEndsWithZero() {
        // Korvelin ends only its own user's holders; another user's listener keeps the port.
        if (::getuid() != 0)
            QSKIP("needs root to hold the port as another user");
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("needs setpriv (util-linux)");
        const quint16 port = freeTcpPort();
        QProcess holder;
        // setpriv drops to user 65534 before python3 binds the port. The script sleeps for a
        // minute and then ends, so it does not linger. With -c, sys.argv[1] is the first argument
        // after the script, here the port.
        holder.start(setpriv,
                     {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                      "import socket,sys,time\n"
                      "s=socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                      "s.listen(); print('ready', flush=True); time.sleep(60)\n",
                      QString::number(port)});
        QVERIFY(holder.waitForStarted(5000));
        // The script prints its line only after listen, so the port is certainly held before
        // Korvelin tries it.
        QVERIFY(QTest::qWaitFor([&holder] { return holder.canReadLine(); }, 5000));

        TempHome home;
        KorvelinProcess korvelin(home);
        QVERIFY(korvelin.start({"--port", QString::number(port)}, 0));
        QVERIFY(korvelin.waitForExit(20000));
        // Giving way to another user's program counts as an orderly end: 0, not the 1 of a refused
        // second copy.
        QCOMPARE(korvelin.exitCode(), 0);
        QVERIFY(home.readLog().contains(
            QStringLiteral(" 插件启动成功 端口:%1建立失败! 被其他应用占用,无法启动   ")
                .arg(port)
                .toUtf8()));
        // The terminal is told why, in one line.
        QVERIFY(korvelin.allOutput().contains(
            QStringLiteral("korvelin: port %1 is held by a program Korvelin may not end (another "
                           "user's); end it, or start Korvelin with --port N\n")
                .arg(port)
                .toUtf8()));
        // The holder must have survived; Korvelin may not have ended it to get the port.
        QCOMPARE(holder.state(), QProcess::Running);
        holder.kill();
        holder.waitForFinished(5000);
    }

    void secondCopyIsRefused() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xdotool = QStandardPaths::findExecutable("xdotool");
        if (xvfb.isEmpty() || xdotool.isEmpty())
            QSKIP("needs Xvfb and xdotool (tools/install-deps.sh installs them)");

        // A real X server, so that the modal box is a real window answered with a key press.
        QProcess display;
        // Keeps Xvfb's messages out of standard output, where the display number is read.
        display.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With -displayfd Xvfb picks a free display itself and writes its number to the given
        // descriptor, here standard output, once it is ready. That avoids clashes with displays
        // already in use.
        display.start(xvfb, {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        QVERIFY(display.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([&display] { return display.canReadLine(); }, 10000));
        // The line "99\n" becomes ":99"; trimmed applies to the number before the colon is put in
        // front.
        const QString displayName = ":" + QString::fromLatin1(display.readLine()).trimmed();

        TempHome home;
        const quint16 port = freeTcpPort();
        KorvelinProcess first(home);
        QVERIFY(first.start({}, port));

        QProcess second;
        // The same home as the first copy, so both meet at the same instance guard.
        QProcessEnvironment env = home.environment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", displayName);
        second.setProcessEnvironment(env);
        // A different port from the first copy's, so the refusal can come only from the guard and
        // not from the port.
        second.start(QStringLiteral(KORVELIN_BIN), {"--port", QString::number(freeTcpPort())});
        QVERIFY(second.waitForStarted(5000));

        QProcess find;
        QProcessEnvironment findEnv = QProcessEnvironment::systemEnvironment();
        findEnv.insert("DISPLAY", displayName);
        find.setProcessEnvironment(findEnv);
        // --sync makes xdotool wait until a matching window is visible; the wait below bounds that
        // to 15 seconds.
        find.start(xdotool,
                   {"search", "--sync", "--onlyvisible", "--name", QStringLiteral("提示")});
        QVERIFY(find.waitForFinished(15000));
        // Several windows may match, one id a line; the first is used. Empty output gives an empty
        // id, which the next check reports.
        const QByteArray window = find.readAllStandardOutput().split('\n').first().trimmed();
        QVERIFY2(!window.isEmpty(), "the message box never appeared");
        QVERIFY(second.state() == QProcess::Running); // modal: waits for the answer

        QProcess key;
        key.setProcessEnvironment(findEnv);
        // No window manager runs on this display, so the box is given the focus explicitly before
        // Return is sent to it.
        key.start(xdotool, {"windowfocus", "--sync", QString::fromLatin1(window), "key",
                            "--clearmodifiers", "Return"});
        QVERIFY(key.waitForFinished(10000));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(home.readLog().contains(
            QStringLiteral("进程 Korvelin_v1-0-0-5.exe 已运行 不支持多开进程   ").toUtf8()));

        // The first copy still serves.
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send("ping");
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        display.terminate();
        display.waitForFinished(5000);
    }

    // Without XDG_RUNTIME_DIR the sockets go into a folder of Korvelin's own in the temp
    // folder, the user's alone; the data folder is made the user's alone too, or made so when
    // an older version left it open to others.
    void privateFoldersWithoutRuntimeDir_data() {
        QTest::addColumn<int>("dataFolderBefore"); // mode; 0: none
        QTest::newRow("data folder made") << 0;
        QTest::newRow("data folder of an older version, 0755") << 0755;
    }
    void privateFoldersWithoutRuntimeDir() {
        QFETCH(int, dataFolderBefore);
        TempHome home;
        const QString data = home.dataHome() + "/Korvelin_v1-0-0-5";
        if (dataFolderBefore != 0) {
            QVERIFY(QDir().mkpath(data));
            QCOMPARE(::chmod(QFile::encodeName(data).constData(), mode_t(dataFolderBefore)), 0);
        }
        const QString tmp = home.path() + "/tmp";
        QVERIFY(QDir().mkpath(tmp));
        QCOMPARE(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
        QProcessEnvironment env = home.environment();
        env.remove("XDG_RUNTIME_DIR");
        env.insert("TMPDIR", tmp);
        QProcess korvelin;
        korvelin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(startUntilListening(korvelin, KORVELIN_BIN, env, freeTcpPort()));

        const QString own = tmp + "/korvelin-" + QString::number(::getuid());
        QCOMPARE(modeOf(own), uint(S_IFDIR | 0700));
        QCOMPARE(modeOf(own + "/Korvelin_v1-0-0-5_Instance") & S_IFMT, uint(S_IFSOCK));
        QVERIFY(!QFileInfo::exists(tmp + "/Korvelin_v1-0-0-5_Instance"));
        QCOMPARE(modeOf(data), uint(S_IFDIR | 0700));
        stop(korvelin);
    }

    // A folder in the way of Korvelin's own in the shared temp folder, made first by another
    // user or left open by this one, does not stop the start: the sockets go below the data
    // folder, and standard error says why. The folder in the way is left as it is.
    void socketFolderInTheWayFallsBackToTheDataFolder_data() {
        QTest::addColumn<bool>("otherUser"); // made by another user, else this one's with 0755
        QTest::newRow("open to others") << false;
        QTest::newRow("made first by another user") << true;
    }
    void socketFolderInTheWayFallsBackToTheDataFolder() {
        QFETCH(bool, otherUser);
        if (otherUser && ::getuid() != 0)
            QSKIP("needs root to give a folder to another user");
        TempHome home;
        const QString tmp = home.path() + "/tmp";
        const QString own = tmp + "/korvelin-" + QString::number(::getuid());
        QVERIFY(QDir().mkpath(own));
        QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0755), 0);
        if (otherUser)
            QCOMPARE(::chown(QFile::encodeName(own).constData(), kOtherUid, kOtherUid), 0);
        QProcessEnvironment env = home.environment();
        env.remove("XDG_RUNTIME_DIR");
        env.insert("TMPDIR", tmp);
        QProcess korvelin;
        korvelin.setProcessChannelMode(QProcess::SeparateChannels);
        QVERIFY(startUntilListening(korvelin, KORVELIN_BIN, env, freeTcpPort()));
        const QString sockets = home.dataHome() + "/Korvelin_v1-0-0-5/sockets";
        QCOMPARE(modeOf(sockets), uint(S_IFDIR | 0700));
        QCOMPARE(modeOf(sockets + "/Korvelin_v1-0-0-5_Instance") & S_IFMT, uint(S_IFSOCK));
        stop(korvelin);
        const QByteArray line = "korvelin: the socket folder " + own.toUtf8() +
                                (otherUser ? " is owned by uid " + QByteArray::number(kOtherUid)
                                           : QByteArray(" has mode 0755, not 0700")) +
                                "; local sockets go to " + sockets.toUtf8() + "\n";
        const QByteArray err = korvelin.readAllStandardError();
        QVERIFY2(err.contains(line), err.constData());
        QCOMPARE(modeOf(own), uint(S_IFDIR | 0755));
        QVERIFY(QDir(own).isEmpty());
    }

    // Another user's live servers under the names Korvelin once used in the shared temp
    // folder neither keep it out nor receive anything.
    void otherUsersSocketsInTheSharedTempFolderDoNotMatter() {
        QString why;
        const QStringList prefix = otherUserPrefix(&why);
        if (prefix.isEmpty())
            QSKIP(qPrintable(why));
        TempHome home;
        const QString tmp = home.path() + "/tmp";
        QVERIFY(QDir().mkpath(tmp));
        // The other user has to pass through the home folder to reach tmp, and needs write
        // permission in tmp to create sockets there.
        QCOMPARE(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
        PythonHelper squatter;
        // Binds and listens on each path given, reports ready, then waits up to 15 seconds per
        // socket for a caller and prints a line if one connects.
        QVERIFY(squatter.start(
            "import socket,sys,time\n"
            "ss=[]\n"
            "for p in sys.argv[1:]:\n"
            "    s=socket.socket(socket.AF_UNIX); s.bind(p); s.listen(); ss.append(s)\n"
            "print('ready', flush=True)\n"
            "for s in ss:\n"
            "    s.settimeout(15)\n"
            "    try: c,_=s.accept(); print('connected', flush=True)\n"
            "    except OSError: pass\n",
            {tmp + "/Korvelin_v1-0-0-5_Instance", tmp + "/LocalServer-Korvelin_v1-0-0-5"}, prefix));

        // XDG_RUNTIME_DIR stays set here, unlike in the two tests above, so the guard is expected
        // in the home's runtime folder.
        QProcessEnvironment env = home.environment();
        env.insert("TMPDIR", tmp);
        QProcess korvelin;
        korvelin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(startUntilListening(korvelin, KORVELIN_BIN, env, freeTcpPort()));
        QCOMPARE(modeOf(home.path() + "/runtime/Korvelin_v1-0-0-5_Instance") & S_IFMT,
                 uint(S_IFSOCK));
        stop(korvelin);
        squatter.process().kill();
        squatter.process().waitForFinished(5000);
        // Empty output means that no connection was reported; any caller accepted would have left
        // the word "connected".
        QCOMPARE(squatter.process().readAllStandardOutput(), QByteArray());
    }

    // A copy of the program in a folder anyone may write is started but not registered as the
    // handler of the page's links; the log says why.
    void programInAWorldWritableFolderIsNotRegistered() {
        // Placed beside the built program because a hard link cannot cross file systems. The
        // process id in the name keeps parallel runs apart.
        const QString folder =
            QFileInfo(KORVELIN_BIN).absolutePath() + "/open-" + QString::number(::getpid());
        // Clears what an earlier run with the same process id may have left.
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        const QString program = folder + "/korvelin";
        // A hard link: the program runs under this path, not the build's.
        if (::link(KORVELIN_BIN, QFile::encodeName(program).constData()) != 0) {
            QDir(folder).removeRecursively();
            QSKIP("cannot link the program into a folder of its own");
        }
        TempHome home;
        QProcess korvelin;
        korvelin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The result is only stored here: the process must be stopped and the open folder removed
        // before a failing check can leave the test.
        const bool started =
            startUntilListening(korvelin, program, home.environment(), freeTcpPort());
        stop(korvelin);
        QDir(folder).removeRecursively();
        QVERIFY(started);
        QVERIFY2(home.readLog().contains(("URL scheme qelpc-Tovix not registered for " + program +
                                          ": " + program + " lies in " + folder +
                                          ", which other users may write   ")
                                             .toUtf8()),
                 home.readLog().constData());
        // The log line alone would not prove it, so the absence of the desktop entry is checked
        // too.
        QVERIFY(!QFile::exists(home.dataHome() + "/applications/korvelin-qelpc-tovix.desktop"));
    }

    void staleGuardSocketIsTakenOver() {
        TempHome home;
        const quint16 port = freeTcpPort();
        {
            // The inner block ends this object before the next copy is created; home lives outside
            // it, so the socket file stays for that copy to find.
            KorvelinProcess crashed(home);
            QVERIFY(crashed.start({}, port));
            crashed.process().kill(); // leaves its guard socket file behind
            // The first process must be gone before the next starts, otherwise its guard and port
            // would still be in use.
            QVERIFY(crashed.waitForExit());
        }
        // Same home and same port: the socket file is there but nobody listens behind it, and that
        // must not count as a running copy.
        KorvelinProcess next(home);
        QVERIFY2(next.start({}, port), next.allOutput().constData());
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
