// A keyboard node the user may not open is reported once, named by its ids and product, with
// its one-step fix, in the log, on stderr and to the notice start-up points at the tray.
#include "DeniedTransport.h"
#include "TestSupport.h"
#include "device/hid/HidTransport.h"
#include "device/hid/HidrawTransport.h"

#include <QFile>
#include <QTest>
#include <QTranslator>

#include <sys/wait.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

using testsupport::DeniedTransport;

// Follows a refused open from the transport to the user. Most of the slots hand made-up keyboards
// straight to reportPermissionDenied() or hidPermissionMessage() and compare the callback's text
// with the expected wording or with the log file. lightingCollections() checks the rule on report
// lengths by itself. The last slot provokes a real refusal: root makes a node, and a forked child
// without root's rights tries it through HidrawTransport and answers by its exit status. The slots
// share no state, so their order does not matter.
class TestHidPermission : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reportedOncePerNode() {
        TempHome home;
        home.dataFolder();
        QStringList notices;
        QList<HidDeniedKeyboard> keyboards;
        DeniedTransport transport;
        transport.setPermissionNotice([&](const HidDeniedKeyboard& keyboard, const QString& m) {
            keyboards << keyboard;
            notices << m;
        });
        const HidDeniedKeyboard named{"/dev/hidraw3", 0x1a2c, 0x9d3e, 1, "Tovix K87"};
        transport.reportPermissionDenied(named);
        transport.reportPermissionDenied(named);
        // Same ids and interface at another path, so this is a new node and not a repeat.
        transport.reportPermissionDenied({"/dev/hidraw4", 0x1a2c, 0x9d3e, 1, {}});
        transport.setPermissionNotice({});
        transport.reportPermissionDenied({"/dev/hidraw5", 0, 0, -1, {}}); // logged, told to nobody

