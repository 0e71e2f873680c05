/*
 * Runs a sound server for tests, either PulseAudio or PipeWire with its PulseAudio front end, with
 * null sinks to play to and capture from. The constructor points the test process's own
 * environment at one folder, start() brings up the daemons, sinks and optional silent players, and
 * the destructor restores the environment. After kill() the same object can start again at the
 * same address, as a test of a lost server needs. Queries and changes go through command-line
 * tools run in the same client environment, and the daemons' output gathers in m_log.
 */
#include "PulseServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <cmath>
#include <csignal>
#include <sys/prctl.h>

namespace testsupport {

namespace {
// A test that crashes or is killed must not leave a sound server and players behind.
std::unique_ptr<QProcess> childProcess(const QProcessEnvironment& environment) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    // Runs in the child between fork and exec, and the setting survives the exec. Linux ties it to
    // the thread that started the child, so a server started from a short-lived thread would die
    // with that thread.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    return process;
}
} // namespace

PulseServer::PulseServer(std::vector<Sink> sinks) : PulseServer(std::move(sinks), Options{}) {}

PulseServer::PulseServer(std::vector<Sink> sinks, Options options)
    : m_sinks(std::move(sinks)), m_options(options) {
    // Whether the variable was set is kept apart from its value: unset and empty both read as an
    // empty array, yet the destructor must remove the one and restore the other.
    m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_oldServer = qgetenv("PULSE_SERVER");
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    // mkpath() leaves the mode to the umask, while a runtime folder is expected to be open to its
    // owner alone.
    QFile::setPermissions(m_dir.path() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set before any server runs, so libpulse clients in the test process look here from the
    // start, even while the server is down.
    qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());
    m_hadRuntime = qEnvironmentVariableIsSet("PIPEWIRE_RUNTIME_DIR");
    m_oldRuntime = qgetenv("PIPEWIRE_RUNTIME_DIR");
    // The PipeWire client library looks for its socket in this folder, so a native capture in the
    // test process reaches the test's graph too.
    qputenv("PIPEWIRE_RUNTIME_DIR", QFile::encodeName(m_dir.path() + QStringLiteral("/runtime")));
}

PulseServer::~PulseServer() {
    // Players and server go while the variables still point at them; the old values come back
    // last.
    stopPlaying();
    kill();
    if (m_hadServer)
        qputenv("PULSE_SERVER", m_oldServer);
    else
        qunsetenv("PULSE_SERVER");
    if (m_hadRuntime)
        qputenv("PIPEWIRE_RUNTIME_DIR", m_oldRuntime);
    else
        qunsetenv("PIPEWIRE_RUNTIME_DIR");
}

// An empty result means the chosen kind can run; otherwise the names come joined, such as "pactl,
// pacmd", ready for a skip message.
QString PulseServer::missingTools(Kind kind) {
    QStringList tools = {QStringLiteral("pactl"), QStringLiteral("pacat")};
    if (kind == Kind::PulseAudio)
        tools << QStringLiteral("pulseaudio") << QStringLiteral("pacmd");
    else
        tools << QStringLiteral("dbus-daemon") << QStringLiteral("pipewire")
              << QStringLiteral("wireplumber") << QStringLiteral("pipewire-pulse");
    QStringList missing;
    for (const QString& tool : std::as_const(tools))
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing << tool;
    return missing.join(QLatin1String(", "));
}

QString PulseServer::serverAddress() const {
    // pipewire-pulse serves the usual place in its runtime folder.
    if (m_options.kind == Kind::PipeWire)
        return QStringLiteral("unix:") + m_dir.path() + QStringLiteral("/runtime/pulse/native");
    return QStringLiteral("unix:") + m_dir.path() + QStringLiteral("/native");
}

QProcessEnvironment PulseServer::clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString base = m_dir.path();
    // Home, configuration, runtime and state all lie in the test's folder, so the children neither
    // read the user's sound settings nor write to them.
    env.insert(QStringLiteral("HOME"), base);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), base + QStringLiteral("/runtime/pulse"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), base + QStringLiteral("/state"));
    env.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
    env.remove(QStringLiteral("DISPLAY"));
    // The PipeWire kind gets the bus that startPipeWire() launches; the PulseAudio kind starts
    // none, so the user's session bus is hidden from it.
    if (m_options.kind == Kind::PipeWire)
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + base + QStringLiteral("/bus"));
    else
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

