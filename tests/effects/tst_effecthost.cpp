// The effect host: choosing and retiring effects, their colour, and the frame road from a
// capture request through the draw thread to the page's copy.

#include "EffectTestKit.h"
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/Settings.h"
#include "effects/EffectHost.h"
#include "effects/QAudioEffctBass.h"
#include "effects/QAudionDrawThread.h"

#include <QPointer>
#include <QSettings>
#include <QtTest>
#include <atomic>
#include <thread>

using korvelin::AnalysisSnapshot;
using korvelin::EffectHost;
using namespace effecttest;

class TestEffectHost : public QObject {
    Q_OBJECT
    std::unique_ptr<testsupport::TempHome> m_home;
    std::unique_ptr<korvelin::SettingsStore> m_settings;
    // No keyboard: selection and colours need none.
    QAudionDrawThread m_idleThread{QAudionDrawThread::Sources{}};

private Q_SLOTS:
    void initTestCase() { korvelin::initResources(); }
    void init() {
        m_home = std::make_unique<testsupport::TempHome>();
        m_home->dataFolder();
        m_settings = std::make_unique<korvelin::SettingsStore>(korvelin::programDataFolder());
    }
    void cleanup() {
        m_settings.reset();
        m_home.reset();
    }

    void selectionStoresTheType_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("runs");
        QTest::newRow("no effect") << 180 << false;
        QTest::newRow("Dazzling Rock") << 169 << true;
        QTest::newRow("not in the catalogue") << 333 << false;
    }
    void selectionStoresTheType() {
        QFETCH(int, type);
        QFETCH(bool, runs);
        EffectHost host(m_idleThread, korvelin::EffectChoiceSettings(*m_settings));
        QCOMPARE(host.selectEffect(type), runs);
        QCOMPARE(int(host.currentEffectType()), type);
        QCOMPARE(host.currentEffect() != nullptr, runs);
        if (runs)
            QCOMPARE(host.currentEffect()->effectType(), type);
        QVERIFY(m_settings->waitUntilWritten());
        QCOMPARE(m_home->storedSetting(QStringLiteral("AudioParam/DefaultAudio")).toString(),
                 QString::number(type));

        QVERIFY(!host.selectEffect(180));
        QVERIFY(!host.currentEffect());
        QVERIFY(m_settings->waitUntilWritten());
        QCOMPARE(m_home->storedSetting(QStringLiteral("AudioParam/DefaultAudio")).toString(),
                 QStringLiteral("180"));
    }

    // Replaced effects go as soon as no frame uses them; they never pile up.
    void replacedEffectsAreFreed() {
        QAudionDrawThread thread(QAudionDrawThread::Sources{});
        EffectHost host(thread, korvelin::EffectChoiceSettings(*m_settings));
        QVERIFY(host.selectEffect(169));
        QPointer<QAudioEffctBass> first(host.currentEffect().get());
        for (int type : {170, 171, 172, 173, 174, 168})
            QVERIFY(host.selectEffect(type));
        QVERIFY(first.isNull());
    }

    // A frame in progress keeps the effect it draws: replacing it frees it only afterwards.
    void effectInAFrameOutlivesItsReplacement() {
        auto keyboard = offlineRecord(true); // wireless: drawn on the draw thread
        QAudionDrawThread thread({[&keyboard] { return keyboard; }});
        EffectHost host(thread, korvelin::EffectChoiceSettings(*m_settings));
        QVERIFY(host.selectEffect(171));
        std::atomic<bool> release{false};
        std::atomic<bool> inFrame{false};
        thread.frameSender().setSleeper([&](int) {
            inFrame = true;
            while (!release.load())
                std::this_thread::yield();
        });
        QPointer<QAudioEffctBass> drawn(host.currentEffect().get());
        AnalysisSnapshot snapshot;
        snapshot.bandCount = 1;
        snapshot.bands[0] = 1.0f;
        snapshot.level = 0.5f;
        QVERIFY(host.requestFrame(snapshot));
        QTRY_VERIFY(inFrame.load());
        QVERIFY(host.selectEffect(172));
        QVERIFY(!drawn.isNull()); // still drawn
        release = true;
        QVERIFY(thread.waitUntilIdle(5000));
        QTRY_VERIFY(drawn.isNull());
    }

    void colourNeedsAnEffect() {
        EffectHost host(m_idleThread, korvelin::EffectChoiceSettings(*m_settings));
        QVERIFY(!host.applyColour(QStringLiteral("#ff0000")));
        QVERIFY(!host.applyColour(QStringLiteral("MCOLOR")));

        QVERIFY(host.selectEffect(172));
        QVERIFY(host.applyColour(QStringLiteral("#0a0b0c")));
        QCOMPARE(host.currentEffect()->fixedColour(), QColor(10, 11, 12));
        QCOMPARE(int(host.currentEffect()->colorTyp.load()), 0);
        QVERIFY(host.applyColour(QStringLiteral("MCOLOR")));
        QCOMPARE(int(host.currentEffect()->colorTyp.load()), 1);
    }

    void parseColourText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::newRow("lower case") << "#ff8000" << true << 255 << 128 << 0;
        QTest::newRow("upper case") << "#0A0B0C" << true << 10 << 11 << 12;
        QTest::newRow("every # removed") << "#12#34#56" << true << 0x12 << 0x34 << 0x56;
        // Digits are read in pairs, and a missing or unreadable pair counts as 0 without spoiling
        // the others: "#zz10qq" still yields green 0x10.
        QTest::newRow("too short") << "#1234" << true << 0x12 << 0x34 << 0;
        QTest::newRow("not hexadecimal") << "#zz10qq" << true << 0 << 0x10 << 0;
        QTest::newRow("multicolour word") << "MCOLOR" << false << 0 << 0 << 0;
        // The # alone decides whether the text is a fixed colour, so six valid digits without it
        // are refused.
        QTest::newRow("no #") << "ff0000" << false << 0 << 0 << 0;
    }
    void parseColourText() {
        QFETCH(QString, text);
        QFETCH(bool, fixed);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        // Starting at 0 lets the refused rows expect 0 in all three channels.
        quint8 r = 0, g = 0, b = 0;
        QCOMPARE(korvelin::parseColourText(text, &r, &g, &b), fixed);
        QCOMPARE(int(r), red);
        QCOMPARE(int(g), green);
        QCOMPARE(int(b), blue);
    }

    // A request's snapshot is what the current effect draws; its frame leaves through the
    // host's page mirror.
    void requestDrawsTheSnapshotAndMirrorsThroughThePageMirror() {
        auto keyboard = offlineRecord(false);
        QAudionDrawThread::Sources sources;
        sources.currentDevice = [&keyboard] { return keyboard; };
        QAudionDrawThread thread(sources);
        EffectHost host(thread, korvelin::EffectChoiceSettings(*m_settings));
        QVERIFY(!host.requestFrame(AnalysisSnapshot())); // no effect yet
        QVERIFY(host.selectEffect(171));
        thread.frameSender().setSleeper([](int) {});

        AnalysisSnapshot snapshot;
        snapshot.bandCount = 1;
        snapshot.bands[0] = 1.0f;
        snapshot.level = 0.25f; // drawn at ten times: brightness 2.5 of 4
        QVERIFY(host.requestFrame(snapshot));
        QVERIFY(thread.waitUntilIdle(5000));

        QList<QByteArray> frames;
        connect(
            &host.pageMirror(), &korvelin::PageMirror::pageFrame, this,
            [&frames](const QByteArray& frame) { frames.append(frame); }, Qt::DirectConnection);
        QVERIFY(host.requestFrame(snapshot));
        QVERIFY(thread.waitUntilIdle(5000));
        QCOMPARE(frames.size(), 1);
        const QByteArray& frame = frames.first();
        QCOMPARE(frame.size(), 520);
        QCOMPARE(quint8(frame.at(519)), quint8(0xFF));
        // The first wheel colour (0, 5, 255) at a quarter, times 2.5 (wrapped at 4).
        QCOMPARE(keyColour(frame, 8), Rgb(0, 3, 159));
        thread.shutdown();
    }
};

QTEST_GUILESS_MAIN(TestEffectHost)
#include "tst_effecthost.moc"
