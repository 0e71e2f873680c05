// The effect commands against a virtual keyboard and a WAV file playing as the PC's sound.
#include "MusicWav.h"
#include "PageRig.h"
#include "TestSupport.h"
#include "app/LightingStack.h"

#include "audio/AudioSourceChoice.h"
#include "audio/QNotificationClient.h"
#include "audio/SpectrumImageAnalyser.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"
#include "effects/EffectFactory.h"
#include "effects/EffectHost.h"
#include "effects/QAudioEffctBass.h"
#include "effects/QAudionDrawThread.h"
#include "server/CommandHandlers.h"
#include "server/WebSocketServer.h"

#include <QDir>
#include <QSettings>
#include <QTest>
#include <memory>

using namespace testsupport;

namespace {

// Sends page commands as JSON text through PageRig's page and compares the replies with exact
// strings, then checks the session, the running effect and the capture behind them. One rig serves
// the whole class, and the slots run in the order they are declared, each building on the state
// the earlier ones left. The keyboard picked in chooseKeyboard and effect 172 from
// chooseAndRecolour are still in use in the later tests, so moving or removing a slot can break
// those after it. The last test closes the page's socket, so nothing that needs a reply can follow
// it.
const QString kKeyboardCode = QStringLiteral("0300000000a4");

// Builds the reply shape that echoes the id under "ComdId"; the successful "GetSupportedEffects"
// and "Prams" replies use "CmdId" instead and are written out through expectReply. The message
// goes in last, so a percent sign in it can't be taken for a marker. status(3, "ChangeEffect", 0)
// gives {"Cmd":"ChangeEffect","Code":0,"ComdId":3,"message":null}.
QString status(int id, const QString& cmd, int code, const QString& message = {}) {
    const QString text =
        message.isEmpty() ? QStringLiteral("null") : QStringLiteral("\"%1\"").arg(message);
    return QStringLiteral(R"({"Cmd":"%1","Code":%2,"ComdId":%3,"message":%4})")
        .arg(cmd)
        .arg(code)
        .arg(id)
        .arg(text);
}

} // namespace

class TestEffectCommands : public QObject {
    Q_OBJECT
private:
    PageRig m_rig;
    int m_id = 0;

