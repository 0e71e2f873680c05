// Port reclaim: a fixture /proc tree for the rules, real helper processes for the real one.
#include "TestSupport.h"
#include "app/PortReclaim.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

namespace {
// The uid the fixture tests reclaim as, handed over in env.uid, so the result does not depend on
// who runs the tests; kUser + 1 plays another user.
constexpr uint kUser = 1000;

// <root>/net/tcp, tcp6 and <root>/<pid>/{status,fd/N -> socket:[inode]}.
class FakeProc {
public:
    QString root() const { return m_dir.path(); }
    // Appends one row to a socket table. Addresses and state are given in the kernel's hex form,
    // 0A being a listening socket; the inode is what ties the row to a process() that has a link
    // to it.
    void socket(const char* table, const QByteArray& local, const QByteArray& remote,
                const char* state, uint uid, quint64 inode) {
        QDir().mkpath(root() + "/net");
        QFile file(root() + "/net/" + table);
        // Asked before the open, which creates the file: the header line must come once, ahead of
        // the first row, however many sockets are added.
        const bool fresh = !file.exists();
        QVERIFY(file.open(QIODevice::Append));
        if (fresh)
            file.write("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                       "retrnsmt   uid  timeout inode\n");
        file.write(QByteArray("   ") + QByteArray::number(m_lines++) + ": " + local + " " + remote +
                   " " + state + " 00000000:00000000 00:00000000 00000000 " +
                   QByteArray::number(uid) + "        0 " + QByteArray::number(inode) +
                   " 1 0000000000000000 100 0 0 10 0\n");
    }
    // Adds a process directory. The four Uid values are the real, effective, saved and file system
    // ids, here all alike. An empty inode list gives a process that holds no socket.
    void process(qint64 pid, uint uid, const QList<quint64>& inodes) {
        const QString dir = root() + "/" + QString::number(pid);
        QDir().mkpath(dir + "/fd");
        QFile status(dir + "/status");
        QVERIFY(status.open(QIODevice::WriteOnly));
        status.write("Name:\tfake\nUid:\t" + QByteArray::number(uid) + "\t" +
                     QByteArray::number(uid) + "\t" + QByteArray::number(uid) + "\t" +
                     QByteArray::number(uid) + "\n");
        int fd = 3;
        for (const quint64 inode : inodes) {
            // A symbolic link whose target does not exist as a file, as in the real /proc: only
            // the link text carries the inode.
            QVERIFY(QFile::link(QStringLiteral("socket:[%1]").arg(inode),
                                dir + "/fd/" + QString::number(fd++)));
        }
    }

private:
    QTemporaryDir m_dir;
    int m_lines = 0;
};

const QByteArray kLoop5170 = "0100007F:1432";
const QByteArray kAny = "00000000:0000";

// A python3 helper; its pid once it said "ready".
class Helper {
public:
    // Returns true only once the script has printed its ready line, which the scripts do after
    // their listen or connect, so the socket exists by then. A script that fails early makes this
    // wait out its 5 seconds and return false.
    bool start(const QString& script, const QStringList& args, const QStringList& prefix = {}) {
        QStringList all = prefix;
        all << "/usr/bin/python3"
            << "-c" << script << args;
        // With a prefix such as setpriv, that becomes the program and python3 one of its
        // arguments; without one, python3 is started directly.
        const QString program = all.takeFirst();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, all);
        return m_process.waitForStarted(5000) &&
               QTest::qWaitFor([this] { return m_process.canReadLine(); }, 5000) &&
               m_process.readLine().startsWith("ready");
    }
    // Ends the helper also when a failed check leaves the test early, so it does not go on holding
    // its port.
    ~Helper() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // The zero wait lets QProcess notice an exit without an event loop; it also returns false for
    // a process already known to be over, hence the second condition.
    bool running() {
        return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running;
    }
    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

// The port is sys.argv[1]. The sleep bounds the helper's life to a minute should its destructor
// not get to run.
const QString kListen =
    QStringLiteral("import socket,sys,time\n"
                   "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
                   "print('ready', flush=True); time.sleep(60)\n");
const QString kConnect =
    QStringLiteral("import socket,sys,time\n"
                   "s=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                   "print('ready', flush=True); time.sleep(60)\n");
} // namespace

class TestPortReclaim : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each row as well as each test, so a log compared with an empty one holds nothing
    // from an earlier row.
    void init() {
        m_home = std::make_unique<TempHome>();
        m_home->dataFolder();
    }
    void cleanup() { m_home.reset(); }

