// From sound to keys: a WAV file plays as the PC's sound, the page chooses a keyboard and The
// Gurgling Stream, and the virtual keyboard decodes what reaches it.
#include "MusicWav.h"
#include "TestSupport.h"

#include "app/LayerWiring.h"
#include "app/LightingStack.h"
#include "audio/AudioSourceChoice.h"
#include "audio/QNotificationClient.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "core/UiHooks.h"
#include "device/HID_API.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"
#include "effects/EffectHost.h"
#include "effects/QAudionDrawThread.h"
#include "server/CommandHandlers.h"
#include "server/OriginPolicy.h"
#include "server/WebSocketServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QTest>
#include <memory>

using namespace testsupport;
using korvelin::CommandHandlers;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;
using korvelin::vkbd::Rgb;

namespace {

// An unlit LED; any other colour counts as lit when reports are tallied.
const Rgb kBlack{0, 0, 0};
// The colour the page asks for: "#c86400" is 0xc8 = 200 red, 0x64 = 100 green and 0 blue.
const Rgb kFixed{200, 100, 0};
// A second lit colour, accepted in cable frames only; a wireless report that holds it fails the
// test.
const Rgb kTop{255, 130, 0};

// Builds the exact success reply expected. Replies are compared as whole strings, so key order,
// spacing and the spelling "ComdId" (requests use "CmdId") all matter.
QString statusOk(int id, const QString& cmd) {
    return QStringLiteral("{\"Cmd\":\"%1\",\"Code\":0,\"ComdId\":%2,\"message\":null}")
        .arg(cmd)
        .arg(id);
}

} // namespace

