// A keyboard node the user may not open is reported once, with its fix, in the log and to
// the notice start-up points at the tray.
#include "DeniedTransport.h"
#include "TestSupport.h"
#include "device/hid/HidTransport.h"
#include "device/hid/HidrawTransport.h"

#include <QFile>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

using testsupport::DeniedTransport;

class TestHidPermission : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reportedOncePerNode() {
        TempHome home;
        home.dataFolder();
        QStringList notices;
        DeniedTransport transport;
        transport.setPermissionNotice([&](const QString& message) { notices << message; });
        transport.reportPermissionDenied("/dev/hidraw3");
        transport.reportPermissionDenied("/dev/hidraw3");
        transport.reportPermissionDenied("/dev/hidraw4");
        transport.setPermissionNotice({});
        transport.reportPermissionDenied("/dev/hidraw5"); // logged, told to nobody

        const QString text =
            "No permission to open the keyboard at /dev/hidraw3: install the udev rule "
            "70-korvelin.rules with the keyboard's vendor id (README, Install), then plug the "
            "keyboard in again";
        QCOMPARE(notices.size(), 2);
        QCOMPARE(notices[0], text);
        const QByteArray log = home.readLog();
        QCOMPARE(log.count(text.toUtf8() + "   "), 1);
        QVERIFY(log.contains("/dev/hidraw4: install the udev rule"));
        QVERIFY(log.contains("/dev/hidraw5: install the udev rule"));
    }

    void hidrawOpenWithoutPermissionIsReported() {
        // A node only root may open, tried as another user in a child process.
        if (::getuid() != 0)
            QSKIP("needs root to try the node as another user");
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ExeOther | QFile::ReadOther);
        const QString node = dir.path() + "/hidraw0";
        QFile file(node);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QFile::setPermissions(node, QFile::ReadOwner | QFile::WriteOwner);

        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            bool noticed = false;
            QString error;
            HidrawTransport transport;
            transport.setPermissionNotice([&](const QString& m) { noticed = m.contains(node); });
            const bool opened = transport.open(node, &error).connection != nullptr;
            ::_exit(opened ? 2 : noticed ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(TestHidPermission)
#include "tst_hidpermission.moc"