    // The setup column selects the fixture and the faults played in rules(). The ended column
    // lists the pids handed to endProcess, in order. An empty logged text demands an empty log;
    // any other has to occur somewhere in it.
    void rules_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QList<qint64>>("ended");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("logged");
        const QList<qint64> none;
        QTest::newRow("nothing on the port") << "" << none << true << "";
        QTest::newRow("listener of this user")
            << "listener" << QList<qint64>{42} << true
            << "杀死进程成功 Succeed : TCP    127.0.0.1:5170    0.0.0.0:0    LISTENING    42   ";
        QTest::newRow("ipv6 listener")
            << "v6" << QList<qint64>{42} << true
            << "杀死进程成功 Succeed : TCP    [::]:5170    [::]:0    LISTENING    42   ";
        QTest::newRow("listener on every IPv4 address")
            << "any v4" << QList<qint64>{42} << true
            << "杀死进程成功 Succeed : TCP    0.0.0.0:5170    0.0.0.0:0    LISTENING    42   ";
        QTest::newRow("listener on IPv4 loopback as mapped IPv6")
            << "mapped" << QList<qint64>{42} << true
            << "杀死进程成功 Succeed : TCP    [::ffff:127.0.0.1]:5170    [::]:0    LISTENING    "
               "42   ";
        // Korvelin's 127.0.0.1 stays free beside these: nothing is in the way.
        QTest::newRow("IPv6 loopback listener") << "::1" << none << true << "";
        QTest::newRow("other loopback address") << "127.0.0.2" << none << true << "";
        QTest::newRow("network address") << "192.0.2.7" << none << true << "";
        // Checked again once the pidfd is open: what the scan saw may have changed.
        QTest::newRow("pid reused before the pidfd")
            << "reused" << none << false
            << "杀死进程失败 fail Pid: 2a  : RunText:TCP    127.0.0.1:5170    0.0.0.0:0    "
               "LISTENING    42 \r\n not ended: it no longer holds the port Err_Log   ";
        // The failure text gives the pid in hex at its start and in decimal in the listener line:
        // 2a and 42 are the same process.
        QTest::newRow("another user's by the time of the pidfd")
            << "setuid" << none << false
            << "杀死进程失败 fail Pid: 2a  : RunText:TCP    127.0.0.1:5170    0.0.0.0:0    "
               "LISTENING    42 \r\n not ended: a process of another user Err_Log   ";
        // A process that vanished by itself counts as success and is logged as ended, although
        // endProcess is not called.
        QTest::newRow("gone before the pidfd")
            << "gone" << none << true
            << "杀死进程成功 Succeed : TCP    127.0.0.1:5170    0.0.0.0:0    LISTENING    42   ";
        QTest::newRow("pidfd refused") << "pidfd refused" << none << false
                                       << "LISTENING    42 \r\n Operation not permitted Err_Log";
        QTest::newRow("connected client and the accepted socket") << "client" << none << true << "";
        QTest::newRow("listener on a longer port") << "longer" << none << true << "";
        QTest::newRow("this process itself") << "self" << none << true << "";
        // Here the socket row already carries the other uid, so the refusal does not depend on a
        // change between scan and pidfd.
        QTest::newRow("listener of another user")
            << "other user" << none << false
            << "杀死进程失败 fail Pid: 2b  : RunText:TCP    127.0.0.1:5170    0.0.0.0:0    "
               "LISTENING    43 \r\n not ended: a process of another user Err_Log   ";
        // Both holders have to go, since either one alone would keep the socket open; the log is
        // checked for the second.
        QTest::newRow("socket shared by two processes")
            << "shared" << QList<qint64>{42, 44} << true << "LISTENING    44   ";
        QTest::newRow("kill fails") << "kill fails" << QList<qint64>{42} << false
                                    << "LISTENING    42 \r\n Operation not permitted Err_Log";
        // The table shows a listener but no process has its inode: the port stays taken, which is
        // a failure reported with pid 0.
        QTest::newRow("owner not visible") << "invisible" << none << false << "Pid: 0  :";
    }
    void rules() {
        QFETCH(QString, setup);
        FakeProc proc;
        proc.process(7, kUser, {}); // unrelated
        const QByteArray v6Any = "00000000000000000000000000000000:0000";
        // These cases start from the same ordinary listener; they part only in the openPidfd and
        // endProcess callbacks below.
        if (setup == "listener" || setup == "kill fails" || setup == "reused" ||
            setup == "setuid" || setup == "gone" || setup == "pidfd refused") {
            proc.socket("tcp", kLoop5170, kAny, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "v6") {
            proc.socket("tcp6", "00000000000000000000000000000000:1432", v6Any, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "any v4") {
            proc.socket("tcp", "00000000:1432", kAny, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "mapped") {
            proc.socket("tcp6", "0000000000000000FFFF00000100007F:1432", v6Any, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "::1") {
            proc.socket("tcp6", "00000000000000000000000001000000:1432", v6Any, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "127.0.0.2") {
            proc.socket("tcp", "0200007F:1432", kAny, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "192.0.2.7") {
            proc.socket("tcp", "070200C0:1432", kAny, "0A", kUser, 100);
            proc.process(42, kUser, {100});
        } else if (setup == "client") {
            proc.socket("tcp", "0100007F:9C40", kLoop5170, "01", kUser, 100); // the client
            // The accepted socket has 5170 as its local port too, so the port alone must not
            // decide: state 01 is an established connection, not a listener.
            proc.socket("tcp", kLoop5170, "0100007F:9C40", "01", kUser, 101); // accepted
            proc.socket("tcp", "0100007F:9C41", kLoop5170, "02", kUser, 102); // SYN_SENT
            proc.process(42, kUser, {100, 102});
            proc.process(1, kUser, {101});
        } else if (setup == "longer") {
            proc.socket("tcp", "0100007F:C9F5", kAny, "0A", kUser, 100); // 51701
            proc.process(42, kUser, {100});
        } else if (setup == "self") {
            proc.socket("tcp", kLoop5170, kAny, "0A", kUser, 100);
            proc.process(99, kUser, {100});
        } else if (setup == "other user") {
            proc.socket("tcp", kLoop5170, kAny, "0A", kUser + 1, 100);
            proc.process(43, kUser + 1, {100});
        } else if (setup == "shared") {
            proc.socket("tcp", kLoop5170, kAny, "0A", kUser, 100);
            proc.process(42, kUser, {100});
            // The matching inode is the second descriptor here, so a search that stops at the
            // first one would miss this process.
            proc.process(44, kUser, {5, 100});
        } else if (setup == "invisible") {
            proc.socket("tcp", kLoop5170, kAny, "0A", kUser, 100);
        }

        QList<qint64> opened, ended;
        // endProcess is given only a descriptor; this map leads back to the pid it was opened for.
        QHash<int, qint64> pidOfFd;
        PortReclaimEnv env;
        env.procRoot = proc.root();
        env.selfPid = 99;
        env.uid = kUser;
        env.uidSet = true;
        env.pause = [](int) {};
        // A stand-in descriptor per pidfd; what happens to the pid meanwhile is played on
        // the fixture right after it is opened.
        env.openPidfd = [&](qint64 pid) {
            opened << pid;
            if (setup == "gone" || setup == "pidfd refused") {
                // The callback fails as a system call would, with -1 and errno: ESRCH is taken as
                // already gone, EPERM as a failure whose text reaches the log.
                errno = setup == "gone" ? ESRCH : EPERM;
                return -1;
            }
            if (setup == "reused") {
                // Pid 42 is replaced by a process without the socket, as if the number had been
                // given to a newcomer after the scan.
                QDir(proc.root() + "/42").removeRecursively();
                proc.process(42, kUser, {});
            } else if (setup == "setuid") {
                // The pid and its socket stay, but the owner is now another user.
                QDir(proc.root() + "/42").removeRecursively();
                proc.process(42, kUser + 1, {100});
            }
            // A real descriptor, so that the fcntl check after the call can tell whether it was
            // closed.
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            pidOfFd.insert(fd, pid);
            return fd;
        };
        env.endProcess = [&](int pidfd, QString* output) {
            // A descriptor that did not come from openPidfd would be recorded as -1 and fail the
            // comparison.
            ended << pidOfFd.value(pidfd, -1);
            if (setup == "kill fails") {
                *output = "Operation not permitted";
                return false;
            }
            return true;
        };
        QTEST(reclaimPort(5170, env), "result");
        QTEST(ended, "ended");
        // Every pidfd opened is closed again.
        for (auto it = pidOfFd.cbegin(); it != pidOfFd.cend(); ++it)
            QCOMPARE(::fcntl(it.key(), F_GETFD), -1);
        // Shows that the scan had picked pid 42 and a pidfd was asked for, so the outcome stems
        // from what happened at that point and not from a listener overlooked earlier.
        if (setup == "reused" || setup == "setuid" || setup == "gone")
            QCOMPARE(opened, QList<qint64>{42});
        QFETCH(QString, logged);
        const QByteArray log = m_home->readLog();
        if (logged.isEmpty())
            QCOMPARE(log, QByteArray());
        else
            QVERIFY2(log.contains(logged.toUtf8()), log.constData());
    }

    // Another user's listener makes each attempt fail. The recorded pauses stand in for real
    // waiting, which would take 20 times 300 ms, or 6 seconds.
    void startGivesUpAfterItsAttempts() {
        FakeProc proc;
        proc.socket("tcp", kLoop5170, kAny, "0A", kUser + 1, 100);
        proc.process(43, kUser + 1, {100});
        PortReclaimEnv env;
        env.procRoot = proc.root();
        env.uid = kUser;
        env.uidSet = true;
        QList<int> pauses;
        env.pause = [&](int ms) { pauses << ms; };
        QStringList shown;
        QVERIFY(!reclaimPortAtStart(5170, env, 20, [&](const QString& t) { shown << t; }));
        QCOMPARE(pauses, QList<int>(20, 300));
        const QString text = " 插件启动成功 端口:5170建立失败! 被其他应用占用,无法启动";
        // The message is shown once, after the last attempt, not once per attempt.
        QCOMPARE(shown, QStringList{text});
        QVERIFY(m_home->readLog().contains((text + "   ").toUtf8()));

        // Without any socket tables nothing holds the port, so the first attempt succeeds; the one
        // pause is made even then.
        pauses.clear();
        env.procRoot = proc.root() + "/nothing-here";
        QVERIFY(reclaimPortAtStart(5170, env, 20, [&](const QString& t) { shown << t; }));
        QCOMPARE(pauses, QList<int>{300});
    }

    void realListenerIsEnded() {
        const quint16 port = freeTcpPort();
        Helper listener;
        QVERIFY(listener.start(kListen, {QString::number(port)}));
        // Read while the helper runs, because QProcess reports pid 0 once it has ended.
        const qint64 pid = listener.pid();
        QVERIFY(reclaimPort(port));
        QVERIFY(listener.process().waitForFinished(2000));
        QVERIFY2(m_home->readLog().contains(
                     QStringLiteral("杀死进程成功 Succeed : TCP    127.0.0.1:%1    0.0.0.0:0    "
                                    "LISTENING    %2   ")
                         .arg(port)
                         .arg(pid)
                         .toUtf8()),
                 m_home->readLog().constData());
        // Binding the port again is the proof that it was really freed, beyond what the log says.
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, port));
    }

    // The same port on [::1] does not keep Korvelin from 127.0.0.1: that listener stays.
    void ipv6LoopbackListenerIsLeftAlone() {
        const quint16 port = freeTcpPort();
        Helper v6;
        if (!v6.start("import socket,sys,time\n"
                      "s=socket.socket(socket.AF_INET6); s.bind(('::1', int(sys.argv[1])))\n"
                      "s.listen(); print('ready', flush=True); time.sleep(60)\n",
                      {QString::number(port)}))
            QSKIP("no IPv6 loopback here");
        QVERIFY(reclaimPort(port));
        // Gives a signal sent by mistake time to take effect before the helper is checked.
        QTest::qWait(200);
        QVERIFY(v6.running());
        QCOMPARE(m_home->readLog(), QByteArray());
        QTcpServer korvelin;
        QVERIFY(korvelin.listen(QHostAddress::LocalHost, port));
    }

    void clientsLongerPortsAndSelfAreLeftAlone() {
        // A port p whose p*10+3 is free too: "5170" must not match "51703".
        QTcpServer own;
        quint16 port = 0;
        // Starting at an offset taken from the pid keeps parallel runs apart, and the limit of
        // 6500 keeps p * 10 + 3 within 16 bits: 6499 gives 64993. The probe closes at the end of
        // each round, which leaves the longer port to the helper, while own goes on listening on
        // the port found.
        for (quint16 p = 2000 + (::getpid() % 4000); p < 6500 && !port; p += 37) {
            QTcpServer probe;
            if (own.listen(QHostAddress::LocalHost, p) &&
                probe.listen(QHostAddress::LocalHost, p * 10 + 3))
                port = p;
            else
                own.close();
        }
        QVERIFY(port);
        Helper client, longer;
        QVERIFY(client.start(kConnect, {QString::number(port)}));
        QVERIFY(longer.start(kListen, {QString::number(port * 10 + 3)}));
        QVERIFY(reclaimPort(port)); // this process listens there: never ended
        QTest::qWait(200);
        QVERIFY(client.running());
        QVERIFY(longer.running());
        QVERIFY(own.isListening());
        QCOMPARE(m_home->readLog(), QByteArray());
    }

    void otherUsersListenerIsLeftAlone() {
        if (::getuid() != 0)
            QSKIP("needs root to start a listener as another user");
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("needs setpriv (util-linux)");
        const quint16 port = freeTcpPort();
        Helper other;
        // The prefix drops to uid 65534 before python3 starts, so the listening socket belongs to
        // that user while the test itself stays root.
        QVERIFY(other.start(kListen, {QString::number(port)},
                            {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}));
        QVERIFY(!reclaimPort(port));
        QVERIFY(other.running());
        QVERIFY(m_home->readLog().contains("not ended: a process of another user Err_Log"));
    }

    void runCommandOutputDropsTheHeaderWord() {
        // The last Name is an argument that printf ignores, as its format has no conversion. It
        // prints Name and Some CPU on two lines; the header, the line ends and the trailing blanks
        // must all be gone from the result.
        QCOMPARE(runCommandOutput("printf \"Name\\r\\nSome CPU  \\r\\n\" Name"),
                 QStringLiteral("Some CPU"));
    }

private:
    std::unique_ptr<TempHome> m_home;
};

QTEST_GUILESS_MAIN(TestPortReclaim)
#include "tst_portreclaim.moc"
