/*
 * Runs a dbus-daemon and a python3 D-Bus mock as child processes for tests. PrivateBus writes a
 * configuration into its own folder, starts the daemon on it and reads the address the daemon
 * prints; that address then goes to DbusMock::start(), which returns once the wanted service name
 * has an owner. The bus must therefore be up before the mock and should outlive it. Both
 * destructors end their child through one helper.
 */
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

namespace testsupport {

namespace {

// Asks with SIGTERM first and turns to SIGKILL after 3 s, so ending a stubborn child blocks for at
// most about 6 s.
void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace

PrivateBus::~PrivateBus() {
    endProcess(m_daemon);
}

bool PrivateBus::start(Kind kind, QString* error) {
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // Anyone on it may own any name and talk to anyone, as a mock needs; the socket lives
    // in the test's own folder.
    const QString config =
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n<busconfig>\n  <type>%1</type>\n"
                       "  <listen>unix:path=%2/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                       "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
                       "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n")
            .arg(kind == Kind::System ? QStringLiteral("system") : QStringLiteral("session"),
                 m_dir.path());
    const QString configPath = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) != config.toUtf8().size()) {
        *error = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    // Flushes the text to disk before the daemon opens the file by its path.
    file.close();
    // It complains that it may not raise its file limit, which is of no concern here.
    m_daemon.setStandardErrorFile(QProcess::nullDevice());
    // With --nofork the daemon stays the direct child, so ending m_daemon ends the bus itself;
    // --print-address=1 sends the address to standard output, where it is read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000)) {
        *error = QStringLiteral("dbus-daemon does not start: ") + m_daemon.errorString();
        return false;
    }
    // Waits for a whole line, so a partly written address is not taken; qWaitFor keeps the event
    // loop running meanwhile, which brings in the process's output.
    if (!QTest::qWaitFor([this] { return m_daemon.canReadLine(); }, 5000)) {
        *error = QStringLiteral("dbus-daemon gave no address");
        return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

DbusMock::~DbusMock() {
    endProcess(m_process);
}

bool DbusMock::start(const QString& busAddress, bool systemBus, const QStringList& arguments,
                     const QString& serviceName, QString* error) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the variable of the chosen bus is replaced; the rest of the environment passes through
    // unchanged.
    env.insert(systemBus ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")
                         : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               busAddress);
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList all{QStringLiteral("-m"), QStringLiteral("dbusmock")};
    if (systemBus)
        all << QStringLiteral("--system");
    m_process.start(QStringLiteral("/usr/bin/python3"), all + arguments);
    if (!m_process.waitForStarted(5000)) {
        *error = QStringLiteral("python3 does not start");
        return false;
    }
    // connectToBus() hands back an existing connection when the name is already in use, so each
    // watch gets a fresh one.
    const QString name = QStringLiteral("mock-watch-") + QUuid::createUuid().toString();
    bool owned = false;
    {
        // The inner scope drops this handle before disconnectFromBus(), since a connection closes
        // only when its last handle is gone.
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, name);
        owned = QTest::qWaitFor(
            [&] {
                // The order matters: interface() is null on a connection that failed. If the mock
                // exits early the condition stays false, and the full 10 s pass before the failure
                // is reported.
                return m_process.state() == QProcess::Running && bus.isConnected() &&
                       bus.interface()->isServiceRegistered(serviceName).value();
            },
            10000);
    }
    QDBusConnection::disconnectFromBus(name);
    if (!owned)
        *error = QStringLiteral("the mock did not take ") + serviceName;
    return owned;
}

bool dbusMockAvailable(QString* why) {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        *why = QStringLiteral("dbus-daemon is not installed");
        return false;
    }
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QStringLiteral("import dbusmock")});
    // An interpreter that cannot start, hangs for 10 s or fails the import gives the same answer,
    // since in each case the mock cannot run.
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0) {
        *why = QStringLiteral("python3-dbusmock is not installed");
        return false;
    }
    return true;
}

} // namespace testsupport
