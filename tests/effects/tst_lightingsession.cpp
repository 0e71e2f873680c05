// The lighting session on its own, as the command handlers drive it: choosing an effect runs
// the capture, the same choice leaves the effect alone, a keyboard removal forgets the page's
// choices and the page leaving ends everything. A virtual keyboard and a WAV file as sound.
#include "../device/MusicKeyboardFixture.h"
#include "TestSupport.h"
#include "app/LightingStack.h"

#include "audio/AudioSourceChoice.h"
#include "audio/QNotificationClient.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/LightingSession.h"
#include "effects/QAudioEffctBass.h"

#include <QTest>
#include <atomic>
#include <memory>

using korvelin::LightingSession;
using namespace testsupport;

namespace {
const QString kCode = QStringLiteral("0300000000a4");
}

class TestLightingSession : public QObject {
    Q_OBJECT

    TempHome m_home;
    korvelin::SettingsStore m_settings{korvelin::programDataFolder()};
    std::unique_ptr<VirtualKeyboardFixture> m_keyboards;
    std::unique_ptr<korvelin::LightingStack> m_stack;

    LightingSession& session() const { return m_stack->session; }
    QNotificationClient& capture() const { return m_stack->capture; }
    std::shared_ptr<QAudioEffctBass> effect() const { return m_stack->effects.currentEffect(); }

private Q_SLOTS:
    void initTestCase() {
        QString error;
        m_keyboards = startMusicKeyboard(m_home, kCode, &error);
        QVERIFY2(m_keyboards, qPrintable(error));
    }
    void cleanupTestCase() { m_keyboards.reset(); }

    // Every case starts from a fresh stack with the keyboard open, as after "ChangeDevice".
    void init() {
        m_stack = std::make_unique<korvelin::LightingStack>(
            m_keyboards->transport, korvelin::makeLoopbackSource({musicFile(m_home)}), m_settings);
        QVERIFY(session().devices().initializationHids(kCode, 0x1209, 0x0007, true));
        session().setDeviceCode(kCode);
        QVERIFY(session().keyboard());
    }
    void cleanup() {
        session().end();
        m_stack.reset();
    }

    void startsWithNothingChosen() {
        QVERIFY(!session().keyboardReady());
        QVERIFY(session().supportedEffects().isEmpty());
        QCOMPARE(session().chosenEffectType(), 180);
        QCOMPARE(session().runningEffectType(), 180);
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
    }

