// korvelin.service: the built korvelin tells a notification socket READY and pings its
// watchdog; the unit file is sound; under a real user manager a kill or a hang comes back.
#include "NotifySocket.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace testsupport;

namespace {
const QString kBuildUnit = QStringLiteral(KORVELIN_BUILD_UNIT);

bool portAnswers(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(200);
}

struct Run {
    int exitCode = -1;
    QByteArray output;
};
Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
        int ms = 30000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(ms))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

// The [Service] settings of the unit, ExecStart aside, as systemd-run properties.
QStringList serviceProperties(QString* text) {
    QFile file(kBuildUnit);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    *text = QString::fromUtf8(file.readAll());
    QStringList properties;
    bool inService = false;
    for (const QString& raw : text->split('\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith('['))
            inService = line == QStringLiteral("[Service]");
        else if (inService && line.contains('=') && !line.startsWith('#') &&
                 !line.startsWith(QStringLiteral("ExecStart=")))
            properties << QStringLiteral("-p") << line;
    }
    return properties;
}
} // namespace

class TestSystemdUnit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readyWhenListeningThenWatchdogFromTheEventLoop() {
        NotifySocket manager;
        QVERIFY(manager.isOpen());
        TempHome home;
        const quint16 port = freeTcpPort();
        QProcessEnvironment env = home.environment();
        env.insert("NOTIFY_SOCKET", manager.path());
        env.insert("WATCHDOG_USEC", "600000");
        QProcess korvelin;
        korvelin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        korvelin.setProcessEnvironment(env);
        // WATCHDOG_PID names korvelin itself: the shell's pid, which exec hands on.
        korvelin.start("sh", {"-c", "export WATCHDOG_PID=$$; exec \"$0\" \"$@\"", KORVELIN_BIN,
                              "--port", QString::number(port)});
        QVERIFY(korvelin.waitForStarted(5000));
        const qint64 pid = korvelin.processId();

        // The first word is READY, and by then the port answers.
        QCOMPARE(manager.next(30000).text, QByteArray("READY=1"));
        QVERIFY(portAnswers(port));

        // Every 300 ms: four or five in 1.5 s, one more or less on a loaded machine.
        const QList<NotifySocket::Message> pings = manager.collect(1500);
        QVERIFY2(pings.size() >= 4 && pings.size() <= 6, qPrintable(QString::number(pings.size())));
        for (const NotifySocket::Message& ping : pings)
            QCOMPARE(ping.text, QByteArray("WATCHDOG=1"));

        // A stopped GUI thread sends nothing, so the manager's watchdog would fire.
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        manager.collect(100); // a ping under way as it stopped
        QCOMPARE(manager.collect(1500).size(), 0);
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QCOMPARE(manager.next(2000).text, QByteArray("WATCHDOG=1"));

        korvelin.terminate();
        QVERIFY(korvelin.waitForFinished(10000));
        QCOMPARE(korvelin.exitCode(), 0);
    }

    void unitAndAutostartEntry() {
        QString text;
        const QStringList properties = serviceProperties(&text);
        QVERIFY2(!text.isEmpty(), qPrintable(kBuildUnit));
        for (const char* line : {"PartOf=graphical-session.target", "Type=notify",
                                 "NotifyAccess=main", "WatchdogSec=10", "Restart=on-failure",
                                 "WantedBy=graphical-session.target", "ExecStart=" KORVELIN_BIN})
            QVERIFY2(text.split('\n').contains(QString::fromLatin1(line)), line);

        // Sessions that start through systemd leave the autostart entry to the unit.
        QFile entry(QStringLiteral(KORVELIN_SOURCE_DIR "/packaging/korvelin-autostart.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = entry.readAll().split('\n');
        QVERIFY(lines.contains("X-GNOME-HiddenUnderSystemd=true"));
        QVERIFY(lines.contains("X-systemd-skip=true"));

        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed: the unit is not verified");
        QTemporaryDir runtime; // --user wants a runtime folder, even one without a manager
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        const Run verify = run(analyze, {"--user", "verify", kBuildUnit}, env);
        // verify ends with 0 after a setting it ignores: its words must be none.
        QVERIFY2(verify.exitCode == 0 && verify.output.trimmed().isEmpty(),
                 verify.output.constData());
    }

    void killAndHangComeBackUnderAUserManager() {
        const QProcessEnvironment user = QProcessEnvironment::systemEnvironment();
        const QString systemctl = QStandardPaths::findExecutable("systemctl");
        const QString systemdRun = QStandardPaths::findExecutable("systemd-run");
        if (systemctl.isEmpty() || systemdRun.isEmpty())
            QSKIP("systemctl or systemd-run is not installed");
        const Run state = run(systemctl, {"--user", "is-system-running"}, user);
        const QByteArray said = state.output.trimmed();
        if (said != "running" && said != "degraded")
            QSKIP(qPrintable("no systemd user manager runs for this user (systemctl --user "
                             "is-system-running: " +
                             QString::fromUtf8(said) + ")"));

        QString text;
        const QStringList properties = serviceProperties(&text);
        QVERIFY(!properties.isEmpty());
        TempHome home; // sets its folders in this process; `user` keeps the manager's
        const QProcessEnvironment own = home.environment();
        const quint16 port = freeTcpPort();
        const QString unit = QStringLiteral("korvelin-test-%1").arg(::getpid());
        QStringList args{"--user", "--unit", unit, "--collect"};
        args << properties;
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "QT_QPA_PLATFORM"})
            args << QStringLiteral("--setenv=%1=%2").arg(name, own.value(name));
        args << KORVELIN_BIN << "--port" << QString::number(port);
        const Run started = run(systemdRun, args, user, 60000);
        QVERIFY2(started.exitCode == 0, started.output.constData());
        auto stopUnit = qScopeGuard([&] { run(systemctl, {"--user", "stop", unit}, user); });

        auto mainPid = [&] {
            const Run show =
                run(systemctl, {"--user", "show", "-p", "MainPID", "--value", unit}, user);
            return show.output.trimmed().toLongLong();
        };
        // Back: a new main process whose port answers, within `ms`.
        auto backWithin = [&](qint64 old, int ms) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < ms) {
                const qint64 now = mainPid();
                if (now != 0 && now != old && portAnswers(port))
                    return true;
                QTest::qWait(100);
            }
            return false;
        };
        const qint64 first = mainPid();
        QVERIFY(first != 0 && portAnswers(port));

        QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
        QVERIFY2(backWithin(first, 5000), "a killed Korvelin is not back within 5 s");

        // Stopped: the watchdog (10 s) aborts it (SIGKILL 5 s on), and a restart brings it back.
        const qint64 second = mainPid();
        QCOMPARE(::kill(pid_t(second), SIGSTOP), 0);
        QVERIFY2(backWithin(second, 20000), "a stopped Korvelin is not restarted by the watchdog");
    }
};

QTEST_GUILESS_MAIN(TestSystemdUnit)
#include "tst_systemdunit.moc"
