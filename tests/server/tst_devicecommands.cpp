// "ChangeDevice" and hot-plug inside the process: the tray tool tip, the arrival and removal
// rules, and a keyboard that goes away while an effect draws on it.
#include "MusicWav.h"
#include "PageRig.h"
#include "TestSupport.h"
#include "WavWriter.h"
#include "app/LightingStack.h"

#include "app/TrayIcon.h"
#include "audio/AudioSourceChoice.h"
#include "audio/QNotificationClient.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "device/HotplugSource.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"
#include "effects/EffectHost.h"
#include "effects/QAudioEffctBass.h"
#include "effects/QAudionDrawThread.h"
#include "server/WebSocketServer.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <memory>

using namespace testsupport;
using korvelin::LightingSession;
using korvelin::vkbd::KeyboardSpec;

namespace {
const QString kCodeA = QStringLiteral("0300000000a4");
const QString kReceiverCode = QStringLiteral("0a0000000038");
QString changeDevice(const QString& code, const QString& type = "USB",
                     const QString& pid = "0007") {
    return QStringLiteral(
               R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x%1","ConnectType":"%2","Vid":"1209","Pid":"%3"}})")
        .arg(code, type, pid);
}
QString replyOf(int code, const QString& message = {}) {
    return QStringLiteral(R"({"Cmd":"ChangeDevice","Code":%1,"ComdId":1,"message":%2})")
        .arg(code)
        .arg(message.isEmpty() ? QStringLiteral("null") : QStringLiteral("\"%1\"").arg(message));
}
} // namespace

class TestDeviceCommands : public QObject {
    Q_OBJECT

    TrayIcon m_tray;
    PageRig m_rig;
    int m_keyboardA = -1;

    // Adds up the open handles of the keyboard's collections 0 to 3, since a record may have
    // opened any of them.
    int openHandles() const {
        int n = 0;
        for (int c = 0; c < 4; ++c)
            n += m_rig.keyboards.openHandleCount(m_keyboardA, c);
        return n;
    }

    // Takes one text from the page. After a command that is answered twice the caller has to fetch
    // the second text too, or the next ask() returns it as its own reply.
    QString ask(const QString& text) {
        m_rig.page->send(text);
        return m_rig.page->nextText();
    }
    QString toolTip() const { return m_tray.trayIcon()->toolTip(); }
    LightingSession& session() const { return m_rig.lighting->session; }

private Q_SLOTS:
    void initTestCase() {
        const QString wav = m_rig.dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        QString error;
        QVERIFY2(korvelin::checkAudioFile(wav, &error), qPrintable(error));
        m_rig.audioFile = wav;
        QVERIFY2(m_rig.startKeyboards(&error), qPrintable(error));
        m_keyboardA = m_rig.keyboards.addKeyboard(KeyboardSpec::cable(kCodeA));
        QVERIFY2(m_rig.start(&error, true, &m_tray), qPrintable(error));
    }

    void cleanupTestCase() { m_rig.stop(); }

    void toolTipFollowsTheKeyboard() {
        m_tray.setToolTip(korvelin::kVersionText);
        // A failed first search leaves no keyboard: the version alone.
        ask(changeDevice("0300000000bd"));
        m_rig.page->nextText(); // the handler's own code 9 after the manager's
        QCOMPARE(toolTip(), QStringLiteral("1.0.0.5"));
        QVERIFY(session().supportedEffects().isEmpty());

        QCOMPARE(ask(changeDevice(kCodeA)),
                 QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})"));
        QCOMPARE(toolTip(), QStringLiteral("1.0.0.5 已连接设备: Tovix Keyboard"));
        QCOMPARE(session().supportedEffects(), (QList<int>{169, 170, 171, 172, 173, 180, 428}));
        QVERIFY(session().keyboardReady());
        QCOMPARE(session().deviceCode(), kCodeA);

