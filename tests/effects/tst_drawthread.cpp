#include "FrameSendKit.h"

#include "device/ReportPackets.h"
#include "effects/QAudionDrawThread.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using korvelin::AnalysisSnapshot;
using namespace sendtest;

namespace {

// Records what the draw thread asks of it; a frame can be held open with `gate`, and sent
// with `sends`.
class ProbeEffect : public QAudioEffctBass {
public:
    explicit ProbeEffect(int type = 172, bool paced = false) : m_type(type), m_paced(paced) {}

    int effectType() override { return m_type; }
    bool pausesWithinFrames() const override { return m_paced; }
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override {
        inRender = true;
        renderThread = std::this_thread::get_id();
        {
            QMutexLocker lock(&mutex);
            ++renders;
            lastBands = bands ? QList<float>(bands, bands + bandCount) : QList<float>();
            lastBandCount = bandCount;
            lastLevel = level;
            hadNullBands = bands == nullptr;
        }
        if (sends) {
            // Each LED its own colour: 5 bytes of colour groups per LED, 14 per chunk.
            for (int led = 0; led < std::max(1, distinctLeds); ++led)
                setKey(8 + 3 * led, quint8(1 + led), 2, 3);
            sink.sendFrame(frame);
        }
        entered.release();
        if (holdFrames)
            gate.acquire();
        inRender = false;
    }
    void prepareLayout() override {
        if (inRender)
            overlaps.fetch_add(1);
        loads.fetch_add(1);
    }
    void unloadLayout() override {
        if (inRender)
            overlaps.fetch_add(1);
    }

    int renderCount() const {
        QMutexLocker lock(&mutex);
        return renders;
    }

    mutable QMutex mutex;
    int renders = 0;
    QList<float> lastBands;
    int lastBandCount = -1;
    float lastLevel = -1.0f;
    bool hadNullBands = false;

    std::atomic<bool> inRender{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> loads{0};
    std::atomic<bool> holdFrames{false};
    bool sends = false;
    int distinctLeds = 1;
    std::atomic<std::thread::id> renderThread{};
    QSemaphore entered;
    QSemaphore gate;

private:
    int m_type;
    bool m_paced;
};

// A draw thread over a test keyboard (or another one the test makes current); requests
// carry the analysis the test sets.
struct Fixture {
    explicit Fixture(Link link = Link::Wireless) : keyboard(link) {
        QAudionDrawThread::Sources sources;
        sources.currentDevice = [this]() -> HidDevicePtr {
            std::lock_guard lock(currentMutex);
            if (!hasDevice.load())
                return nullptr;
            return current ? current : keyboard.shared();
        };
        thread = std::make_unique<QAudionDrawThread>(sources);
    }
    void setCurrent(HidDevicePtr record) {
        std::lock_guard lock(currentMutex);
        current = std::move(record);
    }
    // The effect draws one frame with sound to the current keyboard, then the analysis is
    // silence again.
    void drawnBefore(QAudioEffctBass* effect) {
        setAnalysis({1.0f}, 1.0f);
        draw(effect);
        QVERIFY(thread->waitUntilIdle(5000));
        analysis = AnalysisSnapshot();
    }
    // The thread's reference to an effect the test owns: one per effect, so that the thread
    // knows it again from frame to frame, and never the one that frees it.
    QAudionDrawThread::EffectPtr ref(QAudioEffctBass* effect) {
        auto& shared = m_refs[effect];
        if (!shared)
            shared = QAudionDrawThread::EffectPtr(effect, [](QAudioEffctBass*) {});
        return shared;
    }
    void draw(QAudioEffctBass* effect) { thread->on_DrawKeyborad(ref(effect), analysis); }
    bool drawCurrent(const QAudionDrawThread::EffectPtr& effect,
                     QAudionDrawThread::DrawOn where = QAudionDrawThread::DrawOn::DrawThread) {
        return thread->drawCurrent(effect, analysis, where);
    }
    void setAnalysis(std::initializer_list<float> bands, float level) {
        analysis = AnalysisSnapshot();
        int i = 0;
        for (float value : bands)
            analysis.bands[i++] = value;
        analysis.bandCount = quint8(bands.size());
        analysis.level = level;
    }

