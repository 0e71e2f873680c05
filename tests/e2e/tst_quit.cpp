// The ways out of a running korvelin, each as the owner takes it: the page's "quit", SIGTERM,
// `korvelin --quit`. Every one ends through the same shutdown: exit code 0, the page's last
// choice in data.ini, and the log lines still counted by a rate limit written. And what a
// later start asks the running one (--quit, --allow-keyboard without ids, --open-preview),
// also as the desktop entry's actions run it.
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

using namespace testsupport;

namespace {
const QString kChangeEffect =
    QStringLiteral(R"({"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172,"Colour":"#c86400"}})");
const QString kEffectReply =
    QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":2,"message":null})");
const QString kChangeDevice = QStringLiteral(
    R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}})");
const QString kDeviceReply =
    QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})");
const QByteArray kRefusal =
    "WebSocketServer: refused a connection from origin https://evil.example   ";

struct Run {
    int exitCode;
    QByteArray out;
    QByteArray err;
};
// korvelin with `args` in `env` (behind `prefix`, e.g. another user's) until it ends.
Run runToEnd(const QStringList& args, const QProcessEnvironment& env,
             const QStringList& prefix = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    const QStringList command = prefix + QStringList{QStringLiteral(KORVELIN_BIN)} + args;
    p.start(command.first(), command.mid(1));
    if (!p.waitForFinished(20000))
        p.kill();
    p.waitForFinished(5000);
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// Key and value of each group of a desktop entry.
QMap<QString, QMap<QString, QString>> desktopEntryGroups(const QString& path) {
    QMap<QString, QMap<QString, QString>> groups;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return groups;
    QString group;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith('[') && line.endsWith(']'))
            group = line.mid(1, line.size() - 2);
        else if (const qsizetype eq = line.indexOf('='); eq > 0 && !line.startsWith('#'))
            groups[group][line.left(eq)] = line.mid(eq + 1);
    }
    return groups;
}

// The status line of a WebSocket handshake sent with `origin`.
QByteArray handshakeStatus(quint16 port, const QByteArray& origin) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return "no connection";
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\nOrigin: " +
                 origin + "\r\n\r\n");
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 3000))
        return "no answer";
    return socket.readLine().trimmed();
}
} // namespace

