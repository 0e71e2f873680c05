// The six effects on the draw thread while the page changes their colours and a keyboard
// change reloads their layouts: frames keep coming, and nothing races (run under TSan).

#include "EffectTestKit.h"
#include "core/AppConstants.h"
#include "effects/EffectFactory.h"
#include "effects/QAudionDrawThread.h"

#include <QElapsedTimer>
#include <QtTest>
#include <atomic>

using korvelin::AnalysisSnapshot;
using namespace effecttest;

class TestEffectsDrawThread : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { korvelin::initResources(); }
    void drawsWhileSettingsChange_data();
    void drawsWhileSettingsChange();
};

void TestEffectsDrawThread::drawsWhileSettingsChange_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("wireless");
    for (int code : {168, 169, 170, 171, 173, 174}) {
        for (bool wireless : {false, true}) {
            QTest::addRow("%d %s", code, wireless ? "wireless" : "cable") << code << wireless;
        }
    }
}

void TestEffectsDrawThread::drawsWhileSettingsChange() {
    QFETCH(int, code);
    QFETCH(bool, wireless);
    std::shared_ptr<QAudioEffctBass> effect =
        korvelin::createEffect(code, {QStringLiteral("0300000000a4")});
    QVERIFY(effect);
    auto device = offlineRecord(wireless);

    std::atomic<int> frames{0};
    QAudionDrawThread::Sources sources;
    sources.currentDevice = [&device, &frames] {
        frames.fetch_add(1);
        return device;
    };
    QAudionDrawThread thread(sources);
    // The effect's own pauses and those after its reports, skipped so the run stays quick.
    thread.frameSender().setSleeper([](int) {});
    std::atomic<int> mirrored{0};
    thread.setPageMirror([&mirrored](QByteArrayView) { mirrored.fetch_add(1); });
    const auto block = [](int n) {
        AnalysisSnapshot analysis;
        // Every seventh block is silent; the level sweeps over every figure and ring.
        analysis.bandCount = n % 7 == 6 ? 0 : 20;
        analysis.level = float(n % 23) * 0.05f;
        for (int i = 0; i < 20; ++i)
            analysis.bands[i] = float((n + i) % 9) * 0.15f;
        return analysis;
    };

    const QStringList models = {QStringLiteral("0300000003ce"), QStringLiteral("0300000000a4")};
    // Requests come faster than frames are sent; the ones that find a frame in progress are
    // dropped, as the capture thread's are.
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; (frames.load() < 40 || n < 120) && clock.elapsed() < 20000; ++n) {
        thread.on_DrawKeyborad(effect, block(n));
        effect->setColour(QColor(n % 256, 255 - n % 256, 7));
        effect->setColorTyp(quint8(n % 3 == 0 ? 0 : 1));
        if (n % 40 == 39) {
            QVERIFY(thread.waitUntilIdle(5000));
            effect->reloadLayout(models.at((n / 40) % 2));
        }
        QThread::usleep(500);
    }
    QVERIFY(thread.waitUntilIdle(5000));
    // Frames are drawn under the frame lock: taking it orders the last frame before the checks.
    { QMutexLocker frameDone(&effect->frameMutex); }
    QVERIFY(frames.load() >= 40);
    QVERIFY(mirrored.load() > 0); // drawn for `device`
    thread.shutdown();
}

QTEST_GUILESS_MAIN(TestEffectsDrawThread)
#include "tst_effectsdrawthread.moc"
