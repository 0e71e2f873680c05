// Time per block of the analysis.
//
//   bench_audio_analysis [iterations]
//
// Cases: the 480-frame stereo float block of a 48 kHz output (L = 60, three FFTs of 64, 64
// and 32 points), the largest left channel (L = 256: 256, 256 and 128 points), and a repeated
// block (only the byte sum). Blocks differ from one call to the next, as captured music does.

#include "audio/SpectrumAnalysis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::vector<std::uint8_t>> makeBlocks(int count, int channels, int frames) {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (int b = 0; b < count; ++b) {
        std::vector<float> samples;
        for (int f = 0; f < frames; ++f) {
            const double t = double(b * frames + f) / 48000.0;
            const float v =
                float(0.5 * std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 3100.0 * t));
            for (int c = 0; c < channels; ++c)
                samples.push_back(v);
        }
        std::vector<std::uint8_t> bytes(samples.size() * 4);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        blocks.push_back(std::move(bytes));
    }
    return blocks;
}

void run(const char* name, korvelin::AudioFormat format, std::uint32_t frameCount,
         const std::vector<std::vector<std::uint8_t>>& blocks, long iterations) {
    korvelin::SpectrumAnalysis analysis;
    analysis.setFormat(format);
    std::vector<double> rounds;
    float sink = 0; // keeps the work from being optimised away
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (long i = 0; i < iterations; ++i) {
            const auto& block = blocks[std::size_t(i) % blocks.size()];
            analysis.analysePacket(block.data(), block.size(), frameCount);
            sink += analysis.level;
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        rounds.push_back(ns / double(iterations));
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%-44s median %8.0f ns/block   best %8.0f ns/block   (bands %d, check %g)\n", name,
                rounds[2], rounds[0], int(analysis.bandCount), double(sink > 0));
}

} // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
    const auto stereo = makeBlocks(64, 2, 480);
    const auto mono = makeBlocks(64, 1, 1024);
    run("480-frame stereo float (48 kHz, 10 ms)", {3, 2, 48000, 32}, 480, stereo, iterations);
    run("largest left channel (mono float, L = 256)", {3, 1, 48000, 32}, 4096, mono, iterations);
    const std::vector<std::vector<std::uint8_t>> same(1, stereo.front());
    run("repeated block (byte sum only)", {3, 2, 48000, 32}, 480, same, iterations);
    return 0;
}