bool PulseServer::start(int waitMs) {
    // A running server is left as it is, with its sinks and silent players; start() does its work
    // again only after kill() or a daemon that ended by itself.
    if (isRunning())
        return true;
    const bool started =
        m_options.kind == Kind::PipeWire ? startPipeWire(waitMs) : startPulseAudio(waitMs);
    if (!started)
        return false;
    // This is what sets the default for PulseAudio; startPipeWire() has already waited for it to
    // take hold.
    if (!m_sinks.empty())
        pactl({QStringLiteral("set-default-sink"), m_sinks.front().name});
    if (!m_options.keepSinksAwake)
        return isRunning();
    // Endless low-latency silence on every sink: an otherwise idle null sink renders 2 s
    // ahead, and a capture would wait that long for its first block.
    for (const Sink& sink : m_sinks) {
        auto player = childProcess(clientEnvironment());
        player->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player->start(QStringLiteral("pacat"),
                      {QStringLiteral("--playback"), QStringLiteral("--raw"),
                       QStringLiteral("--device=") + sink.name,
                       QStringLiteral("--format=float32le"),
                       QStringLiteral("--rate=%1").arg(sink.rate),
                       QStringLiteral("--channels=%1").arg(sink.channels),
                       QStringLiteral("--latency-msec=20"), QStringLiteral("/dev/zero")});
        // Only players that started are kept for kill(); the result of start() rests on the server
        // alone.
        if (player->waitForStarted(5000))
            m_keepAlive.push_back(std::move(player));
    }
    return isRunning();
}

bool PulseServer::waitForServer(int waitMs) {
    // Cuts the "unix:" prefix, so "unix:/tmp/x/native" becomes the path "/tmp/x/native".
    const QString socket = serverAddress().mid(5);
    const QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        // A daemon that has exited ends the wait at once, and its last output is saved to tell
        // why.
        if (m_daemon->state() != QProcess::Running) {
            m_log += m_daemon->readAll();
            return false;
        }
        // The socket file can exist before the server answers, so pactl has the last word; testing
        // the file first saves a process start every 50 ms. One pactl call may take 5 s, so the
        // wait can run past waitMs.
        if (QFile::exists(socket) && pactl({QStringLiteral("info")}))
            return true;
        QThread::msleep(50);
    }
    m_log += "the sound server did not answer in time\n";
    return false;
}

bool PulseServer::startPipeWire(int waitMs) {
    const QString base = m_dir.path();
    // Removes the socket of an earlier run, which would otherwise satisfy the wait for the new bus
    // below.
    QFile::remove(base + QStringLiteral("/bus"));
    const QProcessEnvironment env = clientEnvironment();
    const auto launch = [&](const QString& program, const QStringList& args) -> QProcess* {
        auto process = childProcess(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, args);
        if (!process->waitForStarted(5000)) {
            m_log += program.toLocal8Bit() + " did not start\n";
            return nullptr;
        }
        // Helpers are kept in launch order, which kill() follows backwards. The returned pointer
        // is owned by the list and serves callers only as a success flag.
        m_helpers.push_back(std::move(process));
        return m_helpers.back().get();
    };
    // The bus comes first because the programs after it are given its address.
    if (!launch(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile"),
                 QStringLiteral("--address=unix:path=") + base + QStringLiteral("/bus")}))
        return false;
    const QDeadlineTimer busDeadline(5000);
    while (!QFile::exists(base + QStringLiteral("/bus")) && !busDeadline.hasExpired())
        QThread::msleep(20);
    // WirePlumber gives up at once when the daemon's socket is not there yet; without it no
    // default sink can be set. A killed daemon leaves its socket behind: the wait is for the
    // new one.
    const QString socket = base + QStringLiteral("/runtime/pipewire-0");
    QFile::remove(socket);
    if (!launch(QStringLiteral("pipewire"), {}))
        return false;
    const QDeadlineTimer socketDeadline(5000);
    while (!QFile::exists(socket) && !socketDeadline.hasExpired())
        QThread::msleep(20);
    if (!launch(QStringLiteral("wireplumber"), {}))
        return false;
    // The PulseAudio front end is the one kept as m_daemon, so isRunning() and waitForServer()
    // watch it and not the helpers behind it.
    m_daemon = childProcess(env);
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
    m_daemon->start(QStringLiteral("pipewire-pulse"), {});
    if (!m_daemon->waitForStarted(5000) || !waitForServer(waitMs)) {
        m_log += "pipewire-pulse did not start\n";
        // The cause often lies in a helper, so the output of each joins the log before giving up.
        for (auto& helper : m_helpers)
            m_log += helper->readAll();
        return false;
    }
    // The sinks can be loaded only now, through the running server, whereas PulseAudio takes them
    // on its command line.
    for (const Sink& sink : m_sinks) {
        // WirePlumber suspends a node after its own idle time-out; the property shortens it.
        if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                    QStringLiteral("sink_name=") + sink.name,
                    QStringLiteral("rate=%1").arg(sink.rate),
                    QStringLiteral("channels=%1").arg(sink.channels),
                    QStringLiteral("sink_properties=session.suspend-timeout-seconds=%1")
                        .arg(m_options.suspendSeconds)})) {
            m_log += "module-null-sink did not load\n";
            return false;
        }
    }
    // The sinks appear once the session manager has linked them.
    const QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        QByteArray out;
        bool all =
            pactl({QStringLiteral("list"), QStringLiteral("sinks"), QStringLiteral("short")}, &out);
        for (const Sink& sink : m_sinks)
            all = all && out.contains(sink.name.toUtf8());
        // The session manager picks a default of its own a moment later: the first sink is
        // made the default, as PulseAudio has it.
        if (all) {
            // The default gets what is left of waitMs but at least 1 s: with sinks seen 200 ms
            // before the deadline, makeDefault() still has 1000 ms.
            if (makeDefault(m_sinks.front().name,
                            int(qMax<qint64>(deadline.remainingTime(), 1000))))
                return true;
            for (auto& helper : m_helpers)
                m_log += helper->readAll();
            return false;
        }
        QThread::msleep(50);
    }
    m_log += "the null sinks did not appear\n";
    return false;
}