    // Sends one command and returns the reply; m_id is its id afterwards.
    QString ask(const QString& cmd, const QString& data = {}) {
        ++m_id;
        // Built as text so that "Data" can also be null or a string.
        QString text = QStringLiteral("{\"Cmd\":\"%1\",\"CmdId\":%2").arg(cmd).arg(m_id);
        // Only a null QString leaves "Data" out; the text "null" sends a JSON null, and
        // params_data tests both.
        if (!data.isNull())
            text += QStringLiteral(",\"Data\":%1").arg(data);
        m_rig.page->send(text + QLatin1Char('}'));
        return m_rig.page->nextText(5000);
    }
    // A failed comparison inside ends the calling test as well (QTest checks after each call).
    void expectStatus(const QString& cmd, const QString& data, int code,
                      const QString& message = {}) {
        const QString reply = ask(cmd, data);
        QCOMPARE(reply, status(m_id, cmd, code, message));
    }
    // `expected` holds %1 for the command's id.
    void expectReply(const QString& cmd, const QString& expected) {
        const QString reply = ask(cmd);
        QCOMPARE(reply, expected.arg(m_id));
    }
    // The raw pointer doesn't keep the effect alive: use it only while the host still has that
    // effect, or just to compare identity.
    QAudioEffctBass* effect() const { return m_rig.lighting->effects.currentEffect().get(); }
    HidDeviceRecord* keyboard() const { return m_rig.devices().currentDevice().get(); }
    QNotificationClient& capture() const { return m_rig.lighting->capture; }

private Q_SLOTS:
    // If a check fails here, QTest skips all the test functions, so a bad sound file or a rig that
    // won't start is reported once with its error text.
    void initTestCase() {
        const QString wav = m_rig.dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        QString error;
        QVERIFY2(korvelin::checkAudioFile(wav, &error), qPrintable(error));
        m_rig.audioFile = wav;
        QVERIFY2(m_rig.startKeyboards(&error), qPrintable(error));
        m_rig.keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(kKeyboardCode));
        QVERIFY2(m_rig.start(&error), qPrintable(error));
    }

    void cleanupTestCase() { m_rig.stop(); }

    // Before any keyboard is chosen.
    void withoutKeyboard() {
        expectStatus("GetSupportedEffects", {}, 2, "未初始化 hid 对象 无法获取 律动效果模式");
        expectStatus("ChangeEffect", R"({"Mode":172})", 9,
                     "WebSocketServer_Parse row:104 未发现设备");
        // The sound check comes first for ChangeParam, and there is sound.
        expectStatus("ChangeParam", R"({"Mode":428,"Db":3})", 9,
                     "WebSocketServer_Parse row:142 未发现设备");
        // With no effect chosen, "Prams" still succeeds and reports mode 180, without colour or
        // speed.
        expectReply("Prams",
                    R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Mode":180,"message":null}})");
        QVERIFY(!effect());
    }

    void chooseKeyboard() {
        // The Uuid is kKeyboardCode with "0x" in front, so it has to change together with that
        // constant.
        expectStatus("ChangeDevice",
                     R"({"Uuid":"0x0300000000a4","ConnectType":"Cable","Vid":"1209","Pid":"0007"})",
                     0);
        QVERIFY(keyboard());
        expectReply(
            "GetSupportedEffects",
            R"({"Cmd":"GetSupportedEffects","CmdId":%1,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":180},"Message":null})");
    }

    void refusedEffects_data() {
        QTest::addColumn<QString>("data");
        // 168 lies just below the offered list, which starts at 169.
        QTest::newRow("not offered") << R"({"Mode":168})";
        QTest::newRow("no mode") << R"({"Colour":"Mix"})";
        // 172 is offered, but as a JSON string it counts as no mode at all.
        QTest::newRow("mode as text") << R"({"Mode":"172"})";
        QTest::newRow("no data") << QString();
    }
    void refusedEffects() {
        QFETCH(QString, data);
        expectStatus("ChangeEffect", data, 10, "WebSocketServer_Parse row:124 不支持的灯效模式");
        QVERIFY(!effect());
    }

    void chooseAndRecolour() {
        // The hex pairs c8, 64 and 00 are 200, 100 and 0, the colour expected below.
        expectStatus("ChangeEffect", "{\"Mode\":172,\"Colour\":\"#c86400\"}", 0);
        QAudioEffctBass* chosen = effect();
        QVERIFY(chosen);
        QCOMPARE(chosen->effectType(), 172);
        QCOMPARE(chosen->fixedColour(), QColor(200, 100, 0));
        QCOMPARE(chosen->colorTyp.load(), quint8(0));
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureRunning);
        QCOMPARE(m_rig.lighting->session.chosenEffectType(), 172);
        QVERIFY(ask("GetSupportedEffects").contains(R"("BackCurrent":172)"));

        // The running type again: only the colour changes.
        expectStatus("ChangeEffect", R"({"Mode":172,"Colour":"Mix"})", 0);
        // The same pointer shows that the effect was kept and not built anew.
        QCOMPARE(effect(), chosen);
        QCOMPARE(chosen->colorTyp.load(), quint8(1));

        // Texts that are neither "Mix" nor "#...": ignored.
        const QStringList ignored{R"("mix")", R"("c86400")", "5", R"("")"};
        // "Mix" left colorTyp at 1; back at 0, a text wrongly read as "Mix" would show. The fixed
        // colour has outlived "Mix", so it can be checked too.
        chosen->setColorTyp(0);
        for (const QString& colour : ignored) {
            expectStatus("ChangeEffect", QStringLiteral(R"({"Mode":172,"Colour":%1})").arg(colour),
                         0);
            QCOMPARE(chosen->colorTyp.load(), quint8(0));
            QCOMPARE(chosen->fixedColour(), QColor(200, 100, 0));
        }
    }

    void params_data() {
        QTest::addColumn<QString>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        const QString noData =
            QStringLiteral("WebSocketServer_Parse row:152 输入josn 参数[data]异常");
        QTest::newRow("no data") << QString() << 6 << noData;
        QTest::newRow("null data") << "null" << 6 << noData;
        // Parameters for an effect that isn't running are accepted with code 0, but they don't
        // switch to it.
        QTest::newRow("other effect") << R"({"Mode":169,"Db":12})" << 0 << QString();
        QTest::newRow("spectrum") << R"({"Mode":428,"Db":12,"ColorTyp":2})" << 0 << QString();
        QTest::newRow("no mode") << R"({"Db":12})" << 0 << QString();
    }
    void params() {
        QFETCH(QString, data);
        QFETCH(int, code);
        QFETCH(QString, message);
        QAudioEffctBass* before = effect();
        expectStatus("ChangeParam", data, code, message);
        QCOMPARE(effect(), before);
    }

    void pramsReportsStoredValues() {
        // The colour comes from the settings: the effect's own colorTyp was put back to 0 in
        // chooseAndRecolour, yet the reply still says "Mix".
        expectReply(
            "Prams",
            R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Colour":"Mix","Mode":172,"Speed":40,"message":null}})");
        // A write of Korvelin's still pending here could land after the values below and replace
        // them.
        QVERIFY(m_rig.settings.waitUntilWritten()); // Korvelin's own write is done
        {
            // Another program's values, written beside Korvelin's.
            QSettings settings(korvelin::programDataFolder() + "/data.ini", QSettings::IniFormat);
            // The block ends the QSettings object's life, which flushes the values to the file
            // before "Prams" is asked. 200,100,10 must come back as #c8640a.
            settings.setValue("AudioParam/MColour", false);
            settings.setValue("AudioParam/LabelColorMap", "200,100,10");
            // Doesn't show in the reply below, because "Db" is reported for 428 and not for 172.
            settings.setValue("AudioParam/DB", 55);
        }
        expectReply("Prams", "{\"Cmd\":\"Prams\",\"CmdId\":%1,\"data\":{\"Code\":0,\"Colour\":\"#"
                             "c8640a\",\"Mode\":172,\"Speed\":40,\"message\":null}}");
    }

    // The spectrum's gain and colour mode reach the image analyser, which the capture loop
    // runs while 428 is chosen; "Prams" reports the stored values, not the page's.
    void spectrumParameters() {
        expectStatus("ChangeEffect", R"({"Mode":428})", 0);
        QVERIFY(capture().imageAnalysis());
        const quint64 passes = capture().imagePasses();
        // Several further passes prove that the loop keeps analysing, not just that it ran once at
        // the switch.
        QTRY_VERIFY(capture().imagePasses() > passes + 3);
        QVERIFY(m_rig.settings.waitUntilWritten());
        {
            // Another program's values.
            QSettings settings(korvelin::programDataFolder() + "/data.ini", QSettings::IniFormat);
            settings.setValue("AudioParam/DB", 65);
            settings.setValue("AudioParam/Colortyp", 2);
        }
        // The page's values differ from the stored 65 and 2, so each result shows its source: the
        // analyser takes 9, while "Prams" still answers 2 and 65.
        expectStatus("ChangeParam", R"({"Mode":428,"Db":700,"ColorTyp":9})", 0);
        QCOMPARE(capture().imageAnalyser().colourMode.load(), 9);
        expectReply(
            "Prams",
            R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"ColorTyp":2,"Db":65,"Mode":428,"Speed":40,"message":null}})");
        // Later tests expect 172 to be running; leaving 428 also ends the image analysis.
        expectStatus("ChangeEffect", R"({"Mode":172})", 0);
        QVERIFY(!capture().imageAnalysis());
    }

    // A keyboard whose model has no layout file.
    void withoutLayoutFile() {
        HidDeviceRecord* record = keyboard();
        QVERIFY(record);
        // Changes the code in the open record itself, so the keyboard stays connected and only the
        // layout lookup fails. It is put back below, or each later "ChangeEffect" would be
        // answered with 7.
        korvelin::setDeviceCode(record, QStringLiteral("0300000000ff"));
        QVERIFY(!m_rig.commands->effects.layoutFileExists());
        expectStatus("ChangeEffect", R"({"Mode":172})", 7,
                     "WebSocketServer_Parse row:112 没找到配置的 ini");
        expectStatus("ChangeParam", R"({"Mode":428,"Db":1})", 7,
                     "WebSocketServer_Parse row:146 没找到配置的 ini");
        korvelin::setDeviceCode(record, kKeyboardCode);
        QVERIFY(m_rig.commands->effects.layoutFileExists());
    }

    // Replaced effects go once no frame draws them (each choice costs a settings write, so a
    // few hundred show it).
    void replacedEffectsDoNotPileUp() {
        // Weak pointers, so that the list itself keeps no effect alive.
        std::vector<std::weak_ptr<QAudioEffctBass>> made;
        for (int i = 0; i < 200; ++i) {
            // Goes straight to the parser without waiting for a reply. The types alternate because
            // choosing the running one again would only recolour it; the last round, i = 199, is
            // odd and ends on 172.
            m_rig.server->parseCommand(
                QStringLiteral(R"({"Cmd":"ChangeEffect","CmdId":1,"Data":{"Mode":%1}})")
                    .arg(i % 2 ? 172 : 169));
            made.push_back(m_rig.lighting->effects.currentEffect());
        }
        QCOMPARE(effect()->effectType(), 172);
        const auto alive = [&made] {
            return std::count_if(made.begin(), made.end(),
                                 [](const auto& e) { return !e.expired(); });
        };
        // Retried, because a frame still being drawn may hold a replaced effect a little longer.
        QTRY_COMPARE(alive(), 1); // the current one
        // Their replies went to the page; the next test starts from a clean slate.
        QTest::qWait(300);
        // ask() takes the next text in the queue, so a leftover reply would be compared with the
        // wrong command.
        m_rig.page->texts().clear();
    }

    void noEffectStopsTheCapture() {
        QVERIFY(effect());
        expectStatus("ChangeEffect", R"({"Mode":180})", 0);
        QVERIFY(!effect());
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        const quint64 requests = capture().frameRequests();
        QTest::qWait(200);
        // An unchanged count over 200 ms shows that no one asks for frames any more, beyond what
        // the state alone says.
        QCOMPARE(capture().frameRequests(), requests);
        expectReply("Prams",
                    R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Mode":180,"message":null}})");
    }

    // The page going away drops the keyboard and the effect.
    void disconnectStopsTheEffect() {
        expectStatus("ChangeEffect", R"({"Mode":172})", 0);
        QVERIFY(effect());
        m_rig.page->socket().close();
        // The server learns of the close through the event loop, hence the retry. The checks after
        // it run once, so the capture, keyboard and session must already be reset when the effect
        // is gone.
        QTRY_VERIFY(!effect());
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        QVERIFY(!keyboard());
        QCOMPARE(m_rig.lighting->session.chosenEffectType(), 180);
    }
};

// Supplies the application object whose event loop the sockets, qWait and the QTRY checks depend
// on.
QTEST_MAIN(TestEffectCommands)
#include "tst_effectcommands.moc"
