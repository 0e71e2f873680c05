// An owner's first contact on a real kernel: the .deb installed with dpkg, Korvelin started
// from /usr/bin by an ordinary user in plugdev whose keyboard node is root's, the access
// helper's refusals and its line for one USB interface, and the keyboard picked up and lit
// without a restart once its node opens. On the uhid road the keyboard has no USB parent and
// the helper refuses it; on the USB road (usbhid over dummy_hcd) its line opens exactly the
// lighting interface. CTest runs this inside the QEMU guest (tools/kernel-guest/run.sh),
// whose root is an overlay that is thrown away.
#include "KernelKeyboard.h"
#include "MusicWav.h"
#include "OtherUser.h"
#include "TestSupport.h"
#include "device/hid/virtual/UhidKeyboard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::UhidKeyboard;

Q_DECLARE_METATYPE(testsupport::KernelRoad)

namespace {

constexpr int kGuestMs = 30000; // the guest runs CPU-bound code 10-20x slower
const QString kOwner = QStringLiteral("owner");
const QString kCode = QStringLiteral("0a0000000038");

QString buildDir() {
    return QFileInfo(QStringLiteral(KORVELIN_BIN)).absoluteDir().absolutePath() + "/..";
}

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
Run run(const QString& program, const QStringList& args, int ms = 300000) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEBIAN_FRONTEND", "noninteractive");
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(ms))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

QString mode(const QString& path, gid_t* group) {
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) != 0)
        return QStringLiteral("missing");
    *group = info.st_gid;
    return QString::number(info.st_mode & 0777, 8);
}

// A node as `stat -c '%a %U:%G'` shows it.
QString modeAndOwners(const QString& path) {
    const Run shown = run("stat", {"-c", "%a %U:%G", path});
    return QString::fromUtf8(shown.out).trimmed();
}

const QString kRulesFile = QStringLiteral("/etc/udev/rules.d/70-korvelin-local.rules");
const QString kTestRules = QStringLiteral("/etc/udev/rules.d/69-korvelin-test.rules");

} // namespace

class TestFirstContact : public QObject {
    Q_OBJECT
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t plugdevGid = 0;
    QString home;
    QString wav;
    QString log;

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (!UhidKeyboard::available(&why))
            QSKIP(qPrintable(why));
        if (::getuid() != 0)
            QSKIP("installs the package: runs as root in the guest");
        for (const char* tool : {"cpack", "dpkg", "useradd"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));

        // The package, as an owner downloads it, installed with dpkg.
        QTemporaryDir out;
        const Run pack = run("cpack", {"-G", "DEB", "--config", buildDir() + "/CPackConfig.cmake",
                                       "-B", out.path()});
        QVERIFY2(pack.exitCode == 0, (pack.out + pack.err).constData());
        const QStringList debs = QDir(out.path()).entryList({"korvelin_*.deb"});
        QCOMPARE(debs.size(), 1);
        const Run install = run("dpkg", {"-i", out.filePath(debs.first())});
        QVERIFY2(install.exitCode == 0, (install.out + install.err).constData());
        for (const char* file :
             {"/usr/bin/korvelin", "/usr/libexec/korvelin/korvelin-allow-keyboard"})
            QVERIFY2(QFileInfo(file).isExecutable(), file);

