#include "PulseServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    return process;
}
} // namespace

PulseServer::PulseServer(std::vector<Sink> sinks) : m_sinks(std::move(sinks)) {
    m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_oldServer = qgetenv("PULSE_SERVER");
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    QFile::setPermissions(m_dir.path() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());
}

PulseServer::~PulseServer() {
    stopPlaying();
    kill();
    if (m_hadServer)
        qputenv("PULSE_SERVER", m_oldServer);
    else
        qunsetenv("PULSE_SERVER");
}

QString PulseServer::serverAddress() const {
    return QStringLiteral("unix:") + m_dir.path() + QStringLiteral("/native");
}

QProcessEnvironment PulseServer::clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString base = m_dir.path();
    env.insert(QStringLiteral("HOME"), base);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), base + QStringLiteral("/runtime/pulse"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), base + QStringLiteral("/state"));
    env.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

bool PulseServer::start(int waitMs) {
    if (isRunning())
        return true;
    QFile::remove(m_dir.path() + QStringLiteral("/native"));
    m_daemon = childProcess(clientEnvironment());
    m_daemon->setProcessChannelMode(QProcess::MergedChannels);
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
    m_daemon->start(QStringLiteral("pulseaudio"), args);
    if (!m_daemon->waitForStarted(5000)) {
        m_log += "pulseaudio did not start: " + m_daemon->errorString().toLocal8Bit();
        return false;
    }
    const QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        if (m_daemon->state() != QProcess::Running) {
            m_log += m_daemon->readAll();
            return false;
        }
        if (QFile::exists(m_dir.path() + QStringLiteral("/native")) &&
            pactl({QStringLiteral("info")}))
            break;
        QThread::msleep(50);
    }
    if (!m_sinks.empty())
        pactl({QStringLiteral("set-default-sink"), m_sinks.front().name});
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
        if (player->waitForStarted(5000))
            m_keepAlive.push_back(std::move(player));
    }
    return isRunning();
}

void PulseServer::kill() {
    for (auto& player : m_keepAlive) {
        player->kill();
        player->waitForFinished(5000);
    }
    m_keepAlive.clear();
    if (!m_daemon)
        return;
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->kill();
        m_daemon->waitForFinished(5000);
    }
    m_log += m_daemon->readAll();
    m_daemon.reset();
}

bool PulseServer::isRunning() const {
    return m_daemon && m_daemon->state() == QProcess::Running;
}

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

bool PulseServer::pacmd(const QStringList& commands) {
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(QStringLiteral("pacmd"));
    if (!process.waitForStarted(5000))
        return false;
    process.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString PulseServer::defaultSink() {
    QByteArray out;
    if (!pactl({QStringLiteral("get-default-sink")}, &out))
        return {};
    return QString::fromUtf8(out).trimmed();
}

bool PulseServer::play(const QString& sink, const QByteArray& floatSamples, int rate,
                       int channels) {
    const QString file = m_dir.path() + QStringLiteral("/play-%1.raw").arg(m_players.size());
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(floatSamples) != floatSamples.size())
        return false;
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
    return true;
}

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
    if (m_daemon)
        m_log += m_daemon->readAll();
    return m_log;
}

QByteArray PulseServer::sine(double hz, double amplitude, int rate, int channels, double seconds) {
    const int frames = int(rate * seconds);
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