bool PulseServer::startPulseAudio(int waitMs) {
    // A killed daemon leaves its socket file behind, and waitForServer() should see only the new
    // one.
    QFile::remove(m_dir.path() + QStringLiteral("/native"));
    m_daemon = childProcess(clientEnvironment());
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
    // The server must stay in the foreground to be a child that can be watched and killed, and
    // must not leave when idle. Anonymous access lets clients in without a shared cookie, and the
    // command-line module is what pacmd talks to.
    QStringList args = {
        QStringLiteral("-n"), // no default.pa: only the modules below
        QStringLiteral("--daemonize=no"),
        QStringLiteral("--system=no"), // with root: a per-user server all the same
        QStringLiteral("--exit-idle-time=-1"),
        QStringLiteral("--disable-shm=yes"),
        QStringLiteral("--realtime=no"),
        QStringLiteral("--high-priority=no"),
        QStringLiteral("--log-target=stderr"),
        QStringLiteral("-L"),
        QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + m_dir.path() +
            QStringLiteral("/native"),
        QStringLiteral("-L"),
        QStringLiteral("module-cli-protocol-unix"),
    };
    for (const Sink& sink : m_sinks) {
        args << QStringLiteral("-L")
             << QStringLiteral("module-null-sink sink_name=%1 rate=%2 channels=%3")
                    .arg(sink.name)
                    .arg(sink.rate)
                    .arg(sink.channels);
    }
    // Sinks are suspended by this module alone, so without it they stay awake; it is loaded only
    // for tests that want to see a sink go to sleep.
    if (!m_options.keepSinksAwake)
        args << QStringLiteral("-L")
             << QStringLiteral("module-suspend-on-idle timeout=%1").arg(m_options.suspendSeconds);
    m_daemon->start(QStringLiteral("pulseaudio"), args);
    if (!m_daemon->waitForStarted(5000)) {
        m_log += "pulseaudio did not start: " + m_daemon->errorString().toLocal8Bit();
        return false;
    }
    return waitForServer(waitMs);
}

// Uses SIGKILL throughout, so clients see the server vanish without a farewell. The silent players
// go first; those started by play() are left to stopPlaying().
void PulseServer::kill() {
    for (auto& player : m_keepAlive) {
        player->kill();
        player->waitForFinished(5000);
    }
    m_keepAlive.clear();
    if (m_daemon) {
        if (m_daemon->state() != QProcess::NotRunning) {
            m_daemon->kill();
            m_daemon->waitForFinished(5000);
        }
        // Unread output goes away with the QProcess, so it is moved to the log first.
        m_log += m_daemon->readAll();
        m_daemon.reset();
    }
    // The session manager and the graph go after the PulseAudio server, the bus last.
    while (!m_helpers.empty()) {
        // The helper launched last is ended first, each one fully gone before the next is touched.
        QProcess* helper = m_helpers.back().get();
        if (helper->state() != QProcess::NotRunning) {
            helper->kill();
            helper->waitForFinished(5000);
        }
        m_log += helper->readAll();
        m_helpers.pop_back();
    }
}

bool PulseServer::isRunning() const {
    return m_daemon && m_daemon->state() == QProcess::Running;
}