    TestKeyboard keyboard;
    std::atomic<bool> hasDevice{true};
    std::mutex currentMutex;
    HidDevicePtr current; // guarded by currentMutex; none: `keyboard`
    AnalysisSnapshot analysis;
    std::unique_ptr<QAudionDrawThread> thread;

private:
    std::map<QAudioEffctBass*, QAudionDrawThread::EffectPtr> m_refs;
};

} // namespace

class TestDrawThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The draw thread owes its pauses instead of sleeping them at once; the keyboard must
    // still see the pause after every chunk of a wireless frame, the first one included, and
    // the processor's spacing.
    void wirelessChunksArePacedAtTheKeyboard_data() {
        QTest::addColumn<bool>("amd");
        QTest::addColumn<int>("gapMs");
        QTest::newRow("AMD processor") << true << 13;
        QTest::newRow("other processor") << false << 8;
    }
    void wirelessChunksArePacedAtTheKeyboard() {
        QFETCH(bool, amd);
        QFETCH(int, gapMs);
        Fixture fixture;
        fixture.thread->frameSender().setAmdProcessor(amd);
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect;
        effect.sends = true;
        effect.distinctLeds = 12; // 60 bytes: five chunks
        constexpr int kFrames = 3;
        for (int i = 0; i < kFrames; ++i) {
            QVERIFY(fixture.thread->waitUntilIdle(5000));
            fixture.draw(&effect);
            QTRY_COMPARE_WITH_TIMEOUT(effect.renderCount(), i + 1, 5000);
        }
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        const QList<SentReport> reports = fixture.keyboard.log->all();
        QCOMPARE(reports.size(), 5 * kFrames);
        for (int i = 1; i < reports.size(); ++i) {
            QCOMPARE(quint8(reports[i].bytes.at(2)), quint8(5));
            const auto gap = reports[i].at - reports[i - 1].at;
            // Sleeps only ever run long, so the least gap is the one to check.
            QVERIFY2(gap >= std::chrono::milliseconds(gapMs) - std::chrono::microseconds(200),
                     qPrintable(QStringLiteral("chunk %1 of frame %2 followed the one before after "
                                               "%3 ms")
                                    .arg(quint8(reports[i].bytes.at(3)))
                                    .arg(i / 5)
                                    .arg(std::chrono::duration<double, std::milli>(gap).count())));
        }
    }

    void rendersTheAnalysisWithTenTimesTheLevel() {
        Fixture fixture;
        fixture.setAnalysis({0.5f, 0.25f, 2.0f}, 0.75f);
        ProbeEffect effect;
        effect.sends = true;
        PageMirror page;
        fixture.thread->setPageMirror(page.mirror());
        fixture.draw(&effect);
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(effect.renderCount(), 1);
        QCOMPARE(effect.lastBands, (QList<float>{0.5f, 0.25f, 2.0f}));
        QCOMPARE(effect.lastLevel, 7.5f);
        // Drawn for the current keyboard, and its copy went to the page.
        QCOMPARE(fixture.keyboard.log->size(), 1);
        QCOMPARE(page.size(), 1);
        QVERIFY(!fixture.thread->isBusy());
    }

