// The built korvelin with a virtual keyboard inside (--virtual-keyboard) and with the
// standalone korvelin-vkbd (--hid-emulator): the page's "ChangeDevice" finds the keyboard by
// its code. And the standalone tool's own command line.

#include "TestSupport.h"
#include "device/HID_API.h"
#include "device/hid/virtual/VirtualHidTransport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace testsupport;

namespace {

// Uuid gets a 0x prefix here, while Vid and Pid go out as bare hexadecimal digits in text: "1209"
// and "0007" name the ids that managerAgainstTool passes as the numbers 0x1209 and 0x0007.
QString changeDevice(int id, const QString& code, const QString& type, const QString& pid) {
    const QJsonObject r{
        {"Cmd", "ChangeDevice"},
        {"CmdId", id},
        {"Data",
         QJsonObject{{"Uuid", "0x" + code}, {"ConnectType", type}, {"Vid", "1209"}, {"Pid", pid}}}};
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}
// Builds the exact text a reply must have, since the tests compare whole strings. The id's key is
// ComdId here but CmdId in the request, and that spelling is part of the check. QJsonObject sorts
// its keys, so the order of insertion does not matter.
QString status(int id, int code, const QString& cmd = QStringLiteral("ChangeDevice"),
               const QString& message = QString()) {
    QJsonObject r{{"ComdId", id}, {"Code", code}, {"Cmd", cmd}};
    // An empty message turns into JSON null, not "". So status(1, 9) gives
    // {"Cmd":"ChangeDevice","Code":9,"ComdId":1,"message":null}.
    r.insert("message", message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(message));
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}
// Compared character for character, including the two spaces after the equals sign where the
// literals join.
const QString kNoKeyboardText =
    QStringLiteral("未发现设备 bool msucceed =  "
                   "GETUSBINSTANCE->initializationHids(FindCode,FIndVid,FIndPid,IsCable);");

// korvelin-vkbd as a child process, talked to on its standard input and output.
class VkbdProcess {
public:
    // A failed QVERIFY returns from the test early, so the child may still be running here. The
    // wait lets it end before QProcess is destroyed.
    ~VkbdProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // True means only that the process was launched. A tool that rejects its arguments also gets
    // this far, and one that serves is ready once its "listening" line has been read.
    bool start(const QStringList& arguments) {
        m_process.start(QStringLiteral(KORVELIN_VKBD_BIN), arguments);
        return m_process.waitForStarted(5000);
    }
    // The next line of its output that begins with `prefix`, or empty after `ms`.
    QString lineStartingWith(const QString& prefix, int ms = 5000) {
        QString found;
        // Polls until a line matches or the time is up. Lines that do not match are read and
        // dropped, so a later call cannot find them; lines after the match stay buffered for the
        // next call.
        const bool seen = QTest::qWaitFor(
            [&] {
                // Takes complete lines only; half a line stays in the buffer until its newline
                // arrives.
                while (m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                    if (line.startsWith(prefix)) {
                        found = line;
                        return true;
                    }
                }
                m_process.waitForReadyRead(20);
                return false;
            },
            ms);
        return seen ? found : QString();
    }
    // Sends one command line and does not report a failed write. Callers learn the outcome from
    // the tool's answer or from its exit.
    void command(const QByteArray& line) {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(1000);
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

} // namespace

class TestVirtualKeyboard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void builtInKeyboard_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("pid");
        // No link is named in the option, and the keyboard is then expected as USB with product id
        // 0007.
        QTest::newRow("cable") << "0300000000a4"
                               << "0300000000a4"
                               << "USB"
                               << "0007";
        // The option spells the code with BD and the page asks for bd, so this row also needs a
        // match that ignores case.
        QTest::newRow("wireless") << "0300000000BD:wireless"
                                  << "0300000000bd"
                                  << "Wireless"
                                  << "0008";
    }
    void builtInKeyboard() {
        QFETCH(QString, option);
        QFETCH(QString, code);
        QFETCH(QString, type);
        QFETCH(QString, pid);
        TempHome home;
        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({"--virtual-keyboard", option}, port),
                 korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(changeDevice(1, "0a0000000038", type, pid)); // a model that is not plugged in
        // A failed search is answered by two texts: Code 9 under the request's own id, then a
        // second one with id 999 and the command "NULL". Both must be read here, or the next
        // nextText would return a leftover.
        QCOMPARE(page.nextText(), status(1, 9));
        QCOMPARE(page.nextText(), status(999, 9, "NULL", kNoKeyboardText));
        page.send(changeDevice(2, code, type, pid));
        QCOMPARE(page.nextText(5000), status(2, 0));
        // Asking again for the keyboard already in use gives 43690 and a message instead of 0.
        page.send(changeDevice(3, code, type, pid));
        QCOMPARE(page.nextText(), status(3, 43690, "ChangeDevice", QStringLiteral("已经找到设备")));
    }

