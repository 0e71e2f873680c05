// "ChangeDevice" and hot-plug inside the process: the tray tool tip, the arrival and removal
// rules, and a keyboard that goes away while an effect draws on it.
#include "TestSupport.h"
#include "WavWriter.h"

#include "device/hid/virtual/VirtualKeyboard.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "app/TrayIcon.h"
#include "audio/AudioSourceChoice.h"
#include "audio/QNotificationClient.h"
#include "device/HID_API.h"
#include "device/HotplugSource.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "effects/QAudionDrawThread.h"
#include "server/WebSocketServer.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <cmath>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace testsupport;
using korvelin::vkbd::KeyboardSpec;

namespace {
// Two seconds of a beating tone as 32-bit float stereo, the format the loopback capture delivers.
bool writeFloatMusic(const QString& path) {
    constexpr int rate = 48000;
    QByteArray data;
    for (int i = 0; i < 2 * rate; ++i) {
        const double t = double(i) / rate;
        const float sample = float((0.2 + 0.7 * std::fabs(std::sin(2 * M_PI * 3 * t))) *
                                   std::sin(2 * M_PI * 220 * t));
        char bytes[4];
        qToLittleEndian<float>(sample, bytes);
        data.append(bytes, 4).append(bytes, 4);
    }
    return writeFile(path, wavFile(WavSpec{3, 2, rate, 32}, data));
}

const QString kCodeA = QStringLiteral("0300000000a4");
QString changeDevice(const QString& code, const QString& type = "USB") {
    return QStringLiteral(R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x%1","ConnectType":"%2","Vid":"1209","Pid":"0007"}})")
        .arg(code, type);
}
} // namespace

class TestDeviceCommands : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<TempHome> m_home;
    korvelin::vkbd::VirtualKeyboardServer m_keyboards;
    std::unique_ptr<HID_API> m_manager;
    std::unique_ptr<WebSocketServer> m_server;
    std::unique_ptr<WsClient> m_page;
    int m_keyboardA = -1;

    QString ask(const QString& text) {
        m_page->send(text);
        return m_page->nextText();
    }
    QString toolTip() const { return TrayIcon::instance()->trayIcon()->toolTip(); }

