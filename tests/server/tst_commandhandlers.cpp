// The command handlers without a socket: requests in, reply values out, the lighting session
// changed behind them. The replies are also written as the page reads them, addressed as the
// server addresses them, where their order and ids matter.
#include "../device/MusicKeyboardFixture.h"
#include "TestSupport.h"
#include "app/LightingStack.h"

#include "audio/AudioSourceChoice.h"
#include "audio/QNotificationClient.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/LightingSession.h"
#include "server/CommandHandlers.h"
#include "server/CommandParser.h"
#include "server/Replies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

using korvelin::CommandHandlers;
using korvelin::CommandOutcome;
using korvelin::CommandReply;
using korvelin::CommandRequest;
using korvelin::DeviceCommands;
using korvelin::EffectCommands;
using korvelin::LightingSession;
using namespace testsupport;

namespace {

// The code of the keyboard that initTestCase() starts. Session and fixture use it bare;
// changeDevice() puts the "0x" of the page's Uuid in front. A case that needs a keyboard nobody
// answers for takes another code, ending in bd.
const QString kCode = QStringLiteral("0300000000a4");
// Compared as a list, so the order counts as well as the members; the "Back" array of
// GetSupportedEffects repeats it. 168 is left out, which makes it the mode to be refused.
const QList<int> kEffects{169, 170, 171, 172, 173, 180, 428};

// Passes on the request alone and drops whatever else the parser reports, so a mistyped JSON text
// does not fail here but later, in the case that uses it.
CommandRequest request(const QString& text) {
    const korvelin::ParsedCommand parsed = korvelin::parseCommand(text);
    return parsed.request;
}

// Vid and Pid travel as text: "1209" and "0007" are the 0x1209 and 0x0007 that
// changeDeviceFindingNone() hands to the device manager directly. The chained arg() calls fill %1
// first, so the id has to come before the code.
CommandRequest changeDevice(int id, const QString& code) {
    return request(
        QStringLiteral(
            R"({"Cmd":"ChangeDevice","CmdId":%1,"Data":{"Uuid":"0x%2","ConnectType":"Cable","Vid":"1209","Pid":"0007"}})")
            .arg(id)
            .arg(code));
}

// The replies as the page receives them, the first addressed to `request`.
QStringList wireTexts(const CommandRequest& request, const QList<CommandReply>& replies) {
    korvelin::ReplyAddress address{request.id, request.name};
    QStringList texts;
    for (const CommandReply& reply : replies) {
        texts << QString::fromUtf8(korvelin::replyText(address, reply));
        // Each reply can use up the address, so the next text is built from what is left. With
        // command id 4, the first reply carries ChangeDevice and 4, the second NULL and 999.
        address = korvelin::addressAfter(address, reply, true);
    }
    return texts;
}

// Counts the times data.ini is written (in place, or a new file renamed over it).
class DataIniWrites {
public:
    // The folder is watched, not the file: a rename puts a new file in place of data.ini, and a
    // watch on the old one would miss later writes. Counting starts here, so writes still pending
    // from before must be waited for first.
    DataIniWrites(const QString& folder, korvelin::SettingsStore& settings)
        : m_settings(settings), m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                            IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~DataIniWrites() { ::close(m_fd); }
    // The writes since the last call, once the settings worker is done.
    int take() {
        // The worker writes on its own time; reading the events before it is done would count too
        // few. -1 matches no expected count, so a failed wait fails the comparison.
        if (!m_settings.waitUntilWritten())
            return -1;
        int count = 0;
        // The kernel's records are read in place through an inotify_event pointer, hence the
        // alignment. A read returns whole records, so none is split between two rounds.
        alignas(inotify_event) char buffer[8192];
        ssize_t got;
        // The descriptor does not block: once the queue is empty, read() returns -1 and the loop
        // ends. Emptying it also makes the next take() start from zero.
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // A temporary file closed under another name is skipped, so writing one and
                // renaming it over data.ini counts once. An event without a name has len 0, and
                // its name must not be read.
                if (event->len > 0 && qstrcmp(event->name, "data.ini") == 0)
                    ++count;
                // Records vary in length: the name follows the fixed part, and len includes its
                // padding.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    korvelin::SettingsStore& m_settings;
    int m_fd;
};

} // namespace

// The order of the members matters: m_home comes first, so the temporary home exists before
// programDataFolder() is asked for the settings folder. Keyboard, home and settings are shared by
// all cases, so what one case stores is still in data.ini for the next; stack and handlers are new
// for each case.
class TestCommandHandlers : public QObject {
    Q_OBJECT