class TestQuit : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void everyQuitTakesTheShutdown_data() {
        QTest::addColumn<QString>("road");
        QTest::newRow("the page's quit") << "page";
        QTest::newRow("SIGTERM") << "sigterm";
        QTest::newRow("korvelin --quit") << "--quit";
    }
    void everyQuitTakesTheShutdown() {
        QFETCH(QString, road);
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-%1.sock").arg(road)), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(
            korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav}, port),
            korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(kChangeDevice);
        QCOMPARE(page.nextText(10000), kDeviceReply);
        page.send(kChangeEffect);
        QCOMPARE(page.nextText(10000), kEffectReply);

        // The first refusal is written at once, the second is counted into a line at the end
        // of its second: the quit comes before that.
        QCOMPARE(handshakeStatus(port, "https://evil.example").left(12),
                 QByteArray("HTTP/1.1 403"));
        QCOMPARE(handshakeStatus(port, "https://evil.example").left(12),
                 QByteArray("HTTP/1.1 403"));
        const qint64 pid = korvelin.process().processId();
        if (road == "page") {
            page.send(QStringLiteral("quit"));
        } else if (road == "sigterm") {
            korvelin.process().terminate();
        } else {
            // Returns once the instance has ended.
            const Run quit = runToEnd({"--quit"}, home.environment());
            QCOMPARE(quit.err, QByteArray());
            QCOMPARE(quit.out,
                     QStringLiteral("Korvelin (process %1) has ended.\n").arg(pid).toUtf8());
            QCOMPARE(quit.exitCode, 0);
        }

        QVERIFY(korvelin.waitForExit());
        // Under AddressSanitizer the leak check runs as main returns: a leak on the way out
        // ends the process otherwise.
        QVERIFY2(!korvelin.allOutput().contains("LeakSanitizer"), korvelin.allOutput().constData());
        QCOMPARE(korvelin.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(korvelin.exitCode(), 0);
        const QByteArray log = home.readLog();
        QCOMPARE(log.count(kRefusal), 2);
        QCOMPARE(home.storedSetting("AudioParam/DefaultAudio").toString(), QStringLiteral("172"));
        QVERIFY(!QFile::exists(home.settingsPath() + ".lock"));
    }

    // Nothing to ask: each says so, with a non-zero exit code.
    void whenNoneRuns_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("--quit") << QStringList{"--quit"}
                                << QByteArray("korvelin: no Korvelin runs for this user\n");
        QTest::newRow("--allow-keyboard")
            << QStringList{"--allow-keyboard"}
            << QByteArray("korvelin: no Korvelin runs for this user to name a refused keyboard; "
                          "name the keyboard: korvelin --allow-keyboard VID:PID[:INTERFACE]\n");
    }
    void whenNoneRuns() {
        QFETCH(QStringList, args);
        TempHome home;
        const Run run = runToEnd(args, home.environment());
        QTEST(run.err, "err");
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(run.exitCode, 1);
    }

    // A Korvelin whose event loop is stopped cannot answer: said so, non-zero. The request
    // waits in its socket; once it runs again it ends as asked.
    void quitOfAStoppedKorvelin() {
        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({}, port), korvelin.allOutput().constData());
        const qint64 pid = korvelin.process().processId();
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        const Run run = runToEnd({"--quit"}, home.environment());
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QCOMPARE(run.err, QStringLiteral("korvelin: Korvelin (process %1) did not answer: no reply "
                                         "within 3000 ms\n")
                              .arg(pid)
                              .toUtf8());
        QCOMPARE(run.exitCode, 1);
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
    }

    // Another user's --quit reaches no Korvelin of theirs; this user's keeps running.
    void quitFromAnotherUser() {
        QString why;
        const QStringList asOther = otherUserPrefix(&why);
        if (asOther.isEmpty())
            QSKIP(qPrintable(why));
        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({}, port), korvelin.allOutput().constData());
        // The same folders in the environment: they are this user's, so of no use to the other.
        const Run run = runToEnd({"--quit"}, home.environment(), asOther);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith("korvelin: no Korvelin runs for this user"),
                 run.err.constData());
        QCOMPARE(run.out, QByteArray());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(QStringLiteral("ping"));
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        QVERIFY(!home.readLog().contains("Requests: asked to end"));
        page.send(QStringLiteral("quit"));
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
    }

    // The launcher's actions, as the desktop entry gives them, run against one Korvelin: a
    // keyboard to allow (none refused: said so, nothing goes to pkexec), its preview page on
    // the port it listens on, and its end.
    void desktopActionsReachTheRunningOne() {
        const QString entry = QStringLiteral(KORVELIN_SOURCE_DIR "/packaging/korvelin.desktop");
        const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
        if (!validate.isEmpty()) {
            QProcess v;
            v.setProcessChannelMode(QProcess::MergedChannels);
            v.start(validate, {entry});
            QVERIFY(v.waitForFinished(10000));
            QCOMPARE(v.readAll(), QByteArray());
            QCOMPARE(v.exitCode(), 0);
        }
        const QMap<QString, QMap<QString, QString>> groups = desktopEntryGroups(entry);
        QCOMPARE(groups.value("Desktop Entry").value("Actions"),
                 QStringLiteral("allow-keyboard;open-preview;quit;"));
        const QList<QStringList> actions = {
            {"allow-keyboard", "Allow keyboard access", "korvelin --allow-keyboard"},
            {"open-preview", "Open lighting preview", "korvelin --open-preview"},
            {"quit", "Quit", "korvelin --quit"}};
        for (const QStringList& action : actions) {
            const auto group = groups.value("Desktop Action " + action[0]);
            QCOMPARE(group.value("Name"), action[1]);
            QCOMPARE(group.value("Exec"), action[2]);
        }

        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({}, port), korvelin.allOutput().constData());
        const qint64 pid = korvelin.process().processId();
        // The launcher finds korvelin on PATH; a stand-in browser opener notes what it gets,
        // a stand-in pkexec that nothing may reach.
        const QString bin = home.path() + "/bin";
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::link(QStringLiteral(KORVELIN_BIN), bin + "/korvelin"));
        const QString noted = home.path() + "/noted";
        for (const char* name : {"xdg-open", "pkexec"}) {
            QFile stub(bin + "/" + name);
            QVERIFY(stub.open(QIODevice::WriteOnly));
            stub.write("#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" >> '" + noted.toUtf8() + "'\n");
            stub.close();
            QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        QProcessEnvironment env = home.environment();
        env.insert("PATH", bin + ":" + env.value("PATH"));
        const auto launch = [&](const QString& exec) {
            QStringList words = exec.split(' ');
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStandardPaths::findExecutable(words.takeFirst(), {bin}), words);
            if (!p.waitForFinished(20000))
                p.kill();
            p.waitForFinished(5000);
            return Run{p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
        };

        Run run = launch(actions[0][2]);
        QCOMPARE(run.err,
                 QByteArray("korvelin: the running Korvelin has refused no keyboard; name "
                            "the keyboard: korvelin --allow-keyboard VID:PID[:INTERFACE]\n"));
        QCOMPARE(run.exitCode, 1);

        run = launch(actions[1][2]);
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.exitCode, 0);
        QFile record(noted);
        QTRY_VERIFY(record.exists() && record.size() > 0);
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(record.readAll(),
                 QStringLiteral("%1/xdg-open http://127.0.0.1:%2/\n").arg(bin).arg(port).toUtf8());

        run = launch(actions[2][2]);
        QCOMPARE(run.out, QStringLiteral("Korvelin (process %1) has ended.\n").arg(pid).toUtf8());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 0);
    }
};

QTEST_MAIN(TestQuit)
#include "tst_quit.moc"