        // An ordinary desktop user, in plugdev as Debian's first user is.
        const Run add = run("useradd", {"-m", "-G", "plugdev", "-s", "/bin/sh", kOwner});
        QVERIFY2(add.exitCode == 0, add.err.constData());
        const passwd* owner = ::getpwnam("owner");
        const group* plugdev = ::getgrnam("plugdev");
        QVERIFY(owner && plugdev);
        uid = owner->pw_uid;
        gid = owner->pw_gid;
        plugdevGid = plugdev->gr_gid;
        home = QString::fromLocal8Bit(owner->pw_dir);
        wav = home + "/music.wav";
        log = home + "/.local/share/Korvelin_v1-0-0-5/Log.txt";
        QVERIFY(musicwav::writeMusic(wav));
        QCOMPARE(::chown(wav.toLocal8Bit().constData(), uid, gid), 0);
    }

    void fromThePackageToLitKeys_data() {
        QTest::addColumn<KernelRoad>("road");
        QTest::newRow("uhid") << KernelRoad::Uhid;
        QTest::newRow("usb") << KernelRoad::Usb;
    }
    void fromThePackageToLitKeys() {
        QFETCH(KernelRoad, road);
        QString why;
        if (!kernelRoadAvailable(road, &why))
            QSKIP(qPrintable(roadName(road) + ": " + why));
        const qint64 logStart = QFileInfo(log).size();
        const auto logSinceStart = [&] {
            QFile f(log);
            if (!f.open(QIODevice::ReadOnly) || !f.seek(logStart))
                return QByteArray();
            return f.readAll();
        };

        // The keyboard, plugged in: its nodes are root's.
        const auto keyboard = makeKernelKeyboard(road, KeyboardSpec::cable(kCode), 1);
        QVERIFY2(keyboard->plug(&why), qPrintable(why));
        QVERIFY(keyboard->waitUntilPresent(kGuestMs));
        const int lighting = keyboard->lightingInterface();
        QCOMPARE(lighting, 1);
        const QString node = keyboard->hidrawNode(lighting);
        const QString typingNode = keyboard->hidrawNode(0);
        gid_t nodeGroup = 0;
        QCOMPARE(mode(node, &nodeGroup), QStringLiteral("600"));

        // Korvelin as the owner starts it: from /usr/bin, with the owner's home and groups.
        QProcess korvelin;
        QProcessEnvironment env;
        env.insert("HOME", home);
        env.insert("USER", kOwner);
        env.insert("LOGNAME", kOwner);
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "korvelin.device.debug=true");
        korvelin.setProcessEnvironment(env);
        korvelin.setWorkingDirectory(home);
        korvelin.setChildProcessModifier([u = uid, g = gid, p = plugdevGid] {
            becomeUser(u, g, {g, p});
        });
        const quint16 port = freeTcpPort();
        korvelin.start("/usr/bin/korvelin", {"--audio-file", wav, "--port", QString::number(port)});
        QVERIFY(korvelin.waitForStarted(kGuestMs));

        WsClient page;
        {
            // Korvelin answers no one but its own user.
            ActingAs as(uid, gid);
            QVERIFY(as.ok());
            QVERIFY(QTest::qWaitFor([&] { return page.connectTo(port, 2000); }, kGuestMs));
        }
        const QJsonObject device{
            {"Uuid", "0x" + kCode}, {"ConnectType", "USB"}, {"Vid", "1209"}, {"Pid", "0007"}};
        // Refused as today: the page's reply is unchanged, and the log names the keyboard.
        page.send(commandText(1, "ChangeDevice", device));
        const QString refused = page.nextText(kGuestMs);
        QVERIFY2(!refused.isEmpty() && refused != statusText(1, "ChangeDevice", 0),
                 qPrintable(refused));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return logSinceStart().contains("(1209:0007, interface " +
                                                QByteArray::number(lighting) + ") at " +
                                                node.toLocal8Bit());
            },
            kGuestMs));
        const QByteArray err = korvelin.readAllStandardError();
        QVERIFY2(err.contains("korvelin: No permission to open the keyboard "), err.constData());
        const int queries = keyboard->counters().codeQueries;
        if (road == KernelRoad::Uhid)
            refusedOffUsb(node);
        else
            allowedOnUsb(node, typingNode);
        if (QTest::currentTestFailed())
            return;

        // Korvelin sees the node change and opens the keyboard by itself, no restart.
        const auto diagnosis = [&] {
            QFile f(log);
            f.open(QIODevice::ReadOnly);
            const auto c = keyboard->counters();
            return QByteArray("code queries " + QByteArray::number(c.codeQueries) +
                              " (before: " + QByteArray::number(queries) + ")\nlog:\n" +
                              f.readAll() + "stderr:\n" + korvelin.readAllStandardError());
        };
        QVERIFY2(
            QTest::qWaitFor([&] { return keyboard->counters().codeQueries > queries; }, kGuestMs),
            diagnosis().constData());
        QCOMPARE(korvelin.state(), QProcess::Running);
        // The refusal's second status (the manager's own) may still be on its way: the reply
        // is the one to this request.
        const auto replyTo = [&page](int id) {
            QString text;
            do
                text = page.nextText(kGuestMs);
            while (!text.isEmpty() && !text.contains(QStringLiteral("\"ComdId\":%1,").arg(id)));
            return text;
        };
        // Picked up already: the page's next choice of it is answered as after a re-plug.
        page.send(commandText(2, "ChangeDevice", device));
        QCOMPARE(replyTo(2), statusText(2, "ChangeDevice", 43690, QStringLiteral("已经找到设备")));
        keyboard->clearReports();
        page.send(commandText(3, "ChangeEffect", QJsonObject{{"Mode", 172}}));
        QCOMPARE(replyTo(3), statusText(3, "ChangeEffect", 0));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const auto& report : keyboard->reports())
                             if (report.frame().mid(8).count('\0') < 500)
                                 return true;
                         return false;
                     },
                     kGuestMs),
                 ("reports " + QByteArray::number(keyboard->reports().size()) + "\n" + diagnosis())
                     .constData());

        ::kill(pid_t(korvelin.processId()), SIGTERM);
        QVERIFY(korvelin.waitForFinished(kGuestMs));
        QCOMPARE(korvelin.exitCode(), 0);

        // The next road starts from no rules again.
        QFile::remove(kRulesFile);
        QFile::remove(kTestRules);
        QCOMPARE(run("udevadm", {"control", "--reload"}).exitCode, 0);
    }

    // Removing the package removes the program and leaves the owner's data.
    void removingThePackageKeepsTheData() {
        if (log.isEmpty())
            QSKIP("nothing was installed");
        const Run remove = run("dpkg", {"-r", "korvelin"});
        QVERIFY2(remove.exitCode == 0, (remove.out + remove.err).constData());
        QVERIFY(!QFileInfo::exists("/usr/bin/korvelin"));
        QVERIFY(!QFileInfo::exists("/usr/libexec/korvelin/korvelin-allow-keyboard"));
        QVERIFY(QFileInfo::exists(log));
    }