    TempHome m_home;
    korvelin::SettingsStore m_settings{korvelin::programDataFolder()};
    std::unique_ptr<VirtualKeyboardFixture> m_keyboards;
    std::unique_ptr<korvelin::LightingStack> m_stack;
    std::unique_ptr<CommandHandlers> m_commands;

    // These three shortcuts dereference what init() builds, so they hold only between init() and
    // cleanup().
    LightingSession& session() const { return m_stack->session; }
    DeviceCommands& devices() const { return m_commands->devices; }
    EffectCommands& effects() const { return m_commands->effects; }

private Q_SLOTS:
    void initTestCase() {
        QString error;
        m_keyboards = startMusicKeyboard(m_home, kCode, &error);
        QVERIFY2(m_keyboards, qPrintable(error));
    }
    void cleanupTestCase() { m_keyboards.reset(); }

    // Every case starts as a page that has just connected.
    void init() {
        // The stack comes first because the handlers are given its session. A music file stands in
        // for the sound being played, so effects have input without an audio device.
        m_stack = std::make_unique<korvelin::LightingStack>(
            m_keyboards->transport, korvelin::makeLoopbackSource({musicFile(m_home)}), m_settings);
        m_commands =
            std::make_unique<CommandHandlers>(session(), korvelin::DeviceChoiceSettings(m_settings),
                                              korvelin::EffectChoiceSettings(m_settings));
    }
    void cleanup() {
        // The session ends while everything it drives still exists; then the handlers go before
        // the stack that owns their session.
        session().end();
        m_commands.reset();
        m_stack.reset();
    }

    // Which handler answers which name; names are compared exactly.
    void dispatch_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("effect");
        QTest::newRow("ChangeDevice") << "ChangeDevice" << true << false;
        QTest::newRow("GetSupportedEffects") << "GetSupportedEffects" << false << true;
        QTest::newRow("ChangeEffect") << "ChangeEffect" << false << true;
        QTest::newRow("ChangeParam") << "ChangeParam" << false << true;
        QTest::newRow("Prams") << "Prams" << false << true;
        QTest::newRow("letter case differs") << "changedevice" << false << false;
        QTest::newRow("unknown") << "Reboot" << false << false;
    }
    // Both groups get the same request, and only whether they answer is compared. The requests
    // have no Data, so an error reply counts as an answer too: Prams must give a value from the
    // effects and none from the devices.
    void dispatch() {
        QFETCH(QString, name);
        QFETCH(bool, device);
        QFETCH(bool, effect);
        const CommandRequest asked = request(QStringLiteral(R"({"Cmd":"%1","CmdId":3})").arg(name));
        QCOMPARE(devices().handle(asked).has_value(), device);
        QCOMPARE(effects().handle(asked).has_value(), effect);
    }

    // No keyboard answers: the device manager's own reply first, with the command's id, then
    // the command's, which finds the id used up.
    void changeDeviceFindingNone() {
        const CommandRequest asked = changeDevice(4, QStringLiteral("0300000000bd"));
        const CommandOutcome outcome = devices().changeDevice(asked);
        QCOMPARE(
            wireTexts(asked, outcome.replies),
            QStringList({
                R"({"Cmd":"ChangeDevice","Code":9,"ComdId":4,"message":null})",
                R"({"Cmd":"NULL","Code":9,"ComdId":999,"message":"未发现设备 bool msucceed =  GETUSBINSTANCE->initializationHids(FindCode,FIndVid,FIndPid,IsCable);"})",
            }));
        QCOMPARE(outcome.toolTip, std::optional<QString>(korvelin::kVersionText));
        QVERIFY(!session().keyboardReady());
        QVERIFY(!session().keyboard());
        QVERIFY(session().supportedEffects().isEmpty());

        // The manager's reply is taken only during the command.
        QVERIFY(!session().devices().initializationHids(QStringLiteral("0300000000bd"), 0x1209,
                                                        0x0007, true));
        // The direct call above failed outside a command. Had its reply been kept, it would show
        // up here as a second entry beside status 0.
        const CommandOutcome found = devices().changeDevice(changeDevice(5, kCode));
        QCOMPARE(found.replies, QList<CommandReply>{CommandReply::status(0)});
    }

