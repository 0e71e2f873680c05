#pragma once
// The picture behind the Dynamic Spectrum effect: a 64 x 256 image of a bar spectrum in one
// of 21 colour modes, with a level indicator in its top row. No Qt, no audio server: the
// capture loop feeds it blocks and runs one pass per turn.
//
// Threads:
//  * capture thread: addPacket(), runPass(), and everything the pass owns (sampleRing,
//    peakSpectrum, shownSpectrum, the colour table, the back image, transformed());
//  * any thread: analysisGain and colourMode (page and effect), the other knobs, and the
//    front image through samplePixels(), pixel() and frontImage(), which copy under the same
//    short lock that guards the swap, so a reader never sees a half-drawn image.
//
// Colours are packed red in the low byte, then green, then blue, top byte 0. Pixel (row r,
// column c) is element r x 256 + c, row 0 at the top.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <kiss_fftr.h>
#include <memory>
#include <mutex>
#include <vector>

namespace korvelin {

class SpectrumImageAnalyser {
public:
    static constexpr int kRingSize = 512;
    static constexpr int kSpectrumSize = 256; // 64 bins, four entries each
    static constexpr int kBinCount = 64;
    static constexpr int kImageRows = 64;
    static constexpr int kImageColumns = 256;
    static constexpr int kImageSize = kImageRows * kImageColumns;
    // Modes 0..20; any other mode keeps the previous table.
    static constexpr int kColourModeCount = 21;
    // The tables are always built at brightness 100.
    static constexpr int kBrightness = 100;
    // Widest smoothing whose edge means still fit inside the spectrum.
    static constexpr int kMaxSmoothingWidth = kSpectrumSize / 2;

    enum WindowKind { kNoWindow = 0, kHann = 1, kHamming = 2, kBlackman = 3 };
    enum SmoothingKind { kBlockAverage = 0, kMovingAverage = 1 };

    using Spectrum = std::array<float, kSpectrumSize>;
    using Image = std::array<std::uint32_t, kImageSize>;

    SpectrumImageAnalyser();
    ~SpectrumImageAnalyser();
    SpectrumImageAnalyser(const SpectrumImageAnalyser&) = delete;
    SpectrumImageAnalyser& operator=(const SpectrumImageAnalyser&) = delete;

    // One captured block of interleaved 32-bit float samples, `frames` frames long. Takes
    // ceil(frames / 4) groups of four consecutive floats from the start of the block (on a
    // stereo block that is its first half); each group's mean x 2 x analysisGain enters the
    // ring twice. Groups that would reach past `sampleCount` floats are not read, so a mono
    // block whose length is not a multiple of four stops at its last complete group.
    // The caller hands the same block to the general analysis itself.
    void addPacket(const float* samples, std::size_t sampleCount, std::size_t frames);

    // Decay, transform of the current ring, peaks, smoothing, shownSpectrum, colour table,
    // image, swap and hue step. Without new packets the ring keeps its content, so the bars
    // stay where they were.
    void runPass();

    // Written by the page (GUI thread) and steered by the effect (draw thread).
    std::atomic<int> analysisGain{540};
    std::atomic<int> colourMode{5};
    // 1 moving average, 0 block average, other values none.
    std::atomic<int> smoothingKind{kMovingAverage};
    // Taken as 1..kMaxSmoothingWidth by the pass; below 1 nothing is smoothed.
    std::atomic<int> smoothingWidth{8};
    std::atomic<int> windowKind{kHann};
    // Degrees; the moving colour modes turn with it. A value that is not finite reads 0.
    std::atomic<float> hueOffset{0.0f};

    // Capture thread only; fixed at these values.
    int decayPercent = 50;
    float followFactor = 1.0f;
    float hueStep = 500.0f;

    // Capture thread only (tests read them between passes).
    std::array<float, kRingSize> sampleRing{};
    Spectrum peakSpectrum{};
    Spectrum shownSpectrum{};

    // Copies front-image pixels (rows[i], columns[k]) to out[i x columnCount + k]; positions
    // outside the image read 0. One lock for the whole copy.
    void samplePixels(const int* rows, int rowCount, const int* columns, int columnCount,
                      std::uint32_t* out) const;
    std::uint32_t pixel(int row, int column) const;
    std::vector<std::uint32_t> frontImage() const;
    // Puts `image` in front as a pass would: for pictures that no colour mode draws, such as
    // the dim colours around the effect's lit threshold. Capture thread only, like runPass().
    void showImage(const Image& image);

    const Spectrum& hannWindow() const { return m_windows[0]; }
    const Spectrum& hammingWindow() const { return m_windows[1]; }
    const Spectrum& blackmanWindow() const { return m_windows[2]; }
    const Spectrum& tiltTable() const { return m_tilt; }
    // The work array of the last pass after its transform: packed, scaled, tilted.
    const std::array<float, kRingSize>& transformed() const { return m_x; }
    // The colour table of the last pass.
    const Image& barColours() const { return *m_barColours; }

    // The 512-point real FFT of `in` divided by 512 and packed: out[0] = bin 0,
    // out[1] = bin 256, out[2k] and out[2k + 1] = real and imaginary part of bin k.
    // Uses the analyser's plan: capture thread only.
    void packedTransform(const float* in, float* out);

    // The pass's steps on given arrays.
    // Peaks of the 64 bins of a packed spectrum `x` into `peaks` (256 entries).
    static void applyPeaks(const float* x, float* peaks);
    static void smoothPeaks(float* peaks, int kind, int width);
    // The colour table of `mode` at `hue` degrees; false (table untouched) for an unknown mode.
    static bool fillColourTable(int mode, float hue, std::uint32_t* table);
    // Bars of `shown` in the colours of `table`, then the level row.
    static void drawImage(const float* shown, const std::uint32_t* table, std::uint32_t* image);
    // Integer HSV to a packed colour; sat and val 0..255, any hue.
    static std::uint32_t hsvToRgb(int hue, int sat, int val);

private:
    std::array<Spectrum, 3> m_windows{};
    Spectrum m_tilt{};
    kiss_fftr_cfg m_plan = nullptr;
    std::array<kiss_fft_cpx, kRingSize / 2 + 1> m_bins{};
    std::array<float, kRingSize> m_windowed{};
    std::array<float, kRingSize> m_x{};
    // Large tables live on the heap so an analyser can also be made on a stack.
    std::unique_ptr<Image> m_barColours;
    std::array<std::unique_ptr<Image>, 2> m_images;

    mutable std::mutex m_imageMutex;
    int m_front = 0; // guarded by m_imageMutex
    int m_back = 1;  // capture thread only
};

} // namespace korvelin
