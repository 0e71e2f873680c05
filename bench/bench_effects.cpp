// The sound-to-keys road of The Gurgling Stream, measured.
//
//   bench_effects road [seconds]   latency from a block's arrival to the last byte of its
//                                  report reaching the virtual keyboard (median, p99), and
//                                  frames per second, for a cable and a wireless keyboard
//   bench_effects cpu [seconds]    CPU time of the korvelin binary playing music into
//                                  type 172 on its built-in virtual keyboard
//
// The road runs in this process: blocks of music arrive every 10 ms as from the capture
// source, are analysed and published, and ask the draw thread for a frame exactly as the
// capture loop does; the virtual keyboard timestamps every decoded report.

#include "audio/SpectrumAnalysis.h"
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/HidDeviceRecord.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"
#include "effects/EffectFactory.h"
#include "effects/QAudioEffctBass.h"
#include "effects/QAudionDrawThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using korvelin::AnalysisSnapshot;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
// At 48000 frames a second, 480 frames last 10 ms. Both the "seconds * 100" block counts and the
// 10 ms schedule in runRoad depend on this ratio.
constexpr int kBlockFrames = 480; // 10 ms

// One 10 ms block of stereo 32-bit float "music" starting at frame `first`.
QByteArray musicBlock(qint64 first) {
    // A frame is two 4-byte floats, left then right, so a block takes 480 * 8 = 3840 bytes.
    QByteArray block(kBlockFrames * 8, '\0');
    for (int i = 0; i < kBlockFrames; ++i) {
        // Time comes from the absolute frame number, so the waves run on from one block to the
        // next without a jump at the border.
        const double t = double(first + i) / kRate;
        // The 2 Hz sine is rectified, so loudness swells four times a second between 0.25 and
        // 0.95. The tone weights add up to 1, which keeps samples inside -1..1.
        const double envelope = 0.25 + 0.7 * std::fabs(std::sin(2.0 * M_PI * 2.0 * t));
        const double sample = envelope * (0.6 * std::sin(2.0 * M_PI * 110.0 * t) +
                                          0.4 * std::sin(2.0 * M_PI * 880.0 * t));
        const float value = float(sample);
        qToLittleEndian<float>(value, block.data() + 8 * i);
        qToLittleEndian<float>(value, block.data() + 8 * i + 4);
    }
    return block;
}

// Takes its own copy because it sorts; the caller's list keeps its order. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank. With 4 values and p = 0.5 it takes int(0.5 * 3 + 0.5) = index 2,
    // the upper of the middle two; with 10 values and p = 0.99, int(9.41) = index 9, the largest.
    // The min keeps the index inside the list.
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

// The three counters can differ: blocks were fed in, requested were accepted by the draw thread,
// reports were decoded by the keyboard. latencyMs has an entry only for a report that found an
// arrival stamp waiting.
struct RoadResult {
    int blocks = 0;
    int requested = 0;
    int reports = 0;
    double seconds = 0.0;
    std::vector<double> latencyMs;
};

