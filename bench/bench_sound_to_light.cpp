// Sound to light: plays clicks into a PulseAudio/PipeWire sink and times each one until the
// first lit report reaches the virtual keyboard that this tool serves to Korvelin
// (korvelin --hid-emulator SOCKET). Run by bench_vs_cava.sh.
//
//   bench_sound_to_light music <file> <seconds>
//       writes the benchmark's music (stereo float32, 48 kHz, raw)
//   bench_sound_to_light keyboard <socket>
//       serves one cable keyboard 0300000000a4 until killed, counting reports
//   bench_sound_to_light delay <socket> <sink> <clicks> [--reopen|--pause] [--warmup S]
//       serves the same keyboard; after the warm-up plays <clicks> clicks 400 ms apart between
//       digital silence and prints the delays (median, p99). With --reopen every click gets a
//       stream of its own, so the capture has to resume for it; with --pause one stream is
//       corked between the clicks and uncorked for each, as a media player pauses.
//   bench_sound_to_light delay <socket> <sink> <clicks> --listen MS [--warmup S]
//       the sound server's own share, without Korvelin: the same clicks (stream kept open)
//       timed until they reach a plain record stream of the sink's monitor that asks for
//       fragments of MS milliseconds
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
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <random>
#include <string>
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

// A player that pauses as media players do: its low-latency stream stays, corked, between
// the clicks, and is uncorked for each one. The capture closes while nothing plays and opens
// again on the uncork; the sink keeps the stream's latency, so the click plays at once (a new
// stream per click lets PulseAudio's null sink render up to 2 s of silence ahead of it first).
class PausingPlayer {
public:
    explicit PausingPlayer(const char* sink) : m_sink(sink) {}
    ~PausingPlayer() {
        if (!m_loop)
            return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    bool open() {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0)
            return fail("mainloop");
        Lock lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "bench clicks");
        pa_context_set_state_callback(m_context, &PausingPlayer::signal, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return fail("pa_context_connect");
        for (pa_context_state_t state;
             (state = pa_context_get_state(m_context)) != PA_CONTEXT_READY;) {
            if (!PA_CONTEXT_IS_GOOD(state))
                return fail("context");
            pa_threaded_mainloop_wait(m_loop);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        m_stream = pa_stream_new(m_context, "clicks", &spec, nullptr);
        pa_stream_set_state_callback(m_stream, &PausingPlayer::streamSignal, this);
        pa_stream_set_write_callback(
            m_stream,
            [](pa_stream*, size_t, void* self) { static_cast<PausingPlayer*>(self)->wake(); },
            this);
        pa_buffer_attr attr;
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = std::uint32_t(-1);
        attr.tlength = std::uint32_t(kRate * kChannels * 4 / 100); // 10 ms
        const auto flags =
            pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                              PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(m_stream, m_sink, &attr, flags, nullptr, nullptr) < 0)
            return fail("pa_stream_connect_playback");
        for (pa_stream_state_t state; (state = pa_stream_get_state(m_stream)) != PA_STREAM_READY;) {
            if (!PA_STREAM_IS_GOOD(state))
                return fail("stream");
            pa_threaded_mainloop_wait(m_loop);
        }
        return true;
    }