    void badBuiltInKeyboard_data() {
        QTest::addColumn<QString>("option");
        QTest::newRow("short") << "0300a4";
        QTest::newRow("not hexadecimal") << "03000000zza4";
        QTest::newRow("unknown link") << "0300000000a4:bluetooth";
        QTest::newRow("path-like") << "../../../tmp/x";
    }
    void badBuiltInKeyboard() {
        QFETCH(QString, option);
        TempHome home;
        KorvelinProcess korvelin(home);
        // The launch itself has to succeed; the refusal shows afterwards, as exit code 2 and a
        // message in the output.
        QVERIFY(korvelin.start({"--virtual-keyboard", option}, 0));
        QVERIFY(korvelin.waitForExit());
        QCOMPARE(korvelin.exitCode(), 2);
        QVERIFY(korvelin.allOutput().contains("Invalid virtual keyboard"));
    }

    // korvelin-vkbd serves; korvelin finds the keyboard through it; then the tool dies and
    // korvelin carries on.
    void standaloneTool() {
        TempHome home;
        const QString socket = home.path() + "/vkbd.sock";
        VkbdProcess tool;
        // The first keyboard gives only its code and is later found as USB with 0007. The second
        // spells out link, vendor id and product id, hence the Pid "0101" in the page's second
        // request.
        QVERIFY(tool.start({"--socket", socket, "--keyboard", "0300000000a4", "--keyboard",
                            "0300000000bd:wireless:1209:0101"}));
        // Waiting for this line ensures that the tool is listening before korvelin is pointed at
        // the socket.
        QCOMPARE(tool.lineStartingWith("listening"), "listening " + socket);

        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin.start({"--hid-emulator", socket}, port),
                 korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(changeDevice(1, "0300000000a4", "USB", "0007"));
        QCOMPARE(page.nextText(5000), status(1, 0));
        // Keyboards are numbered from 0 in the order of the options, so this asks about the cable
        // one.
        tool.command("counters 0");
        QCOMPARE(tool.lineStartingWith("counters"),
                 "counters keyboard=0 malformed=0 codeQueries=1 audioModeQueries=0 reports=0 "
                 "opened=1 closed=0"); // only the lighting collection is opened

        // The page leaves and comes back for the wireless keyboard.
        page.socket().close();
        QVERIFY(page.waitForDisconnected());
        WsClient second;
        QVERIFY(second.connectTo(port));
        second.send(changeDevice(2, "0300000000bd", "Wireless", "0101"));
        QCOMPARE(second.nextText(5000), status(2, 0));
        tool.command("counters 0");
        // Still opened=1, now with closed=1: by the time the wireless keyboard is in use, the
        // cable one has been closed and not opened again.
        QVERIFY(tool.lineStartingWith("counters").endsWith("opened=1 closed=1"));

        tool.process().terminate();
        QVERIFY(tool.process().waitForFinished(5000));
        QCOMPARE(tool.process().exitCode(), 0);
        // After terminate the tool must end in good order: exit code 0 and its socket file
        // removed.
        QVERIFY(!QFile::exists(socket));
        // The page connected before the tool ended still gets its answer. That text uses single
        // quotes, so it is compared as a plain string, not as JSON.
        second.send(QStringLiteral("ping"));
        QCOMPARE(second.nextText(), QStringLiteral("{'Cmd':'pong'}"));
        second.socket().close();
        QVERIFY(second.waitForDisconnected());
        WsClient third;
        QVERIFY(third.connectTo(port));
        third.send(changeDevice(3, "0300000000a4", "USB", "0007"));
        // With the tool gone, a new page asking for a keyboard that was found earlier gets the
        // ordinary "not found" code 9.
        QCOMPARE(third.nextText(5000), status(3, 9));
        QCOMPARE(korvelin.process().state(), QProcess::Running);
    }

