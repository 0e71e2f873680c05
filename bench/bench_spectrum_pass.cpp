// Time of the spectrum image analyser's work per capture turn.
//
//   bench_spectrum_pass [iterations]
//
// Cases: addPacket of a 480-frame stereo float block (48 kHz, 10 ms), and runPass (one
// 512-point real FFT, peaks, smoothing, the 64 x 256 colour table and image) in a still and
// in a moving colour mode. Each call is timed on its own; median and 99th percentile in
// microseconds.

#include "audio/SpectrumImageAnalyser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using korvelin::SpectrumImageAnalyser;

constexpr int kFrames = 480;

std::vector<std::vector<float>> makeBlocks(int count) {
    std::vector<std::vector<float>> blocks;
    for (int b = 0; b < count; ++b) {
        std::vector<float> samples;
        for (int f = 0; f < kFrames; ++f) {
            const double t = double(b * kFrames + f) / 48000.0;
            const float v =
                float(0.5 * std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 3100.0 * t));
            samples.push_back(v);
            samples.push_back(v);
        }
        blocks.push_back(std::move(samples));
    }
    return blocks;
}

void report(const char* name, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::size_t(q * double(micros.size() - 1))]; };
    std::printf("%-40s median %8.2f us   p99 %8.2f us   (%zu calls)\n", name, at(0.5), at(0.99),
                micros.size());
}

template <typename Call> std::vector<double> timeEach(long iterations, Call call) {
    std::vector<double> micros;
    micros.reserve(std::size_t(iterations));
    for (long i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        call(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

} // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    const auto blocks = makeBlocks(64);
    auto analyser = std::make_unique<SpectrumImageAnalyser>();

    auto packets = timeEach(iterations, [&](long i) {
        const auto& block = blocks[std::size_t(i) % blocks.size()];
        analyser->addPacket(block.data(), block.size(), kFrames);
    });
    report("addPacket, 480-frame stereo block", packets);

    for (int mode : {7, 4, 17}) {
        analyser->colourMode.store(mode);
        auto passes = timeEach(iterations, [&](long i) {
            const auto& block = blocks[std::size_t(i) % blocks.size()];
            analyser->addPacket(block.data(), block.size(), kFrames);
            analyser->runPass();
        });
        // The packet's share is measured above; the pass dominates.
        char name[64];
        std::snprintf(name, sizeof name, "addPacket + runPass, colour mode %d", mode);
        report(name, passes);
    }

    analyser->colourMode.store(5);
    auto passes = timeEach(iterations, [&](long) { analyser->runPass(); });
    report("runPass alone, colour mode 5", passes);
    // Keeps the work from being optimised away.
    std::printf("(check %u)\n", unsigned(analyser->pixel(63, 0) != 0xFFFFFFFF));
    return 0;
}