private Q_SLOTS:
    void initTestCase() {
        korvelin::initResources();
        m_home = std::make_unique<TempHome>();
        m_home->dataFolder();
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(writeFloatMusic(wav));
        QString error;
        QVERIFY2(korvelin::setAudioFile(wav, &error), qPrintable(error));
        QVERIFY2(m_keyboards.start(m_dir.filePath(QStringLiteral("vkbd.sock")), &error),
                 qPrintable(error));
        m_keyboardA = m_keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        korvelin::setHidTransport(
            std::make_unique<korvelin::VirtualHidTransport>(m_keyboards.socketPath()));
        m_manager = std::make_unique<HID_API>();
        m_manager->startHotplug(korvelin::createHotplugSource(m_keyboards.socketPath()));
        m_server = std::make_unique<WebSocketServer>(freeTcpPort(), nullptr, [](int) {});
        QObject::connect(m_manager.get(), SIGNAL(in_device()), m_server.get(), SLOT(on_HidDevicein()));
        QObject::connect(m_manager.get(), SIGNAL(Out_device()), m_server.get(), SLOT(on_HidDeviceOut()));
        m_page = std::make_unique<WsClient>();
        QVERIFY(m_page->connectTo(m_server->serverPort()));
    }

    void cleanupTestCase() {
        captureInstance()->selectEffect(180);
        QVERIFY(korvelin::waitForDrawThreadIdle(10000));
        m_page.reset();
        m_server.reset();
        m_manager.reset();
    }

    void toolTipFollowsTheKeyboard() {
        TrayIcon::instance()->setToolTip(korvelin::kVersionText);
        // A failed first search leaves no keyboard: the version alone.
        ask(changeDevice("0300000000bd"));
        m_page->nextText(); // the handler's own code 9 after the manager's
        QCOMPARE(toolTip(), QStringLiteral("1.0.0.5"));
        QVERIFY(m_server->supportedEffects.isEmpty());

        QCOMPARE(ask(changeDevice(kCodeA)),
                 QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})"));
        QCOMPARE(toolTip(), QStringLiteral("1.0.0.5 已连接设备: Tovix Keyboard"));
        QCOMPARE(m_server->supportedEffects, (QList<int>{169, 170, 171, 172, 173, 180, 428}));
        QVERIFY(m_server->deviceReady);
        QCOMPARE(m_server->requestCode, kCodeA);

        // A bad request after it changes nothing of the keyboard; the tool tip stays.
        ask(R"({"Cmd":"ChangeDevice","CmdId":2})");
        QCOMPARE(toolTip(), QStringLiteral("1.0.0.5 已连接设备: Tovix Keyboard"));
    }

    void arrivalAndRemovalRules() {
        ask(changeDevice(kCodeA));
        HidDeviceRecord* current = m_manager->current.load();
        QVERIFY(current);
        QSignalSpy in(m_manager.get(), &HID_API::in_device);
        QSignalSpy out(m_manager.get(), &HID_API::Out_device);

        m_manager->onDeviceChange(true, 0x1209, 0x0007); // in use already
        m_manager->onDeviceChange(false, 0x1209, 0x0008); // other ids
        m_manager->onDeviceChange(false, 0x1209, 0x0007); // still present: another collection
        QCOMPARE(m_manager->current.load(), current);
        QCOMPARE(in.size() + out.size(), 0);

        QVERIFY(m_keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return out.size() == 1; }, 3000));
        QVERIFY(!m_manager->current.load());
        QVERIFY(m_manager->retired.contains(current));
        QVERIFY(!m_server->deviceReady);
        QVERIFY(m_server->supportedEffects.isEmpty());
        QVERIFY(m_server->requestCode.isEmpty());

        m_manager->onDeviceChange(true, 0x1209, 0x0008); // other ids: nothing
        QCOMPARE(in.size(), 0);
        QVERIFY(m_keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return in.size() >= 1; }, 3000));
        QTest::qWait(200); // the other collections' arrivals find a valid keyboard
        QCOMPARE(in.size(), 1);
        QVERIFY(m_manager->current.load());
        QVERIFY(m_server->deviceReady);
        QCOMPARE(m_server->supportedEffects.size(), 7);
        QVERIFY(m_server->requestCode.isEmpty()); // until the page asks again
    }

    void retiredRecordsDoNotPileUp() {
        ask(changeDevice(kCodeA));
        for (int i = 0; i < 30; ++i) {
            QVERIFY(m_keyboards.unplug(m_keyboardA));
            QVERIFY(QTest::qWaitFor([&] { return !m_manager->current.load(); }, 3000));
            QVERIFY(m_keyboards.plug(m_keyboardA));
            QVERIFY(QTest::qWaitFor([&] { return m_manager->current.load() != nullptr; }, 3000));
        }
        QVERIFY(m_manager->retired.size() <= 1);
    }

    void keyboardLeavesWhileAnEffectRuns() {
        ask(changeDevice(kCodeA));
        QCOMPARE(ask(R"({"Cmd":"ChangeEffect","CmdId":3,"Data":{"Mode":172,"Colour":"Mix"}})"),
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":3,"message":null})"));
        m_keyboards.clearReports();
        QVERIFY(m_keyboards.waitForReports(3, 5000));

        QVERIFY(m_keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return !m_manager->current.load(); }, 3000));
        QVERIFY(korvelin::waitForDrawThreadIdle(5000));
        m_keyboards.clearReports();
        QTest::qWait(300);
        QCOMPARE(m_keyboards.reports().size(), 0); // nothing reaches a keyboard that is gone

        QVERIFY(m_keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return m_manager->current.load() != nullptr; }, 3000));
        QVERIFY(m_keyboards.waitForReports(3, 5000)); // frames go to the reopened keyboard
        captureInstance()->selectEffect(180);
    }
};

QTEST_MAIN(TestDeviceCommands)
#include "tst_devicecommands.moc"
