// The built korvelin as a newcomer meets it: demo music where no sound server runs, the
// start-up lines, one line on standard error for every refusal, a clean end on a signal,
// and the README's Python client against it.
#include "MusicWav.h"
#include "PulseServer.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <csignal>

using namespace testsupport;

namespace {

// Runs the built korvelin as a child process and compares what it prints, logs, answers and leaves
// behind with exact expected text. A Run gives the child a temporary home, a port and an
// environment in which sound servers are hidden unless a test asks for one. Its start returns once
// the port accepts connections, after which a test can talk to it as a page over a WebSocket; its
// stop ends it, so that the collected output is complete before it is compared. The constants here
// are the requests and replies several tests share.
const QString kChangeDevice = QStringLiteral(
    R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}})");
const QString kChangeEffect172 =
    QStringLiteral(R"({"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172}})");
const QString kDeviceDone =
    QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})");
const QString kEffectDone =
    QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":2,"message":null})");
// Compared whole with the output of ownLines, so it needs both the "korvelin: " prefix and the
// final newline.
const QByteArray kInstanceLine =
    "korvelin: 进程 Korvelin_v1-0-0-5.exe 已运行 不支持多开进程 (another Korvelin runs for this "
    "user: stop it with korvelin --quit, Ctrl-C or the page's \"quit\" first)\n";
// Serves two checks in startupLines: as it stands it is all of standard error, and without its
// prefix and newline it must be found in the log.
const QByteArray kNoSoundLine =
    "korvelin: no sound server reached: effects answer code 8 until PulseAudio or PipeWire runs; "
    "start with --demo for built-in music\n";

// The lines Korvelin writes for its user, for the tests that look only at those.
QByteArray ownLines(const QByteArray& err) {
    // Gives each kept line its newline back, so the result can be compared with the constants
    // above. For example "note\nkorvelin: a\n" becomes "korvelin: a\n"; the empty piece that split
    // leaves after the last newline fails the prefix test and adds nothing.
    QByteArray own;
    for (const QByteArray& line : err.split('\n'))
        if (line.startsWith("korvelin: "))
            own += line + '\n';
    return own;
}

// A korvelin whose standard output and error stay apart, with no sound server unless the
// test runs one (PULSE_SERVER then already names it).
struct Run {
    // Declared before the process because the process is built from it. Members are destroyed in
    // reverse order, so the home also outlives the process object.
    TempHome home;
    KorvelinProcess korvelin{home};
    // Fixed once per Run, so that the --port argument, the probe in start and the test's own
    // client all use the same number.
    quint16 port = freeTcpPort();

    explicit Run(bool soundServer = false, bool runtimeDir = true) {
        QProcessEnvironment env = home.environment();
        if (!soundServer) {
            // Both variables name a path in the temporary home where nothing listens, so a sound
            // server running on the developer's machine cannot change the result.
            env.insert("PULSE_SERVER", "unix:" + home.path() + "/no-sound-server");
            env.insert("PIPEWIRE_RUNTIME_DIR", home.path() + "/no-sound-server");
        }
        if (!runtimeDir)
            env.remove("XDG_RUNTIME_DIR");
        // With merged channels the exact comparisons of out and allErr would see each other's
        // lines.
        korvelin.process().setProcessChannelMode(QProcess::SeparateChannels);
        korvelin.process().setProcessEnvironment(env);
    }
    // KorvelinProcess sets the home's environment; keep the one made above.
    bool start(const QStringList& arguments) {
        // Read here, not in the constructor, so a test may still change the environment before it
        // calls start, as badDataFolderSaysWhy does.
        const QProcessEnvironment env = korvelin.process().processEnvironment();
        korvelin.process().setProgram(QStringLiteral(KORVELIN_BIN));
        korvelin.process().setArguments(arguments + QStringList{"--port", QString::number(port)});
        korvelin.process().setProcessEnvironment(env);
        korvelin.process().start();
        if (!korvelin.process().waitForStarted(5000))
            return false;
        // The wait ends on a connection or on the death of the process, and qWaitFor returns true
        // for both. The state check after it tells them apart: a korvelin that exits after one
        // second makes start return false then, not after 30 seconds.
        return QTest::qWaitFor(
                   [this] {
                       // A new socket for each attempt, closed when the lambda returns, so
                       // korvelin may see connections that end without a WebSocket handshake
                       // before the test's own.
                       QTcpSocket probe;
                       probe.connectToHost(QHostAddress::LocalHost, port);
                       return probe.waitForConnected(200) ||
                              korvelin.process().state() != QProcess::Running;
                   },
                   // The start waits for the port reclaim and the sound-server probe; slow
                   // under the sanitizers.
                   30000) &&
               korvelin.process().state() == QProcess::Running;
    }
    // Ends it as Ctrl-C would; everything it wrote is then read.
    bool stop() {
        ::kill(pid_t(korvelin.process().processId()), SIGTERM);
        // True only for an exit within five seconds and with code 0, so callers need no separate
        // check of the exit code.
        return korvelin.waitForExit(5000) && korvelin.exitCode() == 0;
    }
    // All it wrote so far (kept: a failure message may have asked already).
    QByteArray out() { return m_out += korvelin.process().readAllStandardOutput(); }
    // Filters everything collected so far on each call, not just the newest piece, so a line that
    // arrived in two reads is whole by the time it is tested for its prefix.
    QByteArray err() { return ownLines(allErr()); }
    // Everything on standard error, Qt's notes included.
    QByteArray allErr() { return m_err += korvelin.process().readAllStandardError(); }
    // Looks in the runtime folder of the temporary home, so folders of another korvelin on the
    // machine are not counted.
    QStringList vkbdFolders() const {
        return QDir(home.path() + "/runtime").entryList({"korvelin-vkbd-*"}, QDir::Dirs);
    }

private:
    // Reading a QProcess channel empties it, so what was read is kept here and each call returns
    // the text from the beginning.
    QByteArray m_out;
    QByteArray m_err;
};

} // namespace

