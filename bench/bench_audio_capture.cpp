// CPU cost of a running capture: the loopback of the default sink read and analysed block by
// block, as while an effect is chosen (no effect draws here; frame requests are counted).
// Run by bench_audio_cpu.sh against its own PulseAudio server.
//
//   bench_audio_capture capture <seconds>          capture for that long, print CPU time
//   bench_audio_capture tone <file> <seconds>      write a stereo float32 48 kHz test tone

#include "audio/QNotificationClient.h"
#include "audio/source/PulseLoopbackSource.h"

#include <QCoreApplication>
#include <QFile>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int writeTone(const char* path, double seconds) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    const long frames = long(48000 * seconds);
    QByteArray chunk;
    for (long f = 0; f < frames; ++f) {
        const double t = double(f) / 48000.0;
        // A chord with a slow swell, so blocks never repeat.
        const float v =
            float((0.3 + 0.2 * std::sin(2 * M_PI * 0.5 * t)) *
                  (std::sin(2 * M_PI * 221.0 * t) + 0.5 * std::sin(2 * M_PI * 1327.0 * t)));
        chunk.append(reinterpret_cast<const char*>(&v), 4);
        chunk.append(reinterpret_cast<const char*>(&v), 4);
        if (chunk.size() >= 1 << 20) {
            file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
    return 0;
}

int capture(double seconds) {
    QNotificationClient client(std::make_unique<korvelin::PulseLoopbackSource>());
    if (!client.hasAudioClient()) {
        std::fprintf(stderr, "bench_audio_capture: no PulseAudio sink to capture\n");
        return 1;
    }
    client.startCapture();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // settle
    const double cpu0 = cpuSeconds();
    const quint64 blocks0 = client.analysedBlocks();
    const quint64 frames0 = client.frameRequests();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    const quint64 blocks = client.analysedBlocks() - blocks0;
    const quint64 frames = client.frameRequests() - frames0;
    client.stopCapture();
    std::printf("capture: %.3f s CPU in %.1f s (%.2f %% of one core), %llu blocks analysed, %llu "
                "frame requests\n",
                cpu, wall, 100.0 * cpu / wall, static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(frames));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "tone") == 0)
        return writeTone(argv[2], std::atof(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "capture") == 0)
        return capture(std::atof(argv[2]));
    std::fprintf(stderr, "usage: bench_audio_capture capture <seconds> | tone <file> <seconds>\n");
    return 2;
}
