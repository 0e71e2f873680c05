// An owner's first contact on a real kernel: the .deb installed with dpkg, Korvelin started
// from /usr/bin by an ordinary user in plugdev whose keyboard node is root's, access allowed
// in one step, and the keyboard picked up and lit without a restart. CTest runs this inside
// the QEMU guest (tools/kernel-guest/run.sh), whose root is an overlay that is thrown away.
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
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::UhidKeyboard;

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

} // namespace

class TestFirstContact : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromThePackageToLitKeys() {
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
        const uid_t uid = owner->pw_uid;
        const gid_t gid = owner->pw_gid;
        const gid_t plugdevGid = plugdev->gr_gid;
        const QString home = QString::fromLocal8Bit(owner->pw_dir);
        const QString wav = home + "/music.wav";
        QVERIFY(musicwav::writeMusic(wav));
        QCOMPARE(::chown(wav.toLocal8Bit().constData(), uid, gid), 0);

        // The keyboard, plugged in: its nodes are root's.
        UhidKeyboard keyboard(KeyboardSpec::cable(kCode));
        QVERIFY2(keyboard.create(&why), qPrintable(why));
        QVERIFY(keyboard.waitUntilPresent(kGuestMs));
        int lighting = -1;
        for (int interfaceNumber : keyboard.interfaceNumbers())
            for (const auto& c : keyboard.spec().collections)
                if (c.interfaceNumber == interfaceNumber && c.outputLength >= 64)
                    lighting = interfaceNumber;
        QVERIFY(lighting >= 0);
        const QString node = keyboard.hidrawNode(lighting);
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
        korvelin.setChildProcessModifier([uid, gid, plugdevGid] {
            becomeUser(uid, gid, {gid, plugdevGid});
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
        const QString log = home + "/.local/share/Korvelin_v1-0-0-5/Log.txt";
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile f(log);
                return f.open(QIODevice::ReadOnly) &&
                       f.readAll().contains("(1209:0007, interface " +
                                            QByteArray::number(lighting) + ") at " +
                                            node.toLocal8Bit());
            },
            kGuestMs));
        const QByteArray err = korvelin.readAllStandardError();
        QVERIFY2(err.contains("korvelin: No permission to open the keyboard "), err.constData());

        // One step, as root: the command the message names, without the interface.
        // The kernel's input layer holds the devices open already: Korvelin's own open shows as
        // its query of the keyboard's code.
        const int queries = keyboard.counters().codeQueries;
        const Run allow = run("/usr/bin/korvelin", {"--allow-keyboard", "1209:0007"});
        QVERIFY2(allow.exitCode == 0, (allow.out + allow.err).constData());
        QCOMPARE(QString::fromUtf8(allow.out),
                 QStringLiteral("Keyboard 1209:0007: its lighting is on interface %1.\n"
                                "Keyboard 1209:0007 may be opened by the desktop user: every "
                                "interface of it (it is not on USB).\n")
                     .arg(lighting, 2, 10, QLatin1Char('0')));
        QFile rules("/etc/udev/rules.d/70-korvelin-local.rules");
        QVERIFY(rules.open(QIODevice::ReadOnly));
        QCOMPARE(rules.readAll(),
                 QByteArray("# Keyboards whose lighting the desktop user may drive (korvelin "
                            "--allow-keyboard).\n"
                            "SUBSYSTEM==\"hidraw\", KERNELS==\"*:1209:0007.*\", "
                            "TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n"));
        QCOMPARE(mode(node, &nodeGroup), QStringLiteral("660"));
        QCOMPARE(nodeGroup, plugdevGid);

        // Korvelin sees the node change and opens the keyboard by itself, no restart.
        const auto diagnosis = [&] {
            QFile f(log);
            f.open(QIODevice::ReadOnly);
            const auto c = keyboard.counters();
            return QByteArray("code queries " + QByteArray::number(c.codeQueries) +
                              " (before: " + QByteArray::number(queries) + ")\nlog:\n" +
                              f.readAll() + "stderr:\n" + korvelin.readAllStandardError());
        };
        QVERIFY2(
            QTest::qWaitFor([&] { return keyboard.counters().codeQueries > queries; }, kGuestMs),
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
        keyboard.clearReports();
        page.send(commandText(3, "ChangeEffect", QJsonObject{{"Mode", 172}}));
        QCOMPARE(replyTo(3), statusText(3, "ChangeEffect", 0));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const auto& report : keyboard.reports())
                             if (report.frame().mid(8).count('\0') < 500)
                                 return true;
                         return false;
                     },
                     kGuestMs),
                 ("reports " + QByteArray::number(keyboard.reports().size()) + "\n" + diagnosis())
                     .constData());

        ::kill(pid_t(korvelin.processId()), SIGTERM);
        QVERIFY(korvelin.waitForFinished(kGuestMs));
        QCOMPARE(korvelin.exitCode(), 0);

        // Removing the package removes the program and leaves the owner's data.
        const Run remove = run("dpkg", {"-r", "korvelin"});
        QVERIFY2(remove.exitCode == 0, (remove.out + remove.err).constData());
        QVERIFY(!QFileInfo::exists("/usr/bin/korvelin"));
        QVERIFY(!QFileInfo::exists("/usr/libexec/korvelin/korvelin-allow-keyboard"));
        QVERIFY(QFileInfo::exists(log));
    }
};

QTEST_GUILESS_MAIN(TestFirstContact)
#include "tst_firstcontact.moc"