// Runs the whole chain in one process. A websocket client plays the page, the lighting stack turns
// the WAV into frames, and virtual keyboards record the reports they receive. Both data rows share
// one server, stack and pair of keyboards, so each row clears old reports first and ends with no
// current device.
class TestEffectRoad : public QObject {
    Q_OBJECT
private:
    // Declared first because members initialise in order: the temporary home exists before
    // programDataFolder() is evaluated for the settings below.
    TempHome m_home;
    korvelin::SettingsStore m_settings{korvelin::programDataFolder()};
    QTemporaryDir m_dir;
    korvelin::vkbd::VirtualKeyboardServer m_keyboards;
    std::unique_ptr<korvelin::VirtualHidTransport> m_transport;
    std::unique_ptr<korvelin::LightingStack> m_stack;
    std::unique_ptr<CommandHandlers> m_commands;
    korvelin::OriginPolicy m_origins{korvelin::OriginSettings(m_settings)};
    korvelin::UiHooks m_hooks;
    std::unique_ptr<WebSocketServer> m_server;

private Q_SLOTS:
    void initTestCase() {
        korvelin::initResources();
        QDir().mkpath(korvelin::programDataFolder());
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        QString error;
        QVERIFY2(korvelin::checkAudioFile(wav, &error), qPrintable(error));
        // The socket must be listening before the transport is made from its path.
        QVERIFY2(m_keyboards.start(m_dir.filePath(QStringLiteral("vkbd.sock")), &error),
                 qPrintable(error));
        m_keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
        m_keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::wireless("0300000000cd"));
        m_transport = std::make_unique<korvelin::VirtualHidTransport>(m_keyboards.socketPath());
        m_stack = std::make_unique<korvelin::LightingStack>(
            *m_transport, korvelin::makeLoopbackSource({wav}), m_settings);
        m_commands = std::make_unique<CommandHandlers>(m_stack->session,
                                                       korvelin::DeviceChoiceSettings(m_settings),
                                                       korvelin::EffectChoiceSettings(m_settings));
        // The server holds on to the session and the command handlers, so both are created before
        // it and released after it.
        m_server = std::make_unique<WebSocketServer>(freeTcpPort(), m_stack->session, *m_commands,
                                                     m_origins, m_hooks, nullptr, [](int) {});
        QVERIFY(m_server->isListening());
        korvelin::connectLayers(*m_stack, m_server.get(), nullptr);
    }

    // Stops the effect and waits for drawing to finish, then tears down in reverse order of
    // creation: server, handlers, stack. The transport goes last, with the members, as the stack
    // was built on it.
    void cleanupTestCase() {
        m_stack->session.switchEffect(180);
        QVERIFY(m_stack->session.waitUntilIdle(10000));
        m_server.reset();
        m_commands.reset();
        m_stack.reset();
    }

    // One row per link type. The report kind is stored as an int, and the test derives from it
    // whether the link is wireless.
    void soundReachesTheKeys_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("connectType");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<int>("kind");
        QTest::newRow("cable") << "0x0300000000a4"
                               << "Cable"
                               << "0007" << int(ReportKind::CableFrame);
        QTest::newRow("wireless") << "0x0300000000cd"
                                  << "Wireless"
                                  << "0008" << int(ReportKind::ColourGroups);
    }
    void soundReachesTheKeys() {
        QFETCH(QString, code);
        QFETCH(QString, connectType);
        QFETCH(QString, pid);
        QFETCH(int, kind);
        const bool wireless = kind == int(ReportKind::ColourGroups);

        WsClient page;
        QVERIFY(page.connectTo(m_server->serverPort()));
        page.send(QStringLiteral("{\"Cmd\":\"ChangeDevice\",\"CmdId\":1,\"Data\":{\"Uuid\":\"%1\","
                                 "\"ConnectType\":\"%2\",\"Vid\":\"1209\",\"Pid\":\"%3\"}}")
                      .arg(code, connectType, pid));
        QCOMPARE(page.nextText(5000), statusOk(1, "ChangeDevice"));
        // Drops reports left from the previous row or from choosing the device; one of the other
        // link's kind would fail the check below.
        m_keyboards.clearReports();
        page.send("{\"Cmd\":\"ChangeEffect\",\"CmdId\":2,\"Data\":{\"Mode\":172,\"Colour\":\"#"
                  "c86400\"}}");
        QCOMPARE(page.nextText(5000), statusOk(2, "ChangeEffect"));

        // Let the music play for a while, then choose no effect: the capture stops.
        QElapsedTimer clock;
        // Starts after the effect's reply and is read after the stop reply, so the window covers
        // the playing time used for the frame rate limit.
        clock.start();
        QVERIFY(m_keyboards.waitForReports(20, 5000));
        QTest::qWait(600);
        page.send(R"({"Cmd":"ChangeEffect","CmdId":3,"Data":{"Mode":180}})");
        QCOMPARE(page.nextText(5000), statusOk(3, "ChangeEffect"));
        const qint64 window = clock.elapsed();
        // Checked without waiting: capture must already be stopped when the reply arrives. Drawing
        // may still be finishing, hence the idle wait that follows.
        QCOMPARE(m_stack->capture.captureState(), QNotificationClient::kCaptureStopped);
        QVERIFY(m_stack->session.waitUntilIdle(5000));
        QTest::qWait(100); // the last mirrored frames
        // A copy, whose size is later compared with the live count to show that no report came
        // after it.
        const QList<ReceivedReport> reports = m_keyboards.reports();
        const QList<QByteArray> frames = page.binaries();

        // The keyboard: reports of its link, with the cable header, in the chosen colour.
        QSet<QByteArray> keyboardPictures;
        int litReports = 0;
        for (const ReceivedReport& report : reports) {
            QCOMPARE(int(report.kind), kind);
            if (!wireless) {
                QCOMPARE(report.raw.first().left(8), QByteArray::fromHex("060800000100"
                                                                         "7a01"));
                QCOMPARE(report.raw.first().size(), 520);
            }
            bool lit = false;
            for (int led = 0; led < report.leds.size(); ++led) {
                const Rgb colour = report.led(led);
                QVERIFY2(colour == kBlack || colour == kFixed || (!wireless && colour == kTop),
                         qPrintable(QStringLiteral("LED %1").arg(led)));
                lit = lit || colour != kBlack;
            }
            litReports += lit ? 1 : 0;
            // Skips the 8-byte header and keeps three bytes per LED: 129 LEDs give 387 bytes on
            // wireless, 170 give 510 on cable.
            keyboardPictures.insert(report.frame().mid(8, wireless ? 387 : 510));
        }
        // Black passes the colour check, so this makes sure the run was not mostly dark.
        QVERIFY2(litReports > 10, qPrintable(QString::number(litReports)));

        // The page: 520-byte frames, at most one per 31 ms, each one the keyboard also got.
        QVERIFY(!frames.isEmpty());
        // Integer division plus a margin of two: a 900 ms window allows 900 / 31 + 2 = 31 frames.
        QVERIFY2(frames.size() <= window / 31 + 2,
                 qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames.size()).arg(window)));
        for (const QByteArray& frame : frames) {
            QCOMPARE(frame.size(), 520);
            // The page's header is all zero while the cable keyboard's is not, so only the bytes
            // after it are compared.
            QCOMPARE(frame.left(8), QByteArray(8, '\0'));
            const QByteArray picture = frame.mid(8, wireless ? 387 : 510);
            if (picture.count('\0') != picture.size()) // all-black frames never reach a receiver
                QVERIFY(keyboardPictures.contains(picture));
        }

        // Nothing more reaches the keys: they keep the last frame.
        QTest::qWait(200);
        QCOMPARE(int(m_keyboards.reports().size()), int(reports.size()));

        page.socket().close();
        // The device is dropped some time after the socket closes, so this polls; the next row
        // then starts without a keyboard.
        QTRY_VERIFY(!m_stack->devices.currentDevice());
    }
};

QTEST_MAIN(TestEffectRoad)
#include "tst_effectroad.moc"