    void changeDeviceOpensTheKeyboard() {
        const CommandRequest asked = changeDevice(1, kCode);
        const CommandOutcome outcome = devices().changeDevice(asked);
        QCOMPARE(wireTexts(asked, outcome.replies),
                 QStringList{R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})"});
        QCOMPARE(outcome.toolTip,
                 std::optional<QString>(QStringLiteral("1.0.0.5 已连接设备: Tovix Keyboard")));
        QVERIFY(session().keyboard());
        QVERIFY(session().keyboardReady());
        QCOMPARE(session().supportedEffects(), kEffects);
        QCOMPARE(session().deviceCode(), kCode);
        // Settings are stored by a worker, so the file may be read only after this wait.
        QVERIFY(m_settings.waitUntilWritten());
        // The whole request is stored as compact JSON, command id included, not just the code
        // picked out of it.
        QCOMPARE(m_home.storedSetting("default/Load").toString(),
                 QString::fromUtf8(QJsonDocument(asked.json).toJson(QJsonDocument::Compact)));

        // The same keyboard again, and a bad request: the keyboard stays, so does the tool tip.
        const CommandOutcome again = devices().changeDevice(changeDevice(2, kCode));
        QCOMPARE(again.replies,
                 QList<CommandReply>{CommandReply::status(43690, QStringLiteral("已经找到设备"))});
        const CommandOutcome bad = devices().changeDevice(request(R"({"Cmd":"ChangeDevice"})"));
        QCOMPARE(bad.replies, QList<CommandReply>{CommandReply::status(
                                  1, QStringLiteral("解析参数异常 Object[Data].isNull()"))});
        // Even a command refused for its missing Data returns the tool tip of the keyboard that is
        // still open.
        QCOMPARE(bad.toolTip, outcome.toolTip);
        QVERIFY(session().keyboardReady());
    }

    // A command's settings reach data.ini in one write, whatever the command keeps.
    void eachCommandWritesDataIniOnce() {
        QVERIFY(m_settings.waitUntilWritten()); // what earlier cases stored
        // Made only after the wait above, or the tail of an earlier case's writes would be counted
        // for the first command.
        DataIniWrites writes(m_home.dataFolder(), m_settings);
        const CommandRequest first = changeDevice(1, kCode);
        QCOMPARE(devices().changeDevice(first).replies,
                 QList<CommandReply>{CommandReply::status(0)});
        QCOMPARE(writes.take(), 1); // "default/LoadTemp", "default/Load", "default/LoadTemp" again
        devices().changeDevice(changeDevice(2, kCode));
        // Finding the keyboard already open still costs one write: LoadTemp takes this request,
        // while Load keeps the first. The stored values below show it, with CmdId 2 in one and 1
        // in the other.
        QCOMPARE(writes.take(), 1);
        QVERIFY(
            effects().handle(request(R"({"Cmd":"ChangeEffect","CmdId":3,"Data":{"Mode":428}})")));
        QCOMPARE(writes.take(), 1);
        QCOMPARE(
            effects().changeParam(request(
                R"({"Cmd":"ChangeParam","CmdId":4,"Data":{"Mode":428,"Db":40,"ColorTyp":2}})")),
            CommandReply::status(0));
        QCOMPARE(writes.take(), 0); // the page's gain and colour mode are not stored
        effects().params(request(R"({"Cmd":"Prams","CmdId":5})"));
        QCOMPARE(writes.take(), 0);

        const QString stored = QString::fromUtf8(
            QJsonDocument(changeDevice(2, kCode).json).toJson(QJsonDocument::Compact));
        QCOMPARE(m_home.storedSetting("default/LoadTemp").toString(), stored);
        QCOMPARE(m_home.storedSetting("default/Load").toString(),
                 QString::fromUtf8(QJsonDocument(first.json).toJson(QJsonDocument::Compact)));
        QCOMPARE(m_home.storedSetting("AudioParam/DefaultAudio").toString(), QStringLiteral("428"));
        // Not valid means the key is missing. As data.ini is shared, this also fails if a case
        // that ran earlier stored a gain or colour mode.
        QVERIFY(!m_home.storedSetting("AudioParam/DB").isValid());
        QVERIFY(!m_home.storedSetting("AudioParam/Colortyp").isValid());
    }

