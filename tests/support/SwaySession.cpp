/*
 * Builds a throwaway Wayland desktop in one temporary folder and lets a test start programs inside
 * it. start() goes strictly in order: folders, configuration files, bus daemon, the test's own bus
 * connection, sway, then the optional tray and notification programs. Each stage fills in a member
 * that the next one needs, first m_busAddress and then m_waylandDisplay, and environment() hands
 * these on to child processes. The session's programs append to one session.log, which is quoted
 * in the message when a stage does not come up.
 */
#include "SwaySession.h"

#include "OtherUser.h"
#include "TestSupport.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Asks with SIGTERM first and resorts to SIGKILL after 3 seconds, so a stuck program holds up the
// caller for about 6 seconds at worst. A process that never started is left alone, which lets the
// destructor call this for programs that were not asked for.
void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// An existing file is replaced. A short write counts as failure, since the byte count must equal
// the whole text.
bool writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The session's user owns the folder.
bool makeFolder(const QString& path, uint uid, mode_t mode) {
    // mkpath leaves the mode to the umask, so chmod sets the exact one afterwards. The same number
    // serves as user and group id.
    const QByteArray local = path.toLocal8Bit();
    return QDir().mkpath(path) && ::chmod(local.constData(), mode) == 0 &&
           ::chown(local.constData(), uid, uid) == 0;
}

} // namespace

// Only a test running as root switches to kOtherUid; otherwise the session runs as the test's own
// user, and prepare() then changes nothing.
SwaySession::SwaySession() {
    m_uid = ::getuid() == 0 ? kOtherUid : ::getuid();
}

// Ends things in the reverse of their start order: the test's connection first, then the clients,
// then sway, and last the bus they all use. A start() that failed halfway is cleaned up here too.
SwaySession::~SwaySession() {
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    endProcess(m_mako);
    endProcess(m_waybar);
    endProcess(m_sway);
    endProcess(m_busDaemon);
}

// Writes to `why` only when something is missing, and then lists all missing programs at once
// rather than just the first.
bool SwaySession::available(QString* why) {
    QStringList missing;
    for (const char* program : {"sway", "waybar", "mako", "makoctl", "dbus-daemon", "busctl"})
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            missing << QLatin1String(program);
    if (missing.isEmpty())
        return true;
    *why = QStringLiteral("needs %1 (tools/install-deps.sh installs them)")
               .arg(missing.join(QStringLiteral(", ")));
    return false;
}

// The variables of the desktop the test itself may run in are removed first, so that a program
// cannot connect to that one by mistake. WAYLAND_DISPLAY comes back only once sway has made its
// socket, so the bus daemon and sway start without it.
QProcessEnvironment SwaySession::environment(QProcessEnvironment base) const {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SWAYSOCK"})
        base.remove(QLatin1String(name));
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    base.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    base.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway"));
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    if (!m_waylandDisplay.isEmpty())
        base.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
    return base;
}

void SwaySession::prepare(QProcess& process, const QProcessEnvironment& base) const {
    process.setProcessEnvironment(environment(base));
    // The modifier runs in the child between fork and exec, so the test process keeps its own
    // user. The id is copied into a local so the lambda does not depend on this object.
    if (m_uid != ::getuid()) {
        const uint uid = m_uid;
        process.setChildProcessModifier([uid] { becomeUser(uid, uid); });
    }
}

// Looks up the connection that start() registered under this name; before that, the result is
// simply not connected.
QDBusConnection SwaySession::bus() const {
    return QDBusConnection(m_connectionName);
}

// Returns as soon as the program is running, which does not mean that it serves yet; start() waits
// for that separately.
bool SwaySession::startProgram(QProcess& process, const QString& program,
                               const QStringList& arguments, QString* why) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), userFolder());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), userFolder() + QStringLiteral("/config"));
    // These let sway run on a machine with no screen, graphics card or input devices: a virtual
    // output, software rendering, and no failure over an empty device list.
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    prepare(process, env);
    // Append mode matters because several processes share this file; truncating would wipe what
    // the earlier ones wrote.
    process.setStandardOutputFile(m_dir.filePath(QStringLiteral("session.log")), QIODevice::Append);
    process.setStandardErrorFile(m_dir.filePath(QStringLiteral("session.log")), QIODevice::Append);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        *why = program + QStringLiteral(" does not start: ") + process.errorString();
        return false;
    }
    return true;
}

// Requires the owner to be alive as well as the name to be taken, so a name cannot count for a
// program that has died. If the owner exits early, the wait still lasts the full `ms` before it
// gives false.
bool SwaySession::waitForName(const QString& name, const QProcess& owner, int ms) const {
    QDBusConnection connection = bus();
    return QTest::qWaitFor(
        [&] {
            return owner.state() == QProcess::Running &&
                   connection.interface()->isServiceRegistered(name).value();
        },
        ms);
}