    // Silence (no bands, or a level of 0): a blank to the effect's keyboard, except for the
    // spectrum effect, which renders with no bands.
    void silence_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("bandCount");
        QTest::addColumn<float>("level");
        QTest::addColumn<int>("renders");
        QTest::addColumn<int>("blanks");
        QTest::newRow("no bands") << 172 << 0 << 3.0f << 0 << 1;
        QTest::newRow("level 0") << 169 << 4 << 0.0f << 0 << 1;
        QTest::newRow("spectrum") << 428 << 0 << 0.0f << 1 << 0;
    }
    void silence() {
        QFETCH(int, type);
        QFETCH(int, bandCount);
        QFETCH(float, level);
        Fixture fixture;
        ProbeEffect effect(type);
        fixture.drawnBefore(&effect);
        fixture.analysis.bandCount = quint8(bandCount);
        fixture.analysis.level = level;
        fixture.draw(&effect);
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QTEST(effect.renderCount() - 1, "renders");
        QTEST(int(fixture.keyboard.log->size()), "blanks");
        if (effect.renderCount() == 2) {
            QVERIFY(effect.hadNullBands);
            QCOMPARE(effect.lastBandCount, 0);
            QCOMPARE(effect.lastLevel, 0.0f);
        }
    }

    // An effect that never drew has no keyboard: its blank goes nowhere.
    void silenceBeforeTheFirstFrameSendsNothing() {
        Fixture fixture;
        ProbeEffect effect;
        fixture.draw(&effect);
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(fixture.keyboard.log->size(), 0);
    }

    // After a keyboard switch the old keyboard is left alone (it may be closing), and the
    // effect counts as not having drawn to it, also when it comes back.
    void silenceLeavesAnOldKeyboardAlone() {
        Fixture fixture;
        TestKeyboard old(Link::Wireless);
        ProbeEffect effect;
        fixture.setCurrent(old.shared());
        fixture.drawnBefore(&effect);
        fixture.setCurrent(nullptr);
        fixture.draw(&effect);
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(old.log->size(), 0);
        QCOMPARE(fixture.keyboard.log->size(), 0);

        fixture.setCurrent(old.shared());
        fixture.analysis.level = 0.5f; // silence, not the same as before
        fixture.draw(&effect);
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(old.log->size(), 0);
        QCOMPARE(effect.renderCount(), 1);
    }

    void noKeyboardNoFrame() {
        Fixture fixture;
        fixture.hasDevice = false;
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect;
        for (int i = 0; i < 3; ++i) {
            fixture.draw(&effect);
            QVERIFY(fixture.thread->waitUntilIdle(5000));
        }
        QCOMPARE(effect.renderCount(), 0);
        QVERIFY(!fixture.thread->isBusy());
    }

    // Silence after silence: the keys are dark already, so nothing is sent, and no pause
    // after a needless dark frame holds back the sound that follows.
    void repeatedSilenceSendsOneBlank() {
        Fixture fixture;
        ProbeEffect effect;
        fixture.drawnBefore(&effect);
        auto slot = fixture.ref(&effect);
        QVERIFY(fixture.drawCurrent(slot));
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QVERIFY(!fixture.drawCurrent(slot));
        QCOMPARE(fixture.keyboard.log->size(), 1);

        fixture.setAnalysis({1.0f}, 1.0f);
        QVERIFY(fixture.drawCurrent(slot));
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(effect.renderCount(), 2);
        fixture.analysis = AnalysisSnapshot(); // silence after sound darkens the keys again
        QVERIFY(fixture.drawCurrent(slot));
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(fixture.keyboard.log->size(), 2);

        // The spectrum draws in silence too, every time.
        ProbeEffect spectrum(428);
        slot = fixture.ref(&spectrum);
        for (int i = 1; i <= 2; ++i) {
            QVERIFY(fixture.drawCurrent(slot));
            QVERIFY(fixture.thread->waitUntilIdle(5000));
            QCOMPARE(spectrum.renderCount(), i);
        }
    }

    // The keyboard's pause after a cable frame is not slept through: the thread is idle at
    // once, and waiting for idle includes the pause. Sound that comes during the pause of a
    // dark frame is drawn when it ends; more silence is dropped.
    void pauseAfterAFrameDropsRequestsWithoutSleeping() {
        Fixture fixture(Link::Cable);
        fixture.keyboard.get()->extraDelay = 120; // a pause of 140 ms after each frame
        ProbeEffect effect;
        fixture.drawnBefore(&effect);
        const auto slot = fixture.ref(&effect);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(fixture.drawCurrent(slot)); // silence: a dark frame, then the pause
        QTRY_VERIFY_WITH_TIMEOUT(fixture.keyboard.log->size() == 1 && !fixture.thread->isBusy(),
                                 5000);
        // The frame came after the clock started: before 120 ms the pause surely still runs
        // (a slow machine may be past it; then there is nothing to see).
        const bool inPause = clock.elapsed() < 120;
        fixture.analysis.level = 0.5f; // silence, but not the same as before
        const bool silenceDrawn = fixture.drawCurrent(slot);
        fixture.setAnalysis({1.0f}, 1.0f);
        QVERIFY(fixture.drawCurrent(slot));
        if (inPause) {
            QVERIFY(!silenceDrawn);
            QVERIFY(fixture.thread->isBusy()); // the sound waits for the pause
            QCOMPARE(effect.renderCount(), 1);
        }
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(effect.renderCount(), 2);
        if (inPause)
            QVERIFY2(clock.elapsed() >= 140, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(effect.lastLevel, 10.0f);
    }

    // One frame in flight: requests while it runs are dropped, not queued.
    void requestsWhileBusyAreDropped() {
        Fixture fixture;
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect;
        effect.holdFrames = true;
        fixture.draw(&effect);
        QVERIFY(effect.entered.tryAcquire(1, 5000));
        QVERIFY(fixture.thread->isBusy());
        ProbeEffect other;
        const auto slot = fixture.ref(&other);
        for (int i = 0; i < 20; ++i) {
            fixture.draw(&effect);
            QVERIFY(!fixture.drawCurrent(slot));
        }
        QVERIFY(!fixture.thread->waitUntilIdle(50));
        effect.gate.release();
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(effect.renderCount(), 1);
        QCOMPARE(other.renderCount(), 0);

        // Idle again: the next request is drawn.
        effect.holdFrames = false;
        QVERIFY(fixture.drawCurrent(slot));
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(other.renderCount(), 1);
    }

    // A caller that allows it draws a quick frame itself, before the request returns, and
    // the draw thread sleeps on; a frame that sleeps (wireless chunks, a paced effect) or
    // must wait for the keyboard's pause still goes to the draw thread.
    void quickFramesAreDrawnByTheCaller_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<bool>("paced");
        QTest::addColumn<bool>("byCaller");
        QTest::newRow("cable") << int(Link::Cable) << false << true;
        QTest::newRow("cable, paced effect") << int(Link::Cable) << true << false;
        QTest::newRow("wireless") << int(Link::Wireless) << false << false;
    }
    void quickFramesAreDrawnByTheCaller() {
        QFETCH(int, link);
        QFETCH(bool, paced);
        QFETCH(bool, byCaller);
        Fixture fixture{Link(link)};
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect(172, paced);
        const auto slot = fixture.ref(&effect);
        const quint64 wakeups = fixture.thread->wakeups();
        for (int frame = 1; frame <= 3; ++frame) {
            QVERIFY(fixture.drawCurrent(slot, QAudionDrawThread::DrawOn::CallerIfQuick));
            if (byCaller) {
                QCOMPARE(effect.renderCount(), frame); // drawn before the request returned
                QCOMPARE(effect.renderThread.load(), std::this_thread::get_id());
            }
            QVERIFY(fixture.thread->waitUntilIdle(5000));
            QCOMPARE(effect.renderCount(), frame);
            QCOMPARE(effect.renderThread.load() == std::this_thread::get_id(), byCaller);
            // Time for a wake-up it should not have to be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (byCaller)
            QCOMPARE(fixture.thread->wakeups(), wakeups);
        else
            QVERIFY(fixture.thread->wakeups() > wakeups);
    }

    // A caller's frame counts like the thread's: other requests are dropped meanwhile, the
    // effect is held (a replaced one is not freed) and waiting for idle waits for it.
    void aFrameDrawnByTheCallerHoldsLikeTheThreads() {
        Fixture fixture(Link::Cable);
        fixture.setAnalysis({1.0f}, 1.0f);
        auto effect = std::make_shared<ProbeEffect>();
        QPointer<QAudioEffctBass> watch(effect.get());
        effect->holdFrames = true;
        ProbeEffect* drawn = effect.get();
        std::thread caller([&fixture, mine = QAudionDrawThread::EffectPtr(effect)] {
            fixture.drawCurrent(mine, QAudionDrawThread::DrawOn::CallerIfQuick);
        });
        QVERIFY(drawn->entered.tryAcquire(1, 5000));
        QVERIFY(fixture.thread->isBusy());
        ProbeEffect other;
        const auto otherSlot = fixture.ref(&other);
        QVERIFY(!fixture.drawCurrent(otherSlot));
        QVERIFY(!fixture.drawCurrent(otherSlot, QAudionDrawThread::DrawOn::CallerIfQuick));
        QVERIFY(!fixture.thread->waitUntilIdle(50));
        effect.reset(); // replaced: only the caller's frame holds it now
        QVERIFY(!watch.isNull());

        drawn->gate.release();
        caller.join();
        QVERIFY(fixture.thread->waitUntilIdle(5000)); // includes the keyboard's pause
        QVERIFY(watch.isNull());
        QCOMPARE(other.renderCount(), 0);
    }

    // A replaced effect goes with the last frame that draws it, and one no frame draws goes
    // at once.
    void replacedEffectsFreedWithTheirLastFrame() {
        Fixture fixture;
        fixture.setAnalysis({1.0f}, 1.0f);
        auto held = std::make_shared<ProbeEffect>();
        auto idle = std::make_shared<ProbeEffect>();
        QPointer<QAudioEffctBass> heldWatch(held.get());
        QPointer<QAudioEffctBass> idleWatch(idle.get());
        held->holdFrames = true;
        ProbeEffect* drawn = held.get();
        fixture.drawCurrent(held);
        QVERIFY(drawn->entered.tryAcquire(1, 5000));

        held.reset();
        idle.reset();
        QVERIFY(idleWatch.isNull());
        QVERIFY(!heldWatch.isNull());

        drawn->gate.release();
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QVERIFY(heldWatch.isNull());
    }

    // A keyboard switch reloads the layout between frames, never during one.
    void reloadNeverOverlapsAFrame() {
        Fixture fixture;
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect;
        effect.holdFrames = true;
        fixture.draw(&effect);
        QVERIFY(effect.entered.tryAcquire(1, 5000));
        std::atomic<bool> reloaded{false};
        std::thread gui([&] {
            effect.reloadLayout(QString());
            reloaded = true;
        });
        QTest::qWait(50);
        QVERIFY(!reloaded.load());
        effect.gate.release();
        gui.join();
        QVERIFY(reloaded.load());
        QCOMPARE(effect.loads.load(), 1);
        QCOMPARE(effect.overlaps.load(), 0);
        QVERIFY(fixture.thread->waitUntilIdle(5000));
    }

    void waitForIdleTimesOut() {
        Fixture fixture;
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect;
        effect.holdFrames = true;
        fixture.draw(&effect);
        QVERIFY(effect.entered.tryAcquire(1, 5000));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!fixture.thread->waitUntilIdle(100));
        QVERIFY(timer.elapsed() >= 90);
        effect.gate.release();
        QVERIFY(fixture.thread->waitUntilIdle(5000));
    }

    // Dark (sleep, lock): the frame in progress finishes, then the current keyboard gets the
    // blank (whichever effect drew last), then the callback runs; no request is taken until
    // the dark ends.
    void darkBlanksAfterTheFrameInProgress_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<QByteArray>("blank");
        // The cable's all-dark frame (header of report 6) and the wireless blank report.
        QTest::newRow("cable") << int(Link::Cable)
                               << QByteArray::fromHex("0608000001007a01") + QByteArray(512, '\0');
        // Its bytes are the report encoder's (tested with it).
        QTest::newRow("wireless") << int(Link::Wireless) << korvelin::buildWirelessBlankReport(0);
    }
    void darkBlanksAfterTheFrameInProgress() {
        QFETCH(int, link);
        QFETCH(QByteArray, blank);
        Fixture fixture{Link(link)};
        ProbeEffect effect;
        effect.sends = true;
        effect.holdFrames = true;
        fixture.setAnalysis({1.0f}, 1.0f);
        auto slot = fixture.ref(&effect);
        QVERIFY(fixture.drawCurrent(slot));
        QVERIFY(effect.entered.tryAcquire(1, 5000));

        std::atomic<int> calls{0};
        std::atomic<qsizetype> reportsAtCall{-1};
        fixture.thread->setDark(true, [&] {
            reportsAtCall = fixture.keyboard.log->size();
            calls.fetch_add(1);
        });
        QVERIFY(fixture.thread->isDark());
        QVERIFY(!fixture.drawCurrent(slot));
        QCOMPARE(calls.load(), 0); // the frame still runs
        effect.holdFrames = false;
        effect.gate.release();
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(calls.load(), 1);
        const QList<SentReport> sent = fixture.keyboard.log->all();
        QCOMPARE(reportsAtCall.load(), sent.size());
        QCOMPARE(sent.last().bytes.toHex(), blank.toHex());
        QCOMPARE(effect.renderCount(), 1);

        // Nothing is drawn while dark, by the thread or by a caller.
        fixture.draw(&effect);
        QVERIFY(!fixture.drawCurrent(slot, QAudionDrawThread::DrawOn::CallerIfQuick));
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(effect.renderCount(), 1);

        fixture.thread->setDark(false);
        QVERIFY(fixture.drawCurrent(slot));
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(effect.renderCount(), 2);
    }

    // Without a keyboard nothing is sent, and whoever waits for the blank is told all the same;
    // so is one waiting when the thread ends.
    void darkCallbackRunsWithoutAKeyboard() {
        Fixture fixture;
        fixture.hasDevice = false;
        std::atomic<int> calls{0};
        fixture.thread->setDark(true, [&] { calls.fetch_add(1); });
        QVERIFY(fixture.thread->waitUntilIdle(5000));
        QCOMPARE(calls.load(), 1);
        QCOMPARE(fixture.keyboard.log->size(), 0);

        Fixture ending(Link::Cable);
        ProbeEffect effect;
        effect.holdFrames = true;
        ending.setAnalysis({1.0f}, 1.0f);
        QVERIFY(ending.drawCurrent(ending.ref(&effect)));
        QVERIFY(effect.entered.tryAcquire(1, 5000));
        std::atomic<int> endCalls{0};
        ending.thread->setDark(true, [&] { endCalls.fetch_add(1); });
        std::thread stopper([&] { ending.thread->shutdown(); });
        effect.holdFrames = false;
        effect.gate.release();
        stopper.join();
        QCOMPARE(endCalls.load(), 1);
    }

    // The end of the thread finishes the frame in flight and ignores later requests.
    void shutdownFinishesTheFrame() {
        Fixture fixture;
        fixture.setAnalysis({1.0f}, 1.0f);
        ProbeEffect effect;
        effect.holdFrames = true;
        fixture.draw(&effect);
        QVERIFY(effect.entered.tryAcquire(1, 5000));
        std::thread stopper([&] { fixture.thread->shutdown(); });
        QTest::qWait(20);
        effect.gate.release();
        stopper.join();
        QVERIFY(!fixture.thread->isRunning());
        fixture.draw(&effect);
        QVERIFY(fixture.thread->waitUntilIdle(100));
        QCOMPARE(effect.renderCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDrawThread)
#include "tst_drawthread.moc"
