// The capture listens only while something plays into the default sink: with an effect chosen
// and nothing playing the monitor stream is closed, so the sink suspends (PipeWire ignores the
// "do not inhibit" flag of a monitor stream) and Korvelin sleeps; a player starting, a new
// default sink and a restarted server bring the blocks back. Run on a private PulseAudio, and
// on a private PipeWire both through its PulseAudio server and natively (skipped where it
// cannot start).

#include "HandlerThreads.h"
#include "LoopbackSources.h"
#include "PulseServer.h"
#include "TestSupport.h"

#include "audio/QNotificationClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>
#include <thread>

using korvelin::AnalysisSnapshot;
using korvelin::LoopbackSource;
using testsupport::callbackThread;
using testsupport::currentSink;
using testsupport::listening;
using testsupport::PulseServer;

namespace {

const QString kSinkA = QStringLiteral("korvelin_a"); // 48 kHz stereo
const QString kSinkB = QStringLiteral("korvelin_b"); // 44.1 kHz mono
constexpr int kSuspendSeconds = 1;

// Context switches of this process's capture thread so far (each wake-up is one), -1 when it
// cannot be found.
qint64 captureThreadSwitches() {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "korvelin-capt")
            continue;
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        qint64 switches = 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.contains("ctxt_switches:"))
                switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        return switches;
    }
    return -1;
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// The sound server and its tools are started with fork and exec while capture threads run.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

class TestCapturePause : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void nothingPlayingLetsTheSinkSuspend();
    void playerStartingMakesFramesFlow();
    void defaultSinkSwitchIsFollowed();
    void serverRestartIsSurvived();
    void muteStopsFrameRequests();

private:
    PulseServer* server();
    // Waits until the capture has settled without a stream and the sink is suspended.
    bool waitUntilAsleep(QNotificationClient& client, const QString& sink);

    std::unique_ptr<testsupport::TempHome> m_home;
    std::unique_ptr<PulseServer> m_pulse;
    std::unique_ptr<PulseServer> m_pipeWire;
    QString m_pipeWireMissing;
};

void TestCapturePause::initTestCase_data() {
    QTest::addColumn<bool>("pipeWire");
    QTest::addColumn<bool>("native");
    QTest::newRow("PulseAudio") << false << false;
    QTest::newRow("PipeWire") << true << false;
    QTest::newRow("PipeWire native") << true << true;
}

void TestCapturePause::initTestCase() {
    m_home = std::make_unique<testsupport::TempHome>();
    m_home->dataFolder();
}

PulseServer* TestCapturePause::server() {
    QFETCH_GLOBAL(bool, pipeWire);
    // One server of each kind, made on first use; the other kind's is ended first, since
    // each sets PULSE_SERVER for this process.
    std::unique_ptr<PulseServer>& wanted = pipeWire ? m_pipeWire : m_pulse;
    std::unique_ptr<PulseServer>& other = pipeWire ? m_pulse : m_pipeWire;
    if (wanted)
        return wanted.get();
    if (pipeWire && !m_pipeWireMissing.isEmpty())
        return nullptr;
    other.reset();
    PulseServer::Options options;
    options.kind = pipeWire ? PulseServer::Kind::PipeWire : PulseServer::Kind::PulseAudio;
    options.keepSinksAwake = false;
    options.suspendSeconds = kSuspendSeconds;
    if (QString missing = PulseServer::missingTools(options.kind); !missing.isEmpty()) {
        m_pipeWireMissing = missing + QStringLiteral(" not installed");
        return nullptr;
    }
    wanted = std::make_unique<PulseServer>(
        std::vector<PulseServer::Sink>{{kSinkA, 48000, 2}, {kSinkB, 44100, 1}}, options);
    if (!wanted->start()) {
        const QByteArray log = wanted->log();
        wanted.reset();
        if (pipeWire) {
            m_pipeWireMissing = QStringLiteral("PipeWire did not start: ") + QString::fromUtf8(log);
            return nullptr;
        }
        qWarning("%s", log.constData());
    }
    return wanted.get();
}

void TestCapturePause::init() {
    QFETCH_GLOBAL(bool, pipeWire);
    QFETCH_GLOBAL(bool, native);
    if (native && !KORVELIN_WITH_PIPEWIRE)
        QSKIP("built without libpipewire-0.3");
    PulseServer* s = server();
    if (!s && pipeWire)
        QSKIP(qPrintable(m_pipeWireMissing));
    if (!s && PulseServer::missingTools(PulseServer::Kind::PulseAudio).size())
        QSKIP("pulseaudio is not installed (packages pulseaudio, pulseaudio-utils)");
    QVERIFY(s);
    // The previous test may have moved the default, or restarted the server.
    QVERIFY(s->makeDefault(kSinkA));
}

void TestCapturePause::cleanup() {
    PulseServer* s = (m_pipeWire ? m_pipeWire : m_pulse).get();
    if (!s)
        return;
    s->stopPlaying();
    if (s->isRunning()) {
        s->makeDefault(kSinkA);
        s->pactl({QStringLiteral("set-sink-mute"), kSinkA, QStringLiteral("0")});
    }
}