    // Choosing an effect turns the capture on; the spectrum also runs the image analyser;
    // no effect stops the capture.
    void choiceRunsTheCapture_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("running");
        QTest::addColumn<bool>("capturing");
        QTest::addColumn<bool>("imageAnalysis");
        QTest::newRow("rhythm effect") << 172 << 172 << true << false;
        QTest::newRow("spectrum") << 428 << 428 << true << true;
        QTest::newRow("no effect") << 180 << 180 << false << false;
        QTest::newRow("a code without effect") << 5 << 180 << false << false;
    }
    void choiceRunsTheCapture() {
        QFETCH(int, type);
        QFETCH(int, running);
        QFETCH(bool, capturing);
        QFETCH(bool, imageAnalysis);
        session().chooseEffect(169); // from a running effect
        QVERIFY(session().chooseEffect(type));
        QCOMPARE(session().chosenEffectType(), type);
        QCOMPARE(session().runningEffectType(), running);
        QCOMPARE(capture().captureState() == QNotificationClient::kCaptureRunning, capturing);
        QCOMPARE(capture().imageAnalysis(), imageAnalysis);
        // Frames reach the keyboard while the capture runs, and only then.
        QVERIFY(session().waitUntilIdle());
        m_keyboards->keyboards.clearReports();
        if (capturing) {
            QVERIFY(m_keyboards->keyboards.waitForReports(3, 5000));
        } else {
            QTest::qWait(200);
            QCOMPARE(m_keyboards->keyboards.reports().size(), 0);
        }
    }

    // The same choice again keeps the effect and its drawing state; once the choices are
    // forgotten (the keyboard went away) the same type makes a new one.
    void sameChoiceKeepsTheEffect() {
        QVERIFY(session().chooseEffect(172));
        const auto first = effect();
        QVERIFY(first);
        QVERIFY(!session().chooseEffect(172));
        QCOMPARE(effect(), first);

        session().forgetChoices();
        QCOMPARE(effect(), first); // still running: the page hears nothing of the removal
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureRunning);
        QVERIFY(session().chooseEffect(172));
        QVERIFY(effect());
        QVERIFY(effect() != first);
    }

    void forgetChoicesClearsWhatThePageChose() {
        session().setKeyboardReady(true);
        session().setSupportedEffects({169, 172});
        session().chooseEffect(172);
        session().forgetChoices();
        QVERIFY(!session().keyboardReady());
        QVERIFY(session().supportedEffects().isEmpty());
        QCOMPARE(session().chosenEffectType(), 180);
        QVERIFY(session().deviceCode().isEmpty());
        QVERIFY(session().keyboard()); // the device manager keeps its keyboard
    }

    // The page left: no effect, no capture, the keyboard closed once idle, choices forgotten.
    void endDropsEverything() {
        session().setKeyboardReady(true);
        session().setSupportedEffects({169, 172});
        session().chooseEffect(172);
        QVERIFY(m_keyboards->keyboards.waitForReports(3, 5000));
        session().end();
        QVERIFY(!effect());
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        QVERIFY(!session().keyboard());
        QCOMPARE(m_keyboards->keyboards.openHandleCount(0, 2), 0);
        QVERIFY(!session().keyboardReady());
        QCOMPARE(session().chosenEffectType(), 180);
        QVERIFY(session().supportedEffects().isEmpty());
    }

    // Sleep and lock hold the keys dark together: the blank goes out once, capture stays
    // paused until the last reason ends, and then the same effect draws again.
    void darkReasonsHoldTogether() {
        QVERIFY(session().chooseEffect(172));
        const auto running = effect();
        QVERIFY(m_keyboards->keyboards.waitForReports(3, 5000));
        std::atomic<int> blanked{0};
        session().holdDark(LightingSession::Asleep, [&] { blanked.fetch_add(1); });
        QVERIFY(session().heldDark());
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        QVERIFY(QTest::qWaitFor([&] { return blanked.load() == 1; }, 5000));
        const auto reports = m_keyboards->keyboards.reports();
        QCOMPARE(reports.last().frame().mid(8, 510), QByteArray(510, '\0'));
        // Dark already: told at once, nothing sent again.
        m_keyboards->keyboards.clearReports();
        session().holdDark(LightingSession::Locked, [&] { blanked.fetch_add(1); });
        QCOMPARE(blanked.load(), 2);
        session().releaseDark(LightingSession::Asleep);
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        QTest::qWait(300);
        QCOMPARE(m_keyboards->keyboards.reports().size(), 0);

        session().releaseDark(LightingSession::Locked);
        QVERIFY(!session().heldDark());
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureRunning);
        QVERIFY(m_keyboards->keyboards.waitForReports(3, 5000));
        QCOMPARE(effect(), running);
        QCOMPARE(session().chosenEffectType(), 172);
    }

    // A choice made while dark is kept and drawn when the dark ends; without an effect the
    // dark sends nothing and tells at once.
    void choiceWhileDarkWaits() {
        std::atomic<int> blanked{0};
        session().holdDark(LightingSession::Locked, [&] { blanked.fetch_add(1); });
        QCOMPARE(blanked.load(), 1);
        QVERIFY(session().chooseEffect(428));
        QCOMPARE(session().runningEffectType(), 428);
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        m_keyboards->keyboards.clearReports(); // the cases before
        QTest::qWait(200);
        QCOMPARE(m_keyboards->keyboards.reports().size(), 0);
        session().releaseDark(LightingSession::Locked);
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureRunning);
        QVERIFY(m_keyboards->keyboards.waitForReports(3, 5000));
    }

    // The observer hears when an effect starts and stops running, not every switch.
    void runningObserver() {
        QList<bool> heard;
        session().setRunningObserver([&](bool running) { heard << running; });
        session().chooseEffect(172);
        session().chooseEffect(428);
        session().chooseEffect(180);
        session().setRunningObserver({});
        QCOMPARE(heard, (QList<bool>{true, false}));
    }

    // A client's lighting is not the page's choice: the page's next choice, even of the type
    // it chose before, takes the keys back (and says so); when the clients are done, the
    // page's last choice, the restored effect or none runs again.
    void clientLightingAndThePage_data() {
        QTest::addColumn<int>("pageChoice"); // 0: restored at start with 169; -1: nothing
        QTest::addColumn<int>("backTo");
        QTest::newRow("page's effect") << 172 << 172;
        QTest::newRow("restored effect") << 0 << 169;
        QTest::newRow("nothing chosen") << -1 << 180;
    }
    void clientLightingAndThePage() {
        QFETCH(int, pageChoice);
        QFETCH(int, backTo);
        if (pageChoice > 0)
            session().chooseEffect(pageChoice);
        else if (pageChoice == 0)
            session().lightRestored(kCode, 169);
        int ended = 0;
        session().setClientLightingEnded([&ended] { ++ended; });
        session().runForClient(180);
        QVERIFY(session().clientLighting());
        QCOMPARE(session().runningEffectType(), 180);
        QCOMPARE(capture().captureState(), QNotificationClient::kCaptureStopped);
        QCOMPARE(session().ownEffectType(), backTo);
        session().runForClient(171);
        QCOMPARE(session().runningEffectType(), 171);
        QCOMPARE(session().chosenEffectType(), pageChoice > 0 ? pageChoice : 180);
        session().endClientLighting();
        QVERIFY(!session().clientLighting());
        QCOMPARE(session().runningEffectType(), backTo);
        QCOMPARE(ended, 0);

        // The page chooses while a client lights the keys: the same type switches too.
        session().runForClient(180);
        const int again = pageChoice > 0 ? pageChoice : 173;
        QVERIFY(session().chooseEffect(again));
        QVERIFY(!session().clientLighting());
        QCOMPARE(session().runningEffectType(), again);
        QCOMPARE(ended, 1);
        QVERIFY(!session().chooseEffect(again));
        session().endClientLighting(); // nothing to end
        QCOMPARE(session().runningEffectType(), again);
        session().setClientLightingEnded({});
    }

    // Lighting restored at start outlives a page that chose nothing; once a page has chosen
    // its keyboard, the page leaving ends it as always.
    void restoredLightingIsNotThePages() {
        session().lightRestored(kCode, 172);
        QVERIFY(session().restored());
        QVERIFY(!session().pageKeyboard()); // the effect commands see none yet
        session().end();
        QCOMPARE(session().runningEffectType(), 172);
        QVERIFY(session().keyboard());
        session().setKeyboardReady(true);
        QVERIFY(!session().restored());
        session().end();
        QCOMPARE(session().runningEffectType(), 180);
        QVERIFY(!session().keyboard());
    }
};

QTEST_MAIN(TestLightingSession)
#include "tst_lightingsession.moc"