        // A bad request after it changes nothing of the keyboard; the tool tip stays.
        ask(R"({"Cmd":"ChangeDevice","CmdId":2})");
        QCOMPARE(toolTip(), QStringLiteral("1.0.0.5 已连接设备: Tovix Keyboard"));
    }

    void arrivalAndRemovalRules() {
        ask(changeDevice(kCodeA));
        // Kept so that this very record can still be asked about after the removal, when
        // currentDevice() is empty.
        const HidDevicePtr current = m_rig.devices().currentDevice();
        QVERIFY(current);
        QSignalSpy in(&m_rig.devices(), &HID_API::in_device);
        QSignalSpy out(&m_rig.devices(), &HID_API::Out_device);

        m_rig.devices().onDeviceChange(true, 0x1209, 0x0007);  // in use already
        m_rig.devices().onDeviceChange(false, 0x1209, 0x0008); // other ids
        m_rig.devices().onDeviceChange(false, 0x1209, 0x0007); // still present: another collection
        QCOMPARE(m_rig.devices().currentDevice(), current);
        QCOMPARE(in.size() + out.size(), 0);

        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        // The removal is noticed some time after unplug() returns, so the checks of the session
        // wait for its signal first.
        QVERIFY(QTest::qWaitFor([&] { return out.size() == 1; }, 3000));
        QVERIFY(!m_rig.devices().currentDevice());
        QVERIFY(!korvelin::isValidRecord(current.get())); // closed: the keyboard is gone
        QVERIFY(!session().keyboardReady());
        QVERIFY(session().supportedEffects().isEmpty());
        QVERIFY(session().deviceCode().isEmpty());

        m_rig.devices().onDeviceChange(true, 0x1209, 0x0008); // other ids: nothing
        QCOMPARE(in.size(), 0);
        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        // Waiting for at least one signal and then a little longer gives a second one the chance
        // to show up; the exact count is checked after that.
        QVERIFY(QTest::qWaitFor([&] { return in.size() >= 1; }, 3000));
        QTest::qWait(200); // the other collections' arrivals find a valid keyboard
        QCOMPARE(in.size(), 1);
        QVERIFY(m_rig.devices().currentDevice());
        QVERIFY(session().keyboardReady());
        QCOMPARE(session().supportedEffects().size(), 7);
        QVERIFY(session().deviceCode().isEmpty()); // until the page asks again
    }

    void removedRecordsDoNotPileUp() {
        ask(changeDevice(kCodeA));
        for (int i = 0; i < 30; ++i) {
            QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
            // Each step waits for its effect, so that an unplug and the plug after it are handled
            // as two events.
            QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
            QVERIFY(m_rig.keyboards.plug(m_keyboardA));
            QVERIFY(
                QTest::qWaitFor([&] { return m_rig.devices().currentDevice() != nullptr; }, 3000));
        }
        // A handle left behind in each of the 30 rounds would make this 31.
        QCOMPARE(openHandles(), 1); // the current record alone
    }

    // A returning keyboard is asked for its code beside the page: a ping is answered while
    // the keyboard still holds its answer back, and the keyboard is taken once it answers.
    void pingIsAnsweredWhileTheReturningKeyboardIsAsked() {
        ask(changeDevice(kCodeA));
        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
        QSignalSpy in(&m_rig.devices(), &HID_API::in_device);
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 150);
        const auto held = [&] { return m_rig.keyboards.counters(m_keyboardA).heldAnswers; };

        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return held() > 0; }, 3000));
        m_rig.page->send(QStringLiteral("ping"));
        QCOMPARE(m_rig.page->nextText(), QStringLiteral("{'Cmd':'pong'}"));
        QVERIFY(held() > 0); // still under way
        QVERIFY(!m_rig.devices().currentDevice());
        QCOMPARE(in.size(), 0);

        m_rig.keyboards.setAnswerDelay(m_keyboardA, 0);
        QVERIFY(QTest::qWaitFor([&] { return in.size() == 1; }, 3000));
        QCOMPARE(m_rig.devices().currentDevice()->deviceCode, kCodeA);
        QCOMPARE(held(), 0);
        QCOMPARE(openHandles(), 1);
        QVERIFY(m_rig.page->noTextWithin(100)); // the page is told nothing of the return
    }

    // The page asks for the keyboard while its return is still being asked: it is answered as
    // after the return (43690), with the one opening the return made.
    void pageAsksWhileTheReturnIsAsked() {
        ask(changeDevice(kCodeA));
        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
        QSignalSpy in(&m_rig.devices(), &HID_API::in_device);
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 150);

        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor(
            [&] { return m_rig.keyboards.counters(m_keyboardA).heldAnswers > 0; }, 3000));
        QVERIFY(m_rig.devices().reopenInFlight());
        QCOMPARE(ask(changeDevice(kCodeA)), replyOf(43690, QStringLiteral("已经找到设备")));
        QVERIFY(!m_rig.devices().reopenInFlight());
        QCOMPARE(in.size(), 1);
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 0);
        QTest::qWait(100); // the other collections' arrivals find a valid keyboard
        QCOMPARE(openHandles(), 1);
    }

    // nothing is left open, and its next return is followed as any.
    void removalWhileTheReturnIsAsked() {
        ask(changeDevice(kCodeA));
        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
        QSignalSpy in(&m_rig.devices(), &HID_API::in_device);
        QSignalSpy out(&m_rig.devices(), &HID_API::Out_device);
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 150);

        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor(
            [&] { return m_rig.keyboards.counters(m_keyboardA).heldAnswers > 0; }, 3000));
        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 0);
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().reopenInFlight(); }, 3000));
        QTest::qWait(100); // the removal's other events
        QCOMPARE(in.size(), 0);
        QCOMPARE(out.size(), 0); // nothing was in use
        QVERIFY(!m_rig.devices().currentDevice());
        QCOMPARE(openHandles(), 0);

        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return in.size() == 1; }, 3000));
        QCOMPARE(m_rig.devices().currentDevice()->deviceCode, kCodeA);
        QCOMPARE(openHandles(), 1);
    }

    // The page goes away while a returning keyboard is asked (its ids are cleared): what was
    // opened is closed, and the arrivals met meanwhile open nothing else, not even a keyboard
    // of other ids.
    void pageLeavesWhileTheReturnIsAsked() {
        KeyboardSpec otherSpec = KeyboardSpec::cable(QStringLiteral("0300000000b7"));
        otherSpec.productId = 0x0009;
        const int other = m_rig.keyboards.addKeyboard(otherSpec);
        ask(changeDevice(kCodeA));
        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
        QSignalSpy in(&m_rig.devices(), &HID_API::in_device);
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 150);
        const int otherQueries = m_rig.keyboards.counters(other).codeQueries;

        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor(
            [&] { return m_rig.keyboards.counters(m_keyboardA).heldAnswers > 0; }, 3000));
        QTest::qWait(50); // the other collections' arrivals
        m_rig.devices().resetDevice();
        m_rig.keyboards.setAnswerDelay(m_keyboardA, 0);
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().reopenInFlight(); }, 3000));
        QTest::qWait(300);
        QVERIFY(!m_rig.devices().reopenInFlight());
        QCOMPARE(in.size(), 0);
        QVERIFY(!m_rig.devices().currentDevice());
        QCOMPARE(openHandles(), 0);
        QCOMPARE(m_rig.keyboards.counters(other).codeQueries, otherQueries);
        QCOMPARE(m_rig.keyboards.counters(other).opened, 0);
        QVERIFY(m_rig.keyboards.unplug(other));
        QCOMPARE(ask(changeDevice(kCodeA)), replyOf(0));
    }

    void keyboardLeavesWhileAnEffectRuns() {
        ask(changeDevice(kCodeA));
        QCOMPARE(ask(R"({"Cmd":"ChangeEffect","CmdId":3,"Data":{"Mode":172,"Colour":"Mix"}})"),
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":3,"message":null})"));
        // Reports from choosing the keyboard and the effect are dropped, so the three awaited next
        // show that frames keep coming.
        m_rig.keyboards.clearReports();
        QVERIFY(m_rig.keyboards.waitForReports(3, 5000));

        QVERIFY(m_rig.keyboards.unplug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
        // A frame under way may still be written around the removal. Waiting for the drawing to
        // end before clearReports() keeps it out of the count that has to stay at zero.
        QVERIFY(m_rig.lighting->session.waitUntilIdle(5000));
        m_rig.keyboards.clearReports();
        QTest::qWait(300);
        QCOMPARE(m_rig.keyboards.reports().size(), 0); // nothing reaches a keyboard that is gone

        QVERIFY(m_rig.keyboards.plug(m_keyboardA));
        QVERIFY(QTest::qWaitFor([&] { return m_rig.devices().currentDevice() != nullptr; }, 3000));
        // The count stood at zero, so these are new frames: effect 172 goes on after the
        // keyboard's return without another ChangeEffect.
        QVERIFY(m_rig.keyboards.waitForReports(3, 5000)); // frames go to the reopened keyboard
        // 180 means no effect and ends the drawing before cleanupTestCase() stops the rig.
        m_rig.lighting->session.switchEffect(180);
    }

    // The page switches from the cable keyboard to the receiver; the receiver is re-plugged:
    // it is the one the device manager follows now, so it is closed at its removal, reopened
    // at its return, and the frames reach it again.
    void switchedKeyboardIsFollowedAtItsReplug() {
        const int receiver = m_rig.keyboards.addKeyboard(KeyboardSpec::wireless(kReceiverCode));
        const auto receiverReports = [&] {
            int n = 0;
            for (const auto& report : m_rig.keyboards.reports())
                n += report.keyboard == receiver;
            return n;
        };
        ask(changeDevice(kCodeA));
        QCOMPARE(ask(changeDevice(kReceiverCode, "Wireless", "0008")), replyOf(0));
        QCOMPARE(ask(R"({"Cmd":"ChangeEffect","CmdId":3,"Data":{"Mode":172,"Colour":"Mix"}})"),
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":3,"message":null})"));
        QVERIFY(QTest::qWaitFor([&] { return receiverReports() >= 2; }, 5000));

        QSignalSpy out(&m_rig.devices(), &HID_API::Out_device);
        QVERIFY(m_rig.keyboards.unplug(receiver));
        QVERIFY(QTest::qWaitFor([&] { return out.size() == 1; }, 3000));
        QVERIFY(!m_rig.devices().currentDevice());
        QVERIFY(m_rig.lighting->session.waitUntilIdle(5000));

        QVERIFY(m_rig.keyboards.plug(receiver));
        QVERIFY(QTest::qWaitFor([&] { return m_rig.devices().currentDevice() != nullptr; }, 3000));
        QCOMPARE(m_rig.devices().currentDevice()->deviceCode, kReceiverCode);
        m_rig.keyboards.clearReports();
        QVERIFY(QTest::qWaitFor([&] { return receiverReports() >= 2; }, 5000));
        QCOMPARE(ask(changeDevice(kReceiverCode, "Wireless", "0008")),
                 replyOf(43690, QStringLiteral("已经找到设备")));
        m_rig.lighting->session.switchEffect(180);
        QVERIFY(m_rig.keyboards.unplug(receiver));
        QVERIFY(QTest::qWaitFor([&] { return !m_rig.devices().currentDevice(); }, 3000));
    }

    // The page comes back to the keyboard it had (its choices were forgotten): 43690, and the
    // running effect keeps its drawing state, as its layout has not changed. Another model's
    // keyboard makes it reload.
    void sameKeyboardAgainKeepsTheEffectsState() {
        QCOMPARE(ask(changeDevice(kCodeA)), replyOf(0));
        QCOMPARE(ask(R"({"Cmd":"ChangeEffect","CmdId":3,"Data":{"Mode":172}})"),
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":3,"message":null})"));
        const auto effect = m_rig.lighting->effects.currentEffect();
        QVERIFY(effect);
        const int reloads = effect->layoutReloads();

        session().forgetChoices(); // as after a removal and return, or a page reconnecting
        session().setKeyboardReady(true);
        QCOMPARE(ask(changeDevice(kCodeA)), replyOf(43690, QStringLiteral("已经找到设备")));
        QCOMPARE(session().deviceCode(), kCodeA);
        QCOMPARE(m_rig.lighting->effects.currentEffect(), effect);
        QCOMPARE(effect->layoutReloads(), reloads);

        m_rig.lighting->effects.setLayoutCode(kReceiverCode);
        QCOMPARE(effect->layoutReloads(), reloads + 1);
        m_rig.lighting->effects.setLayoutCode(kCodeA);
        m_rig.lighting->session.switchEffect(180);
    }
};

// The tray icon needs a GUI application, which QTEST_GUILESS_MAIN would not create.
QTEST_MAIN(TestDeviceCommands)
#include "tst_devicecommands.moc"
