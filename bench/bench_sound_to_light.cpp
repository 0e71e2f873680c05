// Sound to light: plays clicks into a PulseAudio/PipeWire sink and times each one until the
// first lit report reaches the virtual keyboard that this tool serves to Korvelin
// (korvelin --hid-emulator SOCKET). Run by bench_vs_cava.sh.
//
//   bench_sound_to_light music <file> <seconds>
//       writes the benchmark's music (stereo float32, 48 kHz, raw)
//   bench_sound_to_light keyboard <socket>
//       serves one cable keyboard 0300000000a4 until killed, counting reports
//   bench_sound_to_light delay <socket> <sink> <clicks> [--reopen] [--warmup S]
//       serves the same keyboard; after the warm-up plays <clicks> clicks 400 ms apart between
//       digital silence and prints the delays (median, p99). With --reopen every click gets a
//       stream of its own, so the capture has to resume for it.
//
// A click counts as played when the player starts writing it into its stream, behind at most
// 10 ms of buffered silence (a null sink renders ahead of any clock, so there is no later
// moment to take; the delays are at most 10 ms too long).

#include "device/hid/virtual/VirtualKeyboard.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::VirtualKeyboardServer;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
const char* const kCode = "0300000000a4";

int writeMusic(const char* path, double seconds) {
    // A drum pattern under a bass line and chords at 120 beats a minute, with a hiss of
    // hi-hat noise: every block differs, loud and quiet parts alternate as in songs.
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    std::minstd_rand noise(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const long frames = long(kRate * seconds);
    const double bassNotes[] = {55.0, 55.0, 73.42, 82.41, 65.41, 65.41, 49.0, 61.74};
    std::vector<float> chunk;
    chunk.reserve(1 << 18);
    for (long f = 0; f < frames; ++f) {
        const double t = double(f) / kRate;
        const double beat = std::fmod(t, 0.5);    // quarter notes
        const double eighth = std::fmod(t, 0.25); // hi-hat
        const int bar = int(t / 2.0) % 8;
        const double kick = std::exp(-beat * 25.0) *
                            std::sin(2 * M_PI * (50.0 + 90.0 * std::exp(-beat * 40.0)) * t);
        const double hat = std::exp(-eighth * 60.0) * 0.15 * uniform(noise);
        const double bass = 0.3 * std::sin(2 * M_PI * bassNotes[bar] * t);
        const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.125 * t);
        const double chord =
            0.12 * swell *
            (std::sin(2 * M_PI * 261.63 * t) + std::sin(2 * M_PI * 329.63 * t) +
             std::sin(2 * M_PI * 392.0 * t) + 0.5 * std::sin(2 * M_PI * 1568.0 * t));
        const float left = float(0.5 * (kick + hat + bass + chord));
        const float right = float(0.5 * (kick + hat + bass) + 0.4 * chord);
        chunk.push_back(left);
        chunk.push_back(right);
        if (chunk.size() >= (1u << 18)) {
            file.write(reinterpret_cast<const char*>(chunk.data()), qint64(chunk.size() * 4));
            chunk.clear();
        }
    }
    file.write(reinterpret_cast<const char*>(chunk.data()), qint64(chunk.size() * 4));
    return 0;
}

bool lit(const ReceivedReport& report) {
    return std::any_of(report.leds.begin(), report.leds.end(),
                       [](const korvelin::vkbd::Rgb& c) { return c.r || c.g || c.b; });
}

int serveKeyboard(VirtualKeyboardServer& keyboards, const char* socket) {
    QString error;
    if (!keyboards.start(QString::fromLocal8Bit(socket), &error)) {
        std::fprintf(stderr, "bench_sound_to_light: %s\n", qPrintable(error));
        return 1;
    }
    keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QString::fromLatin1(kCode)));
    keyboards.setReportLimit(16);
    return 0;
}