// Each test starts its own korvelin in its own temporary home, so no settings or logs pass between
// tests. Only m_dir is shared, for sockets and the music file. Qt Test runs a function named with
// _data first and then calls its partner once for each row.
class TestFirstRun : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // No sound server, --demo: The Gurgling Stream lights the keyboard from the built-in music.
    void demoLightsTheKeyboard() {
        // Declared before the Run, so it is destroyed after it and korvelin does not lose its
        // keyboard while it still runs.
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath("vkbd.sock"), &error), qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
        Run run;
        QVERIFY2(run.start({"--hid-emulator", keyboards.socketPath(), "--demo"}), run.err());
        WsClient page;
        QVERIFY(page.connectTo(run.port));
        page.send(kChangeDevice);
        QCOMPARE(page.nextText(10000), kDeviceDone);
        // Drops what choosing the device sent, so the 20 reports awaited below all come after this
        // point.
        keyboards.clearReports();
        page.send(kChangeEffect172);
        QCOMPARE(page.nextText(5000), kEffectDone);
        QVERIFY(keyboards.waitForReports(20, 10000));
        // A report counts as lit when its frame has fewer than 500 zero bytes after the first
        // eight: 499 counts, 500 does not. More than five lit reports are enough, since music has
        // quiet moments and not each frame must be bright.
        int lit = 0;
        for (const auto& report : keyboards.reports())
            lit += report.frame().mid(8).count('\0') < 500 ? 1 : 0;
        QVERIFY2(lit > 5, qPrintable(QString::number(lit)));
        QVERIFY(run.out().contains("\nSound: built-in demo music (no sound server reached)\n"));
    }

    // One row for each combination of keyboard, sound source and running server. The errors column
    // is all of standard error, so an empty value demands silence.
    void startupLines_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("soundServer"); // none, "pulse" or "pipewire"
        QTest::addColumn<QString>("keyboard");
        QTest::addColumn<QString>("sound");
        QTest::addColumn<QByteArray>("errors");
        QTest::addColumn<bool>("runtimeDir");
        // Only the path is made here. startupLines writes the file and opens lines.sock in the
        // same m_dir, so the names in both functions must agree.
        const QString wav = m_dir.filePath("music.wav");
        // The serial is given in upper case and printed in lower case, and the suffix after the
        // colon becomes the word in brackets.
        QTest::newRow("virtual keyboard, demo")
            << QStringList{"--virtual-keyboard", "0300000000BD:wireless", "--demo"} << QString()
            << "Keyboard: virtual 0300000000bd (wireless)"
            << "Sound: built-in demo music (no sound server reached)" << QByteArray() << true;
        QTest::newRow("emulator, file")
            << QStringList{"--hid-emulator", m_dir.filePath("lines.sock"), "--audio-file", wav}
            << QString() << "Keyboard: virtual keyboards at " + m_dir.filePath("lines.sock")
            << "Sound: file " + wav << QByteArray() << true;
        // The one difference from the demo rows is the missing --demo, which is what brings the
        // line on standard error.
        QTest::newRow("no sound server, no demo")
            << QStringList{"--virtual-keyboard", "0300000000a4"} << QString()
            << "Keyboard: virtual 0300000000a4 (cable)"
            << "Sound: default output through PulseAudio (no sound server reached yet)"
            << kNoSoundLine << true;
        // A sound server that answers wins over --demo: the line names the default output and not
        // the built-in music.
        QTest::newRow("sound server, demo")
            << QStringList{"--virtual-keyboard", "0300000000a4", "--demo"} << QString("pulse")
            << "Keyboard: virtual 0300000000a4 (cable)"
            << "Sound: default output through PulseAudio" << QByteArray() << true;
        // A terminal without a login session: Qt would say so on its own.
        QTest::newRow("no XDG_RUNTIME_DIR")
            << QStringList{"--virtual-keyboard", "0300000000a4", "--demo"} << QString()
            << "Keyboard: virtual 0300000000a4 (cable)"
            << "Sound: built-in demo music (no sound server reached)" << QByteArray() << false;
        // PipeWire answering on its own socket is captured natively, unless told otherwise.
        QTest::newRow("PipeWire, demo")
            << QStringList{"--virtual-keyboard", "0300000000a4", "--demo"} << QString("pipewire")
            << "Keyboard: virtual 0300000000a4 (cable)"
            << "Sound: default output through PipeWire" << QByteArray() << true;
        // Here PipeWire runs, but the argument picks the other way in, so the printed name follows
        // the choice and not the server's kind.
        QTest::newRow("PipeWire, through its PulseAudio server")
            << QStringList{"--virtual-keyboard", "0300000000a4", "--sound-server", "pulse"}
            << QString("pipewire") << "Keyboard: virtual 0300000000a4 (cable)"
            << "Sound: default output through PulseAudio" << QByteArray() << true;
        // No server is started for this row, yet it needs a build with PipeWire, which
        // startupLines sees from the argument.
        QTest::newRow("PipeWire asked for, none running")
            << QStringList{"--virtual-keyboard", "0300000000a4", "--sound-server", "pipewire"}
            << QString() << "Keyboard: virtual 0300000000a4 (cable)"
            << "Sound: default output through PipeWire (no sound server reached yet)"
            << kNoSoundLine << true;
    }
    void startupLines() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, soundServer);
        QFETCH(QString, keyboard);
        QFETCH(QString, sound);
        QFETCH(QByteArray, errors);
        QFETCH(bool, runtimeDir);
        QVERIFY(musicwav::writeMusic(m_dir.filePath("music.wav")));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath("lines.sock"), &error), qPrintable(error));
        std::unique_ptr<PulseServer> pulse;
        // True when the row runs PipeWire or merely asks for it, so the row with no server is also
        // skipped in a build without PipeWire.
        const bool pipeWire = soundServer == QLatin1String("pipewire") ||
                              arguments.contains(QLatin1String("pipewire"));
        // A row with any server needs libpulse, the PipeWire ones included; a row without a server
        // is held back only by the PipeWire half.
        if ((!soundServer.isEmpty() && !KORVELIN_WITH_PULSE) ||
            (pipeWire && !KORVELIN_WITH_PIPEWIRE))
            QSKIP("built without libpulse or libpipewire-0.3");
        if (!soundServer.isEmpty()) {
            PulseServer::Options options;
            options.kind = pipeWire ? PulseServer::Kind::PipeWire : PulseServer::Kind::PulseAudio;
            if (const QString missing = PulseServer::missingTools(options.kind); !missing.isEmpty())
                QSKIP(qPrintable(missing + " not installed (tools/install-deps.sh installs it)"));
            // Started before the Run is built, because the Run takes over the environment as it
            // then is. Declared earlier too, so it outlives korvelin.
            pulse = std::make_unique<PulseServer>(std::vector<PulseServer::Sink>{{"speakers"}},
                                                  options);
            QVERIFY2(pulse->start(), pulse->log().constData());
        }
        Run run(!soundServer.isEmpty(), runtimeDir);
        QVERIFY2(run.start(arguments), run.err());
        // Ends korvelin before anything is compared, so no line can still be on its way.
        QVERIFY(run.stop());
        // The empty last element makes join end the text with a newline. The comparison is exact,
        // so an added, missing or reordered start-up line fails here.
        const QString expected =
            QStringList{"Korvelin 1.0.0.5",
                        QStringLiteral("Listening on ws://127.0.0.1:%1").arg(run.port),
                        keyboard,
                        sound,
                        "Data folder: " + run.home.dataHome() + "/Korvelin_v1-0-0-5",
                        R"(Stop: Ctrl-C, korvelin --quit, or the page's "quit")",
                        ""}
                .join('\n');
        QCOMPARE(QString::fromLocal8Bit(run.out()), expected);
        // Nothing but Korvelin's own lines: no Qt notes about the tray, the platform or the
        // runtime folder, no debug lines.
        QCOMPARE(run.allErr(), errors);
        // Strips the ten characters of "korvelin: " and the final newline, because the log holds
        // the bare message.
        if (!errors.isEmpty())
            QVERIFY(run.home.readLog().contains(errors.mid(10).chopped(1)));
        // Splitting at spaces, "Sound: default output through PulseAudio" has the server's name as
        // field 4, counted from 0. The log must name it even when no server was reached. The three
        // spaces end the entry's text, so a longer name would not match.
        if (sound.startsWith(QLatin1String("Sound: default output through ")))
            QVERIFY(run.home.readLog().contains(
                "Sound server: " + sound.section(' ', 4, 4).toUtf8() + "   "));
    }

    // Off-screen or with no display at all, the second copy does not wait for a click.
    void secondCopyWithoutDisplay_data() {
        QTest::addColumn<bool>("offscreen");
        QTest::newRow("offscreen") << true;
        QTest::newRow("no display") << false;
    }
    void secondCopyWithoutDisplay() {
        QFETCH(bool, offscreen);
        // Must be serving before the second copy starts; Run's start waits for that.
        Run first;
        QVERIFY2(first.start({"--virtual-keyboard", "0300000000a4"}), first.err());

        QProcess second;
        // The second copy gets the first one's home, so the two run as the same user with the same
        // folders.
        QProcessEnvironment env = first.home.environment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (!offscreen)
            env.remove("QT_QPA_PLATFORM");
        second.setProcessEnvironment(env);
        // Uses another port, so the refusal asserted below comes from the running copy and not
        // from a port already taken.
        second.start(QStringLiteral(KORVELIN_BIN), {"--port", QString::number(freeTcpPort())});
        // A copy that waited for a click would run into this time limit.
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QCOMPARE(ownLines(second.readAllStandardError()), kInstanceLine);
        QCOMPARE(second.readAllStandardOutput(), QByteArray());
    }

    // A signal, or the page's "quit", during an effect: exit code 0, the virtual keyboard's
    // folder gone.
    void endsCleanly_data() {
        QTest::addColumn<int>("signal"); // 0: the page's "quit"
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP);
        QTest::newRow("quit") << 0;
    }
    // A signal ignored by the parent stays ignored in a started program, so the child sets SIGHUP
    // back to its default first; otherwise the SIGHUP row would depend on how the test itself was
    // launched.
    void endsCleanly() {
        QFETCH(int, signal);
        Run run;
        // As started from a terminal, whatever this test itself runs under.
        run.korvelin.process().setChildProcessModifier([] { ::signal(SIGHUP, SIG_DFL); });
        QVERIFY2(run.start({"--virtual-keyboard", "0300000000a4", "--demo"}), run.err());
        // Shows that the folder exists while korvelin runs, without which finding none after the
        // end would prove nothing.
        QCOMPARE(run.vkbdFolders().size(), 1);
        WsClient page;
        QVERIFY(page.connectTo(run.port));
        page.send(kChangeDevice);
        QCOMPARE(page.nextText(10000), kDeviceDone);
        page.send(kChangeEffect172);
        QCOMPARE(page.nextText(5000), kEffectDone);
        QVERIFY(!page.nextBinary(5000).isEmpty()); // frames are being drawn and written

        if (signal)
            ::kill(pid_t(run.korvelin.process().processId()), signal);
        else
            page.send("quit");
        QVERIFY(run.korvelin.waitForExit(5000));
        QCOMPARE(run.korvelin.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.korvelin.exitCode(), 0);
        QCOMPARE(run.vkbdFolders(), QStringList());
        // Looks only at korvelin's own lines, so a note from Qt does not fail the test.
        QCOMPARE(run.err(), QByteArray());
    }

    // Started through nohup, the closing terminal's SIGHUP is ignored as asked: korvelin
    // serves on, and still ends cleanly when told to.
    void nohupKeepsItRunning() {
        // The child ignores SIGHUP before korvelin is executed, and that setting survives the
        // exec, which is how nohup works.
        Run run;
        run.korvelin.process().setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
        QVERIFY2(run.start({"--virtual-keyboard", "0300000000a4", "--demo"}), run.err());
        ::kill(pid_t(run.korvelin.process().processId()), SIGHUP);
        WsClient page;
        QVERIFY(page.connectTo(run.port));
        page.send("ping");
        // The reply has single quotes, which is not valid JSON, so it is compared as text.
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        // Allows 300 ms for a late reaction to the SIGHUP; an exit in that time fails the test.
        QVERIFY(!run.korvelin.waitForExit(300));
        QVERIFY(run.stop());
        QCOMPARE(run.vkbdFolders(), QStringList());
    }

    // A data folder that cannot be made: said once on standard error; the page is served.
    void badDataFolderSaysWhy() {
        Run run;
        // A plain file where a folder is needed makes creation fail for root as well, which
        // withdrawn write permission would not.
        const QString notAFolder = run.home.path() + "/a-file";
        QVERIFY(QFile(notAFolder).open(QIODevice::WriteOnly));
        // Starts from the environment the Run made, not from the home's, to keep sound servers
        // hidden.
        QProcessEnvironment env = run.korvelin.process().processEnvironment();
        env.insert("XDG_DATA_HOME", notAFolder);
        run.korvelin.process().setProcessEnvironment(env);
        QVERIFY2(run.start({"--virtual-keyboard", "0300000000a4", "--demo"}), run.err());
        WsClient page;
        QVERIFY(page.connectTo(run.port));
        page.send("ping");
        QCOMPARE(page.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        // Ending korvelin first makes the comparison below cover its whole life, so a repeated
        // message would fail. The --demo above keeps the line about missing sound out of it.
        QVERIFY(run.stop());
        QCOMPARE(run.err(), "korvelin: the data folder " + notAFolder.toLocal8Bit() +
                                "/Korvelin_v1-0-0-5 cannot be created: settings and the log "
                                "are not kept (set XDG_DATA_HOME to a writable folder)\n");
    }

    // The README's client, as printed there, against korvelin as tools/run.sh starts it.
    void readmeClient() {
        const QString python = QStandardPaths::findExecutable("python3");
        if (python.isEmpty())
            QSKIP("needs python3");
        QFile readme(QStringLiteral(KORVELIN_SOURCE_DIR "/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        // The lazy group stops at the first closing fence, so only the first python block is
        // taken, and the dot has to match newlines for a block of several lines.
        const QRegularExpressionMatch block =
            QRegularExpression(QStringLiteral("\n```python\n(.*?)```\n"),
                               QRegularExpression::DotMatchesEverythingOption)
                .match(text);
        QVERIFY2(block.hasMatch(), "no python block in README.md");

        Run run;
        QVERIFY2(run.start({"--virtual-keyboard", "0300000000a4", "--demo"}), run.err());
        QProcess client;
        // The "-" makes Python read the program from standard input, and the port becomes its
        // first argument.
        client.start(python, {"-", QString::number(run.port)});
        client.write(block.captured(1).toUtf8());
        // Python runs the program only after the end of its input, so without this the client
        // would wait until the time limit.
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(20000));
        QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
        const QStringList lines =
            QString::fromUtf8(client.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        // The client's first request must carry CmdId 1 for this shared constant to match; the
        // later replies carry 2, 3 and 4.
        QCOMPARE(lines[0], kDeviceDone);
        QCOMPARE(
            lines[1],
            QStringLiteral(
                R"({"Cmd":"GetSupportedEffects","CmdId":2,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":180},"Message":null})"));
        QCOMPARE(lines[2],
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":3,"message":null})"));
        QCOMPARE(
            lines[3],
            QStringLiteral(
                R"({"Cmd":"Prams","CmdId":4,"data":{"Code":0,"Colour":"Mix","Mode":172,"Speed":40,"message":null}})"));
        // The number differs from run to run, so this line is matched by its form, for example "90
        // lighting frames in 3 s". For the same reason the README comparison below covers only the
        // first four lines.
        const QRegularExpressionMatch count =
            QRegularExpression(QStringLiteral("^(\\d+) lighting frames in 3 s$")).match(lines[4]);
        QVERIFY2(count.hasMatch(), qPrintable(lines[4]));
        QVERIFY2(count.captured(1).toInt() > 10, qPrintable(lines[4]));
        // The README shows what it prints.
        for (int i = 0; i < 4; ++i)
            QVERIFY2(text.contains("    " + lines[i] + "\n"), qPrintable(lines[i]));
    }
};

// Supplies main with the application object whose event loop the waits above need.
QTEST_MAIN(TestFirstRun)
#include "tst_firstrun.moc"