private:
    // The uhid keyboard is not on USB: the helper will not single out its interface, and a
    // rule of the test's own opens the node as a USB keyboard's line would.
    void refusedOffUsb(const QString& node) {
        gid_t nodeGroup = 0;
        const int lighting = 1;
        // As root, the command the message names, without the interface: the lighting
        // interface is found, but a uhid keyboard is not on USB, where udev could single it out.
        const QString& rulesFile = kRulesFile;
        const QString interface = QStringLiteral("%1").arg(lighting, 2, 16, QLatin1Char('0'));
        const Run notUsb = run("/usr/bin/korvelin", {"--allow-keyboard", "1209:0007"});
        QCOMPARE(notUsb.exitCode, 1);
        QCOMPARE(QString::fromUtf8(notUsb.out),
                 "Keyboard 1209:0007: its lighting is on interface " + interface + ".\n");
        QCOMPARE(QString::fromUtf8(notUsb.err),
                 QStringLiteral("korvelin-allow-keyboard: keyboard 1209:0007 is not on USB, where "
                                "udev cannot tell its lighting interface from its typing "
                                "interface: no line is written; once it is plugged in by USB, "
                                "run: korvelin --allow-keyboard 1209:0007\n"));
        // No interface and no keyboard: nothing reaches the helper; the helper itself refuses
        // too.
        const Run absent = run("/usr/bin/korvelin", {"--allow-keyboard", "1a2c:9d3e"});
        QCOMPARE(absent.exitCode, 1);
        QCOMPARE(QString::fromUtf8(absent.err),
                 QStringLiteral("korvelin: No keyboard 1a2c:9d3e is connected and no interface "
                                "was given: a line for every interface would open its typing "
                                "interface too, so none is written. Once the keyboard is plugged "
                                "in, run: korvelin --allow-keyboard 1a2c:9d3e\n"));
        const Run bare = run("/usr/libexec/korvelin/korvelin-allow-keyboard", {"1209", "0007"});
        QCOMPARE(bare.exitCode, 1);
        QCOMPARE(QString::fromUtf8(bare.err),
                 QStringLiteral("korvelin-allow-keyboard: no interface was given, and a line for "
                                "every interface of keyboard 1209:0007 would open its typing "
                                "interface too: none is written; once the keyboard is plugged "
                                "in, run: korvelin --allow-keyboard 1209:0007\n"));
        QVERIFY(!QFileInfo::exists(rulesFile));

        // A named USB interface gets its line; the lines an earlier version wrote are
        // rewritten: its line for every interface of this keyboard becomes a comment.
        const QByteArray earlier =
            "# Keyboards whose lighting the desktop user may drive (korvelin --allow-keyboard).\n"
            "SUBSYSTEM==\"hidraw\", KERNELS==\"*:1209:0007.*\", TAG+=\"uaccess\", "
            "GROUP=\"plugdev\", MODE=\"0660\"\n"
            "SUBSYSTEM==\"hidraw\", ATTRS{bInterfaceNumber}==\"02\", "
            "ATTRS{modalias}==\"usb:v1A2Cp9D3Ed*\", TAG+=\"uaccess\", GROUP=\"plugdev\", "
            "MODE=\"0660\"\n";
        {
            QFile f(rulesFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(earlier), earlier.size());
        }
        const bool seats = QFileInfo("/run/systemd/seats").isDir();
        const QByteArray access = seats ? "TAG+=\"uaccess\"" : "GROUP=\"plugdev\", MODE=\"0660\"";
        const Run allow = run("/usr/bin/korvelin", {"--allow-keyboard", "1a2c:9d3e:01"});
        QVERIFY2(allow.exitCode == 0, (allow.out + allow.err).constData());
        QCOMPARE(QString::fromUtf8(allow.out),
                 (seats ? QStringLiteral("Keyboard 1a2c:9d3e may be opened by the user at the "
                                         "seat: interface 01 only.\n")
                        : QStringLiteral("Keyboard 1a2c:9d3e may be opened by the members of "
                                         "plugdev: interface 01 only (no seat manager runs "
                                         "here: there is no /run/systemd/seats).\n")) +
                     "1 line(s) of an earlier version in " + rulesFile +
                     " now read as this one does.\n"
                     "1 line(s) in " +
                     rulesFile +
                     " that opened every interface of a keyboard are now comments that name "
                     "the command to run instead.\n");
        QFile rules(rulesFile);
        QVERIFY(rules.open(QIODevice::ReadOnly));
        QCOMPARE(rules.readAll(),
                 "# Keyboards whose lighting the desktop user may drive (korvelin "
                 "--allow-keyboard).\n"
                 "# Opened every interface of keyboard 1209:0007, its typing one too; once it is "
                 "plugged in, run: korvelin --allow-keyboard 1209:0007\n"
                 "SUBSYSTEM==\"hidraw\", ATTRS{bInterfaceNumber}==\"02\", "
                 "ATTRS{modalias}==\"usb:v1A2Cp9D3Ed*\", " +
                     access +
                     "\n"
                     "SUBSYSTEM==\"hidraw\", ATTRS{bInterfaceNumber}==\"01\", "
                     "ATTRS{modalias}==\"usb:v1A2Cp9D3Ed*\", " +
                     access + "\n");
        QCOMPARE(mode(node, &nodeGroup), QStringLiteral("600"));

        // The uhid keyboard's node opens as a USB keyboard's would under that line, by udev:
        // a rule for exactly this node. The kernel's input layer holds the devices open
        // already: Korvelin's own open shows as its query of the keyboard's code.
        {
            QFile own(kTestRules);
            QVERIFY(own.open(QIODevice::WriteOnly));
            own.write("SUBSYSTEM==\"hidraw\", KERNEL==\"" +
                      QFileInfo(node).fileName().toLocal8Bit() +
                      "\", GROUP=\"plugdev\", MODE=\"0660\"\n");
        }
        QCOMPARE(run("udevadm", {"control", "--reload"}).exitCode, 0);
        QCOMPARE(
            run("udevadm", {"trigger", "--settle", "--action=change", "--subsystem-match=hidraw"})
                .exitCode,
            0);
        QCOMPARE(modeAndOwners(node), QStringLiteral("660 root:plugdev"));
    }

    // On USB the command the message names finds the lighting interface and writes its line:
    // udev opens that node to plugdev, and the typing interface stays root's.
    void allowedOnUsb(const QString& node, const QString& typingNode) {
        QVERIFY(!QFileInfo::exists(kRulesFile));
        const Run allow = run("/usr/bin/korvelin", {"--allow-keyboard", "1209:0007"});
        QVERIFY2(allow.exitCode == 0, (allow.out + allow.err).constData());
        const bool seats = QFileInfo("/run/systemd/seats").isDir();
        QCOMPARE(QString::fromUtf8(allow.out),
                 QStringLiteral("Keyboard 1209:0007: its lighting is on interface 01.\n") +
                     (seats ? QStringLiteral("Keyboard 1209:0007 may be opened by the user at the "
                                             "seat: interface 01 only.\n")
                            : QStringLiteral("Keyboard 1209:0007 may be opened by the members of "
                                             "plugdev: interface 01 only (no seat manager runs "
                                             "here: there is no /run/systemd/seats).\n")));
        QFile rules(kRulesFile);
        QVERIFY(rules.open(QIODevice::ReadOnly));
        const QByteArray access = seats ? "TAG+=\"uaccess\"" : "GROUP=\"plugdev\", MODE=\"0660\"";
        QCOMPARE(rules.readAll(), "# Keyboards whose lighting the desktop user may drive (korvelin "
                                  "--allow-keyboard).\n"
                                  "SUBSYSTEM==\"hidraw\", ATTRS{bInterfaceNumber}==\"01\", "
                                  "ATTRS{modalias}==\"usb:v1209p0007d*\", " +
                                      access + "\n");
        // What the owner meets: the lighting node is the group's, the typing node root's.
        QCOMPARE(modeAndOwners(node), QStringLiteral("660 root:plugdev"));
        QCOMPARE(modeAndOwners(typingNode), QStringLiteral("600 root:root"));
        // dd as the owner, with the owner's groups: reading the typing node fails at its open
        // with EACCES; the lighting node opens (no block is read: nothing is typed).
        const auto readAsOwner = [&](const QString& path, const QString& count) {
            QProcess dd;
            const uid_t u = uid;
            const gid_t g = gid;
            const gid_t p = plugdevGid;
            dd.setChildProcessModifier([u, g, p] { becomeUser(u, g, {g, p}); });
            dd.start("/usr/bin/dd", {"if=" + path, "count=" + count, "status=none"});
            dd.waitForFinished(kGuestMs);
            return QString::number(dd.exitCode()) + " " +
                   QString::fromUtf8(dd.readAllStandardError()).trimmed();
        };
        QCOMPARE(readAsOwner(node, "0"), QStringLiteral("0 "));
        QCOMPARE(readAsOwner(typingNode, "1"),
                 "1 /usr/bin/dd: failed to open '" + typingNode +
                     "': " + QString::fromLocal8Bit(std::strerror(EACCES)));
    }
};

QTEST_GUILESS_MAIN(TestFirstContact)
#include "tst_firstcontact.moc"