class Player {
public:
    explicit Player(const char* sink) : m_sink(sink) {}
    ~Player() { close(); }
    bool open() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        // A short buffer, as a game or a player with low latency would use.
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(kRate * kChannels * 4 / 100); // 10 ms
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        int error = 0;
        m_simple = pa_simple_new(nullptr, "bench clicks", PA_STREAM_PLAYBACK, m_sink, "clicks",
                                 &spec, nullptr, &attr, &error);
        if (!m_simple)
            std::fprintf(stderr, "bench_sound_to_light: pa_simple_new: %s\n", pa_strerror(error));
        return m_simple != nullptr;
    }
    void close() {
        if (m_simple) {
            pa_simple_drain(m_simple, nullptr);
            pa_simple_free(m_simple);
        }
        m_simple = nullptr;
    }
    bool write(const std::vector<float>& samples) {
        int error = 0;
        return pa_simple_write(m_simple, samples.data(), samples.size() * 4, &error) == 0;
    }

private:
    const char* m_sink;
    pa_simple* m_simple = nullptr;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t at =
        std::min(values.size() - 1, std::size_t(std::ceil(p * values.size())) - 1);
    return values[at];
}

int delay(const char* socket, const char* sink, int clicks, bool reopen, double warmup) {
    VirtualKeyboardServer keyboards;
    std::mutex mutex;
    std::vector<Clock::time_point> litTimes;
    keyboards.setReportListener([&](const ReceivedReport& report) {
        const auto now = Clock::now();
        if (!lit(report))
            return;
        std::lock_guard lock(mutex);
        litTimes.push_back(now);
    });
    if (serveKeyboard(keyboards, socket) != 0)
        return 1;

    constexpr int kChunkFrames = kRate / 200;     // 5 ms
    constexpr int kClickFrames = kRate * 6 / 100; // 60 ms, a drum hit
    const std::vector<float> silence(kChunkFrames * kChannels, 0.0f);
    std::vector<float> click(kClickFrames * kChannels);
    for (int f = 0; f < kClickFrames; ++f) {
        const float v = float(0.8 * std::exp(-f / 1200.0) * std::sin(2 * M_PI * 180.0 * f / kRate));
        click[2 * f] = click[2 * f + 1] = v;
    }

    Player player(sink);
    if (!reopen && !player.open())
        return 1;
    const auto playSilence = [&](double seconds) {
        for (int i = 0; i < int(seconds * 200); ++i)
            if (!reopen)
                player.write(silence);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    playSilence(warmup);

    std::vector<Clock::time_point> played;
    for (int i = 0; i < clicks; ++i) {
        if (reopen && !player.open())
            return 1;
        if (reopen)
            player.write(silence);
        played.push_back(Clock::now());
        player.write(click);
        if (reopen) {
            player.write(silence);
            player.close(); // drains: the click has been played
            playSilence(0.4);
        } else {
            playSilence(0.4);
        }
    }
    if (!reopen)
        playSilence(0.2);

    std::vector<double> delays;
    int missed = 0;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < played.size(); ++i) {
            const auto from = played[i];
            const auto until = i + 1 < played.size() ? played[i + 1] : Clock::time_point::max();
            auto hit =
                std::find_if(litTimes.begin(), litTimes.end(),
                             [&](const Clock::time_point& t) { return t > from && t < until; });
            if (hit == litTimes.end()) {
                ++missed;
                continue;
            }
            delays.push_back(
                std::max(0.0, std::chrono::duration<double, std::milli>(*hit - played[i]).count()));
        }
    }
    std::printf("%zu clicks timed, %d without a lit report; median %.1f ms, p99 %.1f ms, max %.1f "
                "ms\n",
                delays.size(), missed, percentile(delays, 0.5), percentile(delays, 0.99),
                percentile(delays, 1.0));
    return delays.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "music") == 0)
        return writeMusic(argv[2], std::atof(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "keyboard") == 0) {
        VirtualKeyboardServer keyboards;
        if (serveKeyboard(keyboards, argv[2]) != 0)
            return 1;
        return app.exec(); // until killed
    }
    if (argc >= 5 && std::strcmp(argv[1], "delay") == 0) {
        bool reopen = false;
        double warmup = 5.0;
        for (int i = 5; i < argc; ++i) {
            if (std::strcmp(argv[i], "--reopen") == 0)
                reopen = true;
            else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc)
                warmup = std::atof(argv[++i]);
        }
        return delay(argv[2], argv[3], std::atoi(argv[4]), reopen, warmup);
    }
    std::fprintf(stderr, "usage: bench_sound_to_light music <file> <seconds> | keyboard <socket> | "
                         "delay <socket> <sink> <clicks> [--reopen] [--warmup S]\n");
    return 2;
}