// Plays the music to one keyboard in real time: this thread analyses the blocks and requests
// frames, the draw thread sends them, and the report listener takes the times. Without a matching
// collection the result stays all zero.
RoadResult runRoad(korvelin::HidTransport& transport,
                   korvelin::vkbd::VirtualKeyboardServer& keyboards, int keyboard,
                   const QString& code, double seconds) {
    RoadResult result;
    // The vendor collection: the 520-byte feature one on cable, the 20-byte one on wireless.
    HidDevicePtr record;
    for (const QString& path : keyboards.collectionPaths(keyboard)) {
        HidDevicePtr candidate = korvelin::hidOpenPath(transport, path);
        if (candidate &&
            (candidate->featureReportLength == 520 ||
             (candidate->inputReportLength == 20 && candidate->outputReportLength == 20))) {
            record = candidate;
            break;
        }
        // A collection that does not match is closed before the next path is tried; the matching
        // one stays open until the end of the run.
        korvelin::hidClose(candidate.get());
    }
    if (!record) {
        std::fprintf(stderr, "no lighting collection for %s\n", qPrintable(code));
        return result;
    }
    record->linkKind = record->featureReportLength == 520 ? HidDeviceRecord::kLinkCable
                                                          : HidDeviceRecord::kLinkWireless;
    record->reportId = 6;

    std::shared_ptr<QAudioEffctBass> effect = korvelin::createEffect(172, {code});

    QAudionDrawThread::Sources sources;
    sources.currentDevice = [record] { return record; };
    QAudionDrawThread draw(sources);
    // The page copy is part of every frame's cost; a stand-in receiver drops it.
    draw.setPageMirror([](const QByteArray&) {});

    // Arrival time of the block whose frame is under way, or -1 when none is waiting. This thread
    // sets it and the report listener takes it.
    std::atomic<qint64> pendingArrival{-1};
    std::mutex resultMutex;
    keyboards.clearReports();
    keyboards.setReportListener([&](const korvelin::vkbd::ReceivedReport&) {
        const qint64 now = Clock::now().time_since_epoch().count();
        // Taking the stamp and resetting it is one atomic step, so one arrival is timed at most
        // once. Further reports before the next stamp only raise the report count.
        const qint64 arrival = pendingArrival.exchange(-1);
        std::lock_guard lock(resultMutex);
        ++result.reports;
        // Both stamps come from the same steady clock and count nanoseconds, so a difference of
        // 2500000 gives 2.5 ms.
        if (arrival >= 0)
            result.latencyMs.push_back(double(now - arrival) / 1e6);
    });

    korvelin::SpectrumAnalysis analysis;
    korvelin::AudioFormat format;
    // These fields must describe exactly what musicBlock writes: stereo, 32-bit float, 48 kHz.
    format.formatTag = korvelin::kFormatTagFloat;
    format.channels = 2;
    format.sampleRate = kRate;
    format.bitsPerSample = 32;
    analysis.setFormat(format);

    const Clock::time_point start = Clock::now();
    const int blocks = int(seconds * 100);
    for (int i = 0; i < blocks; ++i) {
        // Each deadline is counted from the start, not from the previous block, so working time
        // does not add up to drift: block 3 is due at 30 ms however long block 2 took. A late
        // block follows without a pause.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
        const QByteArray block = musicBlock(qint64(i) * kBlockFrames);
        // Stamped after the music is generated but before it is analysed, so the latency includes
        // the analysis and leaves out the cost of making the test signal.
        const qint64 arrival = Clock::now().time_since_epoch().count();
        analysis.analysePacket(reinterpret_cast<const std::uint8_t*>(block.constData()),
                               size_t(block.size()), kBlockFrames);
        AnalysisSnapshot snapshot;
        snapshot.level = analysis.level;
        snapshot.bandCount = analysis.bandCount;
        std::copy(analysis.bands.begin(), analysis.bands.end(), snapshot.bands);
        ++result.blocks;
        // Only this thread asks, so an idle draw thread takes the request. The stamp goes
        // first: the report may arrive before the call returns.
        if (!analysis.samePacket && !draw.isBusy()) {
            pendingArrival.store(arrival);
            if (draw.drawCurrent(effect, snapshot))
                ++result.requested;
        }
    }
    // Lets the last frame reach the keyboard, for at most 5 s, while the listener still counts.
    // The time measured below includes this wait.
    draw.waitUntilIdle(5000);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The listener refers to locals of this function, while the keyboard server outlives it, so it
    // has to be removed before returning. The draw thread is then shut down before the device it
    // draws to is closed.
    keyboards.setReportListener({});
    draw.shutdown();
    korvelin::hidClose(record.get());
    return result;
}

int benchRoad(double seconds) {
    QTemporaryDir dir;
    // Set before the data folder is looked up and the resources are initialised, so that paths
    // derived from it fall in the temporary folder, which is deleted on return.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    QDir().mkpath(korvelin::programDataFolder());
    korvelin::initResources();

    korvelin::vkbd::VirtualKeyboardServer keyboards;
    QString error;
    if (!keyboards.start(dir.filePath(QStringLiteral("vkbd.sock")), &error)) {
        std::fprintf(stderr, "virtual keyboard: %s\n", qPrintable(error));
        return 1;
    }
    const int cable = keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
    const int wireless =
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::wireless("0300000000cd"));
    korvelin::VirtualHidTransport transport(keyboards.socketPath());

    std::printf("road: %.0f s of music per link, blocks every 10 ms\n", seconds);
    std::printf("%-9s %8s %9s %9s %8s %12s %9s\n", "link", "blocks", "frames", "reports", "fps",
                "median ms", "p99 ms");
    // The codes repeat those given to addKeyboard above, because runRoad passes them to the
    // effect; keep the two in step.
    const struct {
        const char* name;
        int keyboard;
        const char* code;
    } links[] = {{"cable", cable, "0300000000a4"}, {"wireless", wireless, "0300000000cd"}};
    for (const auto& link : links) {
        const RoadResult r =
            runRoad(transport, keyboards, link.keyboard, QString::fromLatin1(link.code), seconds);
        // The fps column is reports received over time, not frames requested.
        std::printf("%-9s %8d %9d %9d %8.1f %12.2f %9.2f\n", link.name, r.blocks, r.requested,
                    r.reports, r.seconds > 0 ? r.reports / r.seconds : 0.0,
                    percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99));
    }
    return 0;
}

// --- CPU time of the whole program ---------------------------------------------------------

bool writeMusicFile(const QString& path, double seconds) {
    QByteArray data;
    const int blocks = int(seconds * 100);
    for (int i = 0; i < blocks; ++i)
        data += musicBlock(qint64(i) * kBlockFrames);
    QByteArray header = "RIFF";
    // WAV numbers are little-endian. The explicit length keeps zero bytes that a C string would
    // cut off.
    auto u32 = [](quint32 v) {
        char b[4];
        qToLittleEndian<quint32>(v, b);
        return QByteArray(b, 4);
    };
    auto u16 = [](quint16 v) {
        char b[2];
        qToLittleEndian<quint16>(v, b);
        return QByteArray(b, 2);
    };
    // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36, plus the
    // samples. Format tag 3 is IEEE float; a frame is 8 bytes, so the byte rate is 48000 * 8 =
    // 384000.
    header += u32(quint32(36 + data.size())) + "WAVE" + "fmt " + u32(16) + u16(3) + u16(2) +
              u32(kRate) + u32(kRate * 8) + u16(8) + u16(32) + "data" + u32(quint32(data.size()));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(header + data) > 0;
}