    // Hot-plug news: a removal forgets the page's choices, an arrival of a valid keyboard makes
    // it ready with its model's effects, without the page asking.
    void arrivalAndRemoval() {
        devices().changeDevice(changeDevice(1, kCode));
        devices().keyboardRemoved();
        QVERIFY(!session().keyboardReady());
        QVERIFY(session().supportedEffects().isEmpty());
        QVERIFY(session().deviceCode().isEmpty());
        // keyboardRemoved() changed the session but left the device manager's keyboard open, so
        // the arrival has one to find. After resetDevice() below, the same call finds none.
        devices().keyboardArrived();
        QVERIFY(session().keyboardReady());
        QCOMPARE(session().supportedEffects(), kEffects);
        QVERIFY(session().deviceCode().isEmpty()); // until the page asks again
        // It asks: told the keyboard is there, and the effects get its layout.
        const CommandOutcome again = devices().changeDevice(changeDevice(2, kCode));
        // The status depends on the open keyboard, not on the session's code, which was empty
        // until this command set it again.
        QCOMPARE(again.replies,
                 QList<CommandReply>{CommandReply::status(43690, QStringLiteral("已经找到设备"))});
        QCOMPARE(session().deviceCode(), kCode);

        session().devices().resetDevice();
        devices().keyboardArrived(); // nothing open: nothing ready
        QVERIFY(!session().keyboardReady());
        QVERIFY(session().supportedEffects().isEmpty());
    }

    // The effect commands read what "ChangeDevice" left in the session and drive it.
    void effectCommandsDriveTheSession() {
        const CommandRequest list = request(R"({"Cmd":"GetSupportedEffects","CmdId":7})");
        QCOMPARE(
            effects().supportedEffects(list),
            CommandReply::status(2, QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式")));
        devices().changeDevice(changeDevice(1, kCode));
        // The current effect is 180 though this case has chosen none, and though in a full run an
        // earlier case has stored 428. The texts are compared exactly because key spelling differs
        // between replies: "CmdId" and "Message" here, "ComdId" and "message" for ChangeDevice.
        QCOMPARE(
            wireTexts(list, {effects().supportedEffects(list)}),
            QStringList{
                R"({"Cmd":"GetSupportedEffects","CmdId":7,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":180},"Message":null})"});

        const CommandRequest choose =
            request(R"({"Cmd":"ChangeEffect","CmdId":8,"Data":{"Mode":172}})");
        QCOMPARE(effects().changeEffect(choose), CommandReply::status(0));
        QCOMPARE(session().chosenEffectType(), 172);
        QCOMPARE(session().runningEffectType(), 172);
        QCOMPARE(m_stack->capture.captureState(), QNotificationClient::kCaptureRunning);
        // Choosing the running mode again must leave the same effect in place, not start another.
        const auto chosen = m_stack->effects.currentEffect();
        QCOMPARE(effects().changeEffect(choose), CommandReply::status(0));
        QCOMPARE(m_stack->effects.currentEffect(), chosen);

        const CommandRequest other =
            request(R"({"Cmd":"ChangeEffect","CmdId":9,"Data":{"Mode":168}})");
        QCOMPARE(effects().changeEffect(other),
                 CommandReply::status(
                     10, QStringLiteral("WebSocketServer_Parse row:124 不支持的灯效模式")));
        // A refused mode leaves the earlier choice alone: 168 was asked for, 172 stays.
        QCOMPARE(session().chosenEffectType(), 172);

        const CommandRequest prams = request(R"({"Cmd":"Prams","CmdId":10})");
        // Mode comes from the choice of 172 above; this case sends no ChangeParam, so speed and
        // colour are what the session has without one. Here the values sit inside "data", with the
        // command's name and id outside it.
        QCOMPARE(
            wireTexts(prams, {effects().params(prams)}),
            QStringList{
                R"({"Cmd":"Prams","CmdId":10,"data":{"Code":0,"Colour":"Mix","Mode":172,"Speed":40,"message":null}})"});
    }
};

// The test class is defined in this .cpp, so the code moc generates for its Q_OBJECT has to be
// included below; without it the program does not link.
QTEST_MAIN(TestCommandHandlers)
#include "tst_commandhandlers.moc"