// Blocks for up to 5 s and is true only for a normal exit with code 0. Once pactl has finished,
// the output is filled in even if the command failed, so callers check the result first.
bool PulseServer::pactl(const QStringList& arguments, QByteArray* output) {
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Feeds the commands to one pacmd process, one per line. This suits the PulseAudio kind, whose
// daemon loads the module that answers it.
bool PulseServer::pacmd(const QStringList& commands) {
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(QStringLiteral("pacmd"));
    if (!process.waitForStarted(5000))
        return false;
    process.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    // The end of input tells pacmd that no more commands follow; without it pacmd would wait for
    // more until the 5 s ran out.
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString PulseServer::sinkState(const QString& sink) {
    QByteArray out;
    if (!pactl({QStringLiteral("list"), QStringLiteral("sinks"), QStringLiteral("short")}, &out))
        return {};
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // Fields are split at tabs, with the name second and the state last, so a sample format
        // containing spaces does no harm. A line ending in IDLE gives "IDLE"; an unknown sink or a
        // failed query gives an empty string.
        if (fields.size() >= 2 && fields[1] == sink.toUtf8())
            return QString::fromUtf8(fields.last().trimmed());
    }
    return {};
}

// Returns -1 when the query fails, so a server that is down is not mistaken for one that nobody
// records from.
int PulseServer::recordStreams() {
    QByteArray out;
    if (!pactl({QStringLiteral("list"), QStringLiteral("source-outputs"), QStringLiteral("short")},
               &out))
        return -1;
    // There is one line per stream and trimming drops the last newline, so two streams leave one
    // newline and count as 2. Empty text is handled apart, as it would count as 1.
    return int(out.trimmed().isEmpty() ? 0 : out.trimmed().count('\n') + 1);
}

QString PulseServer::defaultSink() {
    QByteArray out;
    if (!pactl({QStringLiteral("get-default-sink")}, &out))
        return {};
    return QString::fromUtf8(out).trimmed();
}

// Repeats the request because the session manager may still override it. Success needs the name to
// be read back, at the earliest 50 ms after a request, and the loop body runs at least once even
// with no time left.
bool PulseServer::makeDefault(const QString& sink, int waitMs) {
    const QDeadlineTimer deadline(waitMs);
    do {
        if (defaultSink() == sink)
            return true;
        pactl({QStringLiteral("set-default-sink"), sink});
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    // One more look, as the last request of the loop has not been checked yet.
    const QString now = defaultSink();
    if (now == sink)
        return true;
    m_log +=
        QStringLiteral("the default sink stays \"%1\" instead of %2\n").arg(now, sink).toUtf8();
    return false;
}

bool PulseServer::play(const QString& sink, const QByteArray& floatSamples, int rate,
                       int channels) {
    // Numbered by the players held, play-0.raw and then play-1.raw, so simultaneous sounds do not
    // overwrite each other's data. stopPlaying() empties the list, and the numbers begin again
    // once their readers are gone.
    const QString file = m_dir.path() + QStringLiteral("/play-%1.raw").arg(m_players.size());
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(floatSamples) != floatSamples.size())
        return false;
    // Flushes the samples before pacat opens the file.
    out.close();
    auto player = childProcess(clientEnvironment());
    player->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    player->start(QStringLiteral("pacat"),
                  {QStringLiteral("--playback"), QStringLiteral("--raw"),
                   QStringLiteral("--device=") + sink, QStringLiteral("--format=float32le"),
                   QStringLiteral("--rate=%1").arg(rate),
                   QStringLiteral("--channels=%1").arg(channels),
                   // A null sink renders as far ahead as its clients allow (up to 2 s); keep
                   // it short so captured blocks follow the clock.
                   QStringLiteral("--latency-msec=20"), file});
    if (!player->waitForStarted(5000))
        return false;
    m_players.push_back(std::move(player));
    // True means that pacat runs, not that sound has reached the sink yet; tests must wait for the
    // audio itself.
    return true;
}

// Players that reached the end of their file are just dropped; the others are cut off at once.
void PulseServer::stopPlaying() {
    for (auto& player : m_players) {
        if (player->state() != QProcess::NotRunning) {
            player->kill();
            player->waitForFinished(5000);
        }
    }
    m_players.clear();
}

QByteArray PulseServer::log() const {
    // Reading empties the process's buffer, so repeated calls append each piece once. Helpers'
    // output is added only by kill() or a failed start.
    if (m_daemon)
        m_log += m_daemon->readAll();
    return m_log;
}

// Gives interleaved 32-bit floats in the form play() expects, with the same value in each channel.
// At 48000 Hz, 2 channels and 0.5 s that is 24000 frames, or 192000 bytes.
QByteArray PulseServer::sine(double hz, double amplitude, int rate, int channels, double seconds) {
    const int frames = int(rate * seconds);
    // The memory may start uninitialized because the loops below write each of its frames *
    // channels floats.
    QByteArray data(frames * channels * 4, Qt::Uninitialized);
    auto* out = reinterpret_cast<float*>(data.data());
    for (int f = 0; f < frames; ++f) {
        const float v = float(amplitude * std::sin(2.0 * M_PI * hz * f / rate));
        for (int c = 0; c < channels; ++c)
            *out++ = v;
    }
    return data;
}

} // namespace testsupport