    // The device manager of this process against the standalone tool, plugging and
    // unplugging through its commands.
    void managerAgainstTool() {
        QTemporaryDir dir;
        const QString socket = dir.filePath("vkbd.sock");
        VkbdProcess tool;
        // No --keyboard is given, yet 0300000000a4 is found below as keyboard 0: the tool brings
        // it by default.
        QVERIFY(tool.start({"--socket", socket}));
        QVERIFY(!tool.lineStartingWith("listening").isEmpty());
        korvelin::VirtualHidTransport transport(socket);
        HID_API manager(transport);
        QVERIFY(manager.initializationHids("0300000000a4", 0x1209, 0x0007, true));
        QCOMPARE(manager.currentDevice()->deviceCode, QStringLiteral("0300000000a4"));
        tool.command("unplug 0");
        // Reading the "ok" first keeps the listing below from racing the unplugging.
        QCOMPARE(tool.lineStartingWith("ok"), QStringLiteral("ok"));
        QVERIFY(korvelin::listPresentInstances(transport, 0x1209, 0x0007).isEmpty());
        unsigned char frame[520] = {};
        // The manager still holds its record after the unplugging, so the pointer can be used, but
        // a send through it must fail with -1.
        QCOMPARE(korvelin::hidSendFeatureReport(manager.currentDevice().get(), frame, 520), -1);
        tool.command("plug 0");
        QCOMPARE(tool.lineStartingWith("ok"), QStringLiteral("ok"));
        // The keyboard is searched for anew once it is plugged in again, with the same code and
        // ids as before.
        QVERIFY(manager.initializationHids("0300000000a4", 0x1209, 0x0007, true));
        tool.command("plug 7");
        QCOMPARE(tool.lineStartingWith("no such"), QStringLiteral("no such keyboard"));
        tool.command("quit");
        QVERIFY(tool.process().waitForFinished(5000));
    }

    // Each row must be refused with exit code 2: a missing socket, a code of two digits instead of
    // twelve, a lone id after the code, and ids of zero.
    void toolCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no socket") << QStringList{"--keyboard", "0300000000a4"};
        QTest::newRow("bad code") << QStringList{"--socket", "/tmp/x.sock", "--keyboard", "03"};
        QTest::newRow("bad ids") << QStringList{"--socket", "/tmp/x.sock", "--keyboard",
                                                "0300000000a4:1209"};
        QTest::newRow("zero ids") << QStringList{"--socket", "/tmp/x.sock", "--keyboard",
                                                 "0300000000a4:0:0"};
    }
    void toolCommandLine() {
        QFETCH(QStringList, arguments);
        VkbdProcess tool;
        QVERIFY(tool.start(arguments));
        // A tool that accepted the arguments would keep serving, so this wait would run out and
        // fail the row.
        QVERIFY(tool.process().waitForFinished(5000));
        QCOMPARE(tool.process().exitCode(), 2);
    }
};

QTEST_MAIN(TestVirtualKeyboard)
#include "tst_virtualkeyboard.moc"