// utime + stime of a process, in seconds.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1.0;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last ')'. Field n then has index n - 3, which puts utime at 11 and stime at
    // 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    const double ticks = double(fields.value(11).toLongLong() + fields.value(12).toLongLong());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Handles Qt events while it polls, which is what lets the socket callbacks in benchCpu run. The
// condition is checked once more after the deadline, so a last-moment success still counts.
bool waitFor(const std::function<bool()>& done, int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done() && Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

int benchCpu(double seconds) {
    const QString binary =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../src/korvelin");
    if (!QFile::exists(binary)) {
        std::fprintf(stderr, "build korvelin first (%s)\n", qPrintable(binary));
        return 1;
    }
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("music.wav"));
    if (!writeMusicFile(wav, 20.0))
        return 1;
    // Listening on port 0 makes the system pick a free port; the probe is closed again so that
    // korvelin can listen there.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();

    QProcess korvelin;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Data, config and runtime folders all point into the temporary folder, to keep the run apart
    // from the user's own. The offscreen platform does without a display.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    korvelin.setProcessEnvironment(env);
    korvelin.start(binary, {QStringLiteral("--port"), QString::number(port),
                            QStringLiteral("--virtual-keyboard"), QStringLiteral("0300000000a4"),
                            QStringLiteral("--audio-file"), wav});
    if (!korvelin.waitForStarted(5000))
        return 1;

    QWebSocket page;
    QStringList replies;
    int frames = 0;
    QObject::connect(&page, &QWebSocket::textMessageReceived,
                     [&](const QString& text) { replies << text; });
    QObject::connect(&page, &QWebSocket::binaryMessageReceived,
                     [&](const QByteArray&) { ++frames; });
    // The program may not be listening yet when the first attempt is made. A failed attempt falls
    // back to the unconnected state, and the next poll opens again; while connecting, it just
    // waits.
    const bool connected = waitFor(
        [&] {
            if (page.state() == QAbstractSocket::ConnectedState)
                return true;
            if (page.state() == QAbstractSocket::UnconnectedState)
                page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            return false;
        },
        10000);
    if (!connected) {
        std::fprintf(stderr, "korvelin did not answer: %s\n", korvelin.readAll().constData());
        korvelin.kill();
        return 1;
    }
    page.sendTextMessage(QStringLiteral(
        "{\"Cmd\":\"ChangeDevice\",\"CmdId\":1,\"Data\":{\"Uuid\":\"0x0300000000a4\","
        "\"ConnectType\":\"Cable\",\"Vid\":\"1209\",\"Pid\":\"0007\"}}"));
    page.sendTextMessage(
        QStringLiteral("{\"Cmd\":\"ChangeEffect\",\"CmdId\":2,\"Data\":{\"Mode\":172}}"));
    // One reply is expected for each of the two commands, so measuring starts once the device and
    // effect have been answered, or after 10 s.
    waitFor([&] { return replies.size() >= 2; }, 10000);
    for (const QString& reply : std::as_const(replies))
        std::printf("reply: %s\n", qPrintable(reply));

    // The baseline is read only now, so start-up and connecting are not charged to the effect.
    // Only the child process is read; the polling in waitFor costs this process and stays out of
    // the figure.
    const double before = cpuSeconds(korvelin.processId());
    const int framesBefore = frames;
    const Clock::time_point start = Clock::now();
    // The limit is a second longer than the measurement, so normally the condition ends the wait.
    waitFor([&] { return Clock::now() - start >= std::chrono::duration<double>(seconds); },
            int(seconds * 1000) + 1000);
    const double after = cpuSeconds(korvelin.processId());
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, 3 s of CPU in 30 s is 10 % of one core; busy threads on several cores can take
    // it past 100.
    std::printf("cpu: %.2f s of CPU over %.1f s of music (%.1f %% of one core); %d frames to the "
                "page (%.1f per second)\n",
                after - before, wall, 100.0 * (after - before) / wall, frames - framesBefore,
                (frames - framesBefore) / wall);
    page.sendTextMessage(QStringLiteral("quit"));
    // No event loop runs after this, so the message is pushed out by hand before the blocking wait
    // for the exit.
    page.flush();
    if (!korvelin.waitForFinished(5000)) {
        korvelin.kill();
        korvelin.waitForFinished(2000);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString what = args.value(1, QStringLiteral("road"));
    // The default length depends on the mode. Text that is not a number becomes 0.
    const double seconds = args.value(2, what == QLatin1String("cpu") ? "30" : "10").toDouble();
    if (what == QLatin1String("road"))
        return benchRoad(seconds);
    if (what == QLatin1String("cpu"))
        return benchCpu(seconds);
    std::fprintf(stderr, "usage: bench_effects road|cpu [seconds]\n");
    return 2;
}