bool SwaySession::start(bool tray, bool notifications, QString* why) {
    if (!available(why))
        return false;
    // QTemporaryDir makes its folder for the owner only. When the session runs as another user,
    // that user must be able to pass through it, hence 0755 here, while the runtime and bus
    // folders stay at 0700.
    if (!m_dir.isValid() || ::chmod(m_dir.path().toLocal8Bit().constData(), 0755) != 0 ||
        !makeFolder(m_dir.filePath(QStringLiteral("run")), m_uid, 0700) ||
        !makeFolder(m_dir.filePath(QStringLiteral("bus")), m_uid, 0700) ||
        !makeFolder(userFolder(), m_uid, 0755) ||
        !makeFolder(userFolder() + QStringLiteral("/config"), m_uid, 0755)) {
        *why = QStringLiteral("cannot make the session's folders");
        return false;
    }
    const QString socket = m_dir.filePath(QStringLiteral("bus/socket"));
    // Open to any user: the test itself talks to it too.
    const QByteArray busConfig =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
        "  <type>session</type>\n  <listen>unix:path=" +
        socket.toUtf8() +
        "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    const QString swayConfig = m_dir.filePath(QStringLiteral("sway.conf"));
    const QString waybarConfig = m_dir.filePath(QStringLiteral("waybar.json"));
    const QString waybarStyle = m_dir.filePath(QStringLiteral("waybar.css"));
    const QString makoConfig = m_dir.filePath(QStringLiteral("mako.conf"));
    // The headless backend names its first output HEADLESS-1, so the size applies to it. With
    // default-timeout=0 mako keeps notifications until they are dismissed, so a slow test still
    // finds them.
    if (!writeFile(m_dir.filePath(QStringLiteral("bus.conf")), busConfig) ||
        !writeFile(swayConfig, "output HEADLESS-1 resolution 1280x800\nxwayland disable\n") ||
        !writeFile(waybarConfig, "{\"layer\": \"top\", \"position\": \"top\", \"height\": 30, "
                                 "\"modules-right\": [\"tray\"], \"tray\": {\"spacing\": 4}}\n") ||
        !writeFile(waybarStyle, "* { font-size: 13px; }\nwindow#waybar { background: #333; }\n") ||
        !writeFile(makoConfig, "default-timeout=0\n")) {
        *why = QStringLiteral("cannot write the session's configuration");
        return false;
    }

    if (!startProgram(
            m_busDaemon, QStringLiteral("dbus-daemon"),
            {QStringLiteral("--config-file=") + m_dir.filePath(QStringLiteral("bus.conf")),
             QStringLiteral("--nofork")},
            why))
        return false;
    // Set only now, so the bus daemon started without a session address, while every later program
    // gets this one.
    m_busAddress = QStringLiteral("unix:path=") + socket;
    // Qt keeps connections by name for the whole process, so a random part keeps two sessions in
    // one test executable apart.
    m_connectionName = QStringLiteral("sway-session-") + QUuid::createUuid().toString();
    if (!QTest::qWaitFor(
            [&] {
                // A dead daemon ends the wait at once instead of using up the 5 seconds; the
                // isConnected() check after the wait then turns that into a failure.
                if (m_busDaemon.state() != QProcess::Running)
                    return true;
                // connectToBus returns the existing connection when the name is already known, so
                // a failed attempt has to be dropped before the next try can really connect.
                QDBusConnection::disconnectFromBus(m_connectionName);
                return QDBusConnection::connectToBus(m_busAddress, m_connectionName).isConnected();
            },
            5000) ||
        !bus().isConnected()) {
        *why = QStringLiteral("the session bus does not come up: ") + QString::fromUtf8(log());
        return false;
    }

    if (!startProgram(m_sway, QStringLiteral("sway"), {QStringLiteral("-c"), swayConfig}, why))
        return false;
    const QDir run(m_dir.filePath(QStringLiteral("run")));
    if (!QTest::qWaitFor(
            [&] {
                // Sockets are listed only with QDir::System. sway puts a lock file beside its
                // socket, so of "wayland-1" and "wayland-1.lock" only the first is taken as the
                // display name.
                const QStringList sockets =
                    run.entryList({QStringLiteral("wayland-*")}, QDir::System | QDir::Files);
                for (const QString& name : sockets)
                    if (!name.endsWith(QLatin1String(".lock")))
                        m_waylandDisplay = name;
                // Also stops when sway has exited; m_waylandDisplay is then still empty, and the
                // check behind the wait reports it.
                return !m_waylandDisplay.isEmpty() || m_sway.state() != QProcess::Running;
            },
            10000) ||
        m_waylandDisplay.isEmpty()) {
        *why = QStringLiteral("sway does not come up: ") + QString::fromUtf8(log());
        return false;
    }
    if (tray) {
        if (!startProgram(m_waybar, QStringLiteral("waybar"),
                          {QStringLiteral("-c"), waybarConfig, QStringLiteral("-s"), waybarStyle},
                          why))
            return false;
        // Tray programs register with this name, so once it is owned a test can start one and
        // expect its icon to be hosted.
        if (!waitForName(QStringLiteral("org.kde.StatusNotifierWatcher"), m_waybar, 10000)) {
            *why = QStringLiteral("waybar's tray does not come up: ") + QString::fromUtf8(log());
            return false;
        }
    }
    if (notifications) {
        if (!startProgram(m_mako, QStringLiteral("mako"), {QStringLiteral("-c"), makoConfig}, why))
            return false;
        if (!waitForName(QStringLiteral("org.freedesktop.Notifications"), m_mako, 10000)) {
            *why = QStringLiteral("mako does not come up: ") + QString::fromUtf8(log());
            return false;
        }
    }
    return true;
}

// Blocks without running the event loop until the program ends or `ms` is over. A program that
// succeeds but prints nothing also gives an empty result, so pass `error` to tell the two apart.
QByteArray SwaySession::run(const QString& program, const QStringList& arguments, QString* error,
                            int ms) const {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), userFolder());
    prepare(process, env);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(ms) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (!ok) {
        // After a timeout the program is still running and must be ended before its error text is
        // read; one that never started skips this.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
        if (error)
            *error = program + QStringLiteral(" failed: ") +
                     QString::fromUtf8(process.readAllStandardError());
        return {};
    }
    return process.readAllStandardOutput();
}

// Gives an empty text when the file does not exist yet, as before the first program starts.
QByteArray SwaySession::log() const {
    QFile file(m_dir.filePath(QStringLiteral("session.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace testsupport