        // Four reports leave two notices: the second one for hidraw3 is a repeat, and hidraw5
        // comes after the callback was cleared.
        QCOMPARE(notices.size(), 2);
        QCOMPARE(keyboards[0].path, named.path);
        QCOMPARE(keyboards[0].product, named.product);
        const QByteArray log = home.readLog();
        // The message is searched together with the three spaces that follow it in the log. A
        // count of 1 shows that the repeat was not logged either.
        QCOMPARE(log.count(notices[0].toUtf8() + "   "), 1);
        QCOMPARE(notices[1], hidPermissionMessage(keyboards[1]));
        // With ids 0, interface -1 and no product there is nothing to build a command from, so the
        // text names the path alone and points to the udev rule.
        QVERIFY(log.contains("No permission to open the keyboard at /dev/hidraw5: plug it in "
                             "again, or see the README (Install) for its udev rule"));
    }

    // Under a Chinese catalogue the tray's notice is translated, and the log keeps the source.
    void noticeTranslatedLogNot() {
        TempHome home;
        home.dataFolder();
        QTranslator chinese;
        QVERIFY(chinese.load(QStringLiteral(":/i18n/korvelin_zh_CN")));
        QVERIFY(QCoreApplication::installTranslator(&chinese));
        QString notice;
        DeniedTransport transport;
        transport.setPermissionNotice(
            [&](const HidDeniedKeyboard&, const QString& message) { notice = message; });
        transport.reportPermissionDenied({"/dev/hidraw3", 0x1a2c, 0x9d3e, 1, "Tovix K87"});
        // Taken out before the comparisons, because a failing QCOMPARE returns from the function
        // at once.
        QCoreApplication::removeTranslator(&chinese);
        QCOMPARE(notice, QStringLiteral("无权打开位于 /dev/hidraw3 的键盘 \"Tovix K87\" "
                                        "(1a2c:9d3e,接口 1):请在 Korvelin 的托盘菜单中选择"
                                        "\"允许访问键盘\",或运行: korvelin --allow-keyboard "
                                        "1a2c:9d3e:01"));
        // The log is also passed as the failure message, so a mismatch prints what was really
        // written.
        QVERIFY2(home.readLog().contains(
                     "No permission to open the keyboard \"Tovix K87\" (1a2c:9d3e, interface 1) "
                     "at /dev/hidraw3: choose \"Allow keyboard access\" in Korvelin's tray menu, "
                     "or run: korvelin --allow-keyboard 1a2c:9d3e:01   "),
                 home.readLog().constData());
    }

    // The keyboard is named by what sysfs tells without access, and the fix is one step.
    void messageNamesTheKeyboard_data() {
        QTest::addColumn<QString>("product");
        QTest::addColumn<int>("interface");
        QTest::addColumn<QString>("message");
        QTest::newRow("product, interface")
            << "Tovix K87" << 1
            << "No permission to open the keyboard \"Tovix K87\" (1a2c:9d3e, interface 1) at "
               "/dev/hidraw3: choose \"Allow keyboard access\" in Korvelin's tray menu, or run: "
               "korvelin --allow-keyboard 1a2c:9d3e:01";
        // The interface is decimal in the sentence and two hex digits in the command: 10 becomes
        // "interface 10" and ":0a".
        QTest::newRow("no product, interface 10")
            << "" << 10
            << "No permission to open the keyboard (1a2c:9d3e, interface 10) at /dev/hidraw3: "
               "choose \"Allow keyboard access\" in Korvelin's tray menu, or run: korvelin "
               "--allow-keyboard 1a2c:9d3e:0a";
        // Interface -1 drops both the words and the command's last part. The line end in the
        // product becomes "?", which keeps the message on one line.
        QTest::newRow("no interface, a product with a line end")
            << "Tovix\nK87" << -1
            << "No permission to open the keyboard \"Tovix?K87\" (1a2c:9d3e) at /dev/hidraw3: "
               "choose \"Allow keyboard access\" in Korvelin's tray menu, or run: korvelin "
               "--allow-keyboard 1a2c:9d3e";
    }
    void messageNamesTheKeyboard() {
        QFETCH(QString, product);
        QFETCH(int, interface);
        QFETCH(QString, message);
        QCOMPARE(hidPermissionMessage({"/dev/hidraw3", 0x1a2c, 0x9d3e, interface, product}),
                 message);
    }

    // The lighting is on the cable keyboard's long reports or the receiver's 20-byte ones;
    // the typing interface never asks for access.
    void lightingCollections_data() {
        QTest::addColumn<quint32>("input");
        QTest::addColumn<quint32>("output");
        QTest::addColumn<bool>("lighting");
        QTest::newRow("cable") << 65u << 65u << true;
        QTest::newRow("receiver") << 20u << 20u << true;
        QTest::newRow("boot keyboard") << 9u << 2u << false;
        // A long input report alone is not enough: with 65 in and 0 out the answer is no.
        QTest::newRow("input only") << 65u << 0u << false;
    }
    void lightingCollections() {
        QFETCH(quint32, input);
        QFETCH(quint32, output);
        QFETCH(bool, lighting);
        QCOMPARE(mayCarryLighting({input, output, 0}), lighting);
    }

    void hidrawOpenWithoutPermissionIsReported() {
        // A node only root may open, tried as another user in a child process.
        if (::getuid() != 0)
            QSKIP("needs root to try the node as another user");
        QTemporaryDir dir;
        // Others may enter the folder, so the child's refusal comes from the node's own mode and
        // not from the path to it.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ExeOther | QFile::ReadOther);
        const QString node = dir.path() + "/hidraw0";
        QFile file(node);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Read and write for the owner, root, and nothing for anybody else.
        QFile::setPermissions(node, QFile::ReadOwner | QFile::WriteOwner);

        // The child must leave through _exit(): a normal return would run the destructors of the
        // copied objects, and QTemporaryDir would delete the folder under the parent.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, since a process that has given up root may no longer change
            // its group. Status 3 means that the switch itself failed.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            bool noticed = false;
            QString error;
            HidrawTransport transport;
            transport.setPermissionNotice(
                [&](const HidDeniedKeyboard&, const QString& m) { noticed = m.contains(node); });
            // The exit status tells the outcomes apart: 2 when the node opened after all, 0 when
            // it was refused and the notice named it, 1 when it was refused in silence.
            const bool opened = transport.open(node, &error).connection != nullptr;
            ::_exit(opened ? 2 : noticed ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // An exit status exists only after a normal exit, so a child ended by a signal fails here.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

QTEST_GUILESS_MAIN(TestHidPermission)
#include "tst_hidpermission.moc"