    // Uncorks, writes `before`, notes the time, writes `sound` and `after`, drains and corks.
    bool play(const std::vector<float>& before, const std::vector<float>& sound,
              const std::vector<float>& after, Clock::time_point* played) {
        Lock lock(m_loop);
        if (!run(pa_stream_cork(m_stream, 0, &PausingPlayer::done, this)) || !write(before))
            return false;
        *played = Clock::now();
        return write(sound) && write(after) &&
               run(pa_stream_drain(m_stream, &PausingPlayer::done, this)) &&
               run(pa_stream_cork(m_stream, 1, &PausingPlayer::done, this));
    }

private:
    struct Lock {
        explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };
    static void signal(pa_context*, void* self) { static_cast<PausingPlayer*>(self)->wake(); }
    static void streamSignal(pa_stream*, void* self) { static_cast<PausingPlayer*>(self)->wake(); }
    static void done(pa_stream*, int, void* self) { static_cast<PausingPlayer*>(self)->wake(); }
    void wake() { pa_threaded_mainloop_signal(m_loop, 0); }
    bool fail(const char* what) {
        std::fprintf(stderr, "bench_sound_to_light: %s: %s\n", what,
                     m_context ? pa_strerror(pa_context_errno(m_context)) : "failed");
        return false;
    }
    bool run(pa_operation* op) {
        if (!op)
            return fail("operation");
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        pa_operation_unref(op);
        return true;
    }
    bool write(const std::vector<float>& samples) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
        std::size_t left = samples.size() * 4;
        while (left > 0) {
            const std::size_t room = pa_stream_writable_size(m_stream);
            if (room == std::size_t(-1))
                return fail("pa_stream_writable_size");
            if (room == 0) {
                pa_threaded_mainloop_wait(m_loop);
                continue;
            }
            const std::size_t n = std::min(room, left) / 8 * 8;
            if (n == 0) {
                pa_threaded_mainloop_wait(m_loop);
                continue;
            }
            if (pa_stream_write(m_stream, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return fail("pa_stream_write");
            bytes += n;
            left -= n;
        }
        return true;
    }

    const char* m_sink;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t at =
        std::min(values.size() - 1, std::size_t(std::ceil(p * values.size())) - 1);
    return values[at];
}

// Records the monitor of `sink` with fragments of `fragmentMs` while `on`, reading 5 ms
// pieces and noting when a loud piece arrives.
void listenToMonitor(const char* sink, int fragmentMs, const std::atomic<bool>& on,
                     std::mutex& mutex, std::vector<Clock::time_point>& heard) {
    constexpr int kFrames = kRate / 200;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(fragmentMs * kRate / 1000 * kChannels * 4);
    const std::string monitor = std::string(sink) + ".monitor";
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "bench monitor", PA_STREAM_RECORD, monitor.c_str(),
                                      "monitor", &spec, nullptr, &attr, &error);
    if (!stream) {
        std::fprintf(stderr, "bench_sound_to_light: monitor: %s\n", pa_strerror(error));
        return;
    }
    std::vector<float> piece(kFrames * kChannels);
    while (on.load() && pa_simple_read(stream, piece.data(), piece.size() * 4, &error) == 0) {
        const auto now = Clock::now();
        if (std::any_of(piece.begin(), piece.end(), [](float v) { return std::fabs(v) > 0.05f; })) {
            std::lock_guard lock(mutex);
            heard.push_back(now);
        }
    }
    pa_simple_free(stream);
}

// listenMs > 0: no keyboard is timed but a plain monitor stream with fragments of listenMs.
int delay(const char* socket, const char* sink, int clicks, bool reopen, bool pause, int listenMs,
          double warmup) {
    const bool listen = listenMs > 0;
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
    PausingPlayer pausing(sink);
    if (pause || listen)
        reopen = false;
    if (listen)
        pause = false;
    if (pause ? !pausing.open() : (!reopen && !player.open()))
        return 1;
    std::atomic<bool> listening{listen};
    std::thread listener;
    if (listen) // the player keeps its stream open, so the monitor never stops delivering
        listener =
            std::thread([&] { listenToMonitor(sink, listenMs, listening, mutex, litTimes); });
    const auto playSilence = [&](double seconds) {
        for (int i = 0; i < int(seconds * 200); ++i)
            if (!reopen && !pause)
                player.write(silence);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    playSilence(warmup);

    std::vector<Clock::time_point> played;
    for (int i = 0; i < clicks; ++i) {
        if (pause) {
            Clock::time_point at;
            if (!pausing.play(silence, click, silence, &at))
                return 1;
            played.push_back(at);
            playSilence(0.4);
            continue;
        }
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
    if (!reopen && !pause)
        playSilence(0.2);
    listening = false;
    if (listener.joinable())
        listener.join();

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
        bool pause = false;
        int listenMs = 0;
        double warmup = 5.0;
        for (int i = 5; i < argc; ++i) {
            if (std::strcmp(argv[i], "--reopen") == 0)
                reopen = true;
            else if (std::strcmp(argv[i], "--pause") == 0)
                pause = true;
            else if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc)
                listenMs = std::max(1, std::atoi(argv[++i]));
            else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc)
                warmup = std::atof(argv[++i]);
        }
        return delay(argv[2], argv[3], std::atoi(argv[4]), reopen, pause, listenMs, warmup);
    }
    std::fprintf(stderr,
                 "usage: bench_sound_to_light music <file> <seconds> | keyboard <socket> | "
                 "delay <socket> <sink> <clicks> [--reopen|--pause|--listen MS] [--warmup S]\n");
    return 2;
}