bool TestCapturePause::waitUntilAsleep(QNotificationClient& client, const QString& sink) {
    LoopbackSource* source = client.source();
    QElapsedTimer clock;
    clock.start();
    // The session manager's idle time-out, and a margin for a busy machine.
    while (clock.elapsed() < (kSuspendSeconds + 8) * 1000) {
        if (!listening(source) && server()->recordStreams() == 0 &&
            server()->sinkState(sink) == QLatin1String("SUSPENDED"))
            return true;
        QTest::qWait(100);
    }
    qWarning("listening %d, record streams %d, sink %s", int(listening(source)),
             server()->recordStreams(), qPrintable(server()->sinkState(sink)));
    return false;
}

void TestCapturePause::nothingPlayingLetsTheSinkSuspend() {
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    QVERIFY(client.hasAudioClient());
    client.startCapture();
    QVERIFY(waitUntilAsleep(client, kSinkA));
    // The capture thread waits for the server without a block to read, and without waking.
    const quint64 blocks = client.analysedBlocks();
    const qint64 switches = captureThreadSwitches();
    QVERIFY(switches >= 0);
    QTest::qWait(300);
    QCOMPARE(client.analysedBlocks(), blocks);
    QCOMPARE(captureThreadSwitches(), switches);
    QCOMPARE(client.captureState(), QNotificationClient::kCaptureRunning);
    QVERIFY(client.stopCapture());
}

void TestCapturePause::playerStartingMakesFramesFlow() {
    testsupport::HandlerThreads handler;
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    LoopbackSource* source = client.source();
    handler.attach(client);
    client.startCapture();
    QVERIFY(waitUntilAsleep(client, kSinkA));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(server()->play(kSinkA, PulseServer::sine(997, 0.5, 48000, 2, 10), 48000, 2));
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= 1, 5000);
    qInfo("first frame request %lld ms after the player started", clock.elapsed());
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= 10, 3000);
    const AnalysisSnapshot sound = client.latestAnalysis();
    QVERIFY(sound.level > 0.0f);

    // The player goes: the stream closes again and the sink may sleep.
    server()->stopPlaying();
    QVERIFY(waitUntilAsleep(client, kSinkA));
    QVERIFY(client.stopCapture());
    // The server's thread only handed the blocks over; the frames were asked for (and would
    // have been drawn and written) on the capture thread.
    const QString misplaced = handler.misplaced(client.captureThread(), callbackThread(source));
    QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
}

void TestCapturePause::defaultSinkSwitchIsFollowed() {
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    LoopbackSource* source = client.source();
    client.startCapture();
    // Something plays, but on the sink that is not the default one.
    QVERIFY(server()->play(kSinkB, PulseServer::sine(660, 0.5, 44100, 1, 10), 44100, 1));
    QVERIFY(waitUntilAsleep(client, kSinkA));

    QVERIFY(server()->pactl({QStringLiteral("set-default-sink"), kSinkB}));
    QTRY_COMPARE_WITH_TIMEOUT(currentSink(source), kSinkB, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(listening(source), 3000);
    const quint64 requests = client.frameRequests();
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= requests + 5, 3000);

    // (Moving the default back would move the player along with it: servers move streams
    // that follow the default, so there is no silent sink to go back to.)
    QVERIFY(client.stopCapture());
}

void TestCapturePause::serverRestartIsSurvived() {
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    client.startCapture();
    QVERIFY(server()->play(kSinkA, PulseServer::sine(997, 0.5, 48000, 2, 10), 48000, 2));
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= 5, 5000);

    server()->stopPlaying();
    server()->kill();
    QTRY_VERIFY_WITH_TIMEOUT(!client.hasAudioClient(), 3000);
    const bool back = server()->start();
    QFETCH_GLOBAL(bool, pipeWire);
    // WirePlumber now and then brings a restarted PipeWire back without a default sink for
    // many seconds; there is nothing to follow then.
    if (!back && pipeWire && server()->log().contains("default sink stays"))
        QSKIP("PipeWire came back without a default sink");
    QVERIFY2(back, server()->log().constData());
    QTRY_VERIFY_WITH_TIMEOUT(client.hasAudioClient(), 3000);
    const quint64 requests = client.frameRequests();
    QVERIFY(server()->play(kSinkA, PulseServer::sine(997, 0.5, 48000, 2, 10), 48000, 2));
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= requests + 5, 5000);
    QVERIFY(client.stopCapture());
}

void TestCapturePause::muteStopsFrameRequests() {
    QFETCH_GLOBAL(bool, native);
    QNotificationClient client(testsupport::makeLoopbackSource(native));
    client.startCapture();
    QVERIFY(server()->play(kSinkA, PulseServer::sine(997, 0.5, 48000, 2, 10), 48000, 2));
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= 10, 5000);

    QVERIFY(server()->pactl({QStringLiteral("set-sink-mute"), kSinkA, QStringLiteral("1")}));
    QTRY_VERIFY_WITH_TIMEOUT(client.muted(), 3000);
    const quint64 requests = client.frameRequests();
    const quint64 blocks = client.analysedBlocks();
    QTest::qWait(400);
    QVERIFY(client.analysedBlocks() >= blocks + 20); // capture goes on
    QCOMPARE(client.frameRequests(), requests);      // but asks for no frames

    QVERIFY(server()->pactl({QStringLiteral("set-sink-mute"), kSinkA, QStringLiteral("0")}));
    QTRY_VERIFY_WITH_TIMEOUT(!client.muted(), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(client.frameRequests() >= requests + 10, 3000);
    QVERIFY(client.stopCapture());
}

QTEST_GUILESS_MAIN(TestCapturePause)
#include "tst_capturepause.moc"
