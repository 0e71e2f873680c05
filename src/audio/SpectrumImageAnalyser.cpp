/*
 * Builds a 64 by 256 bar picture of the recent sound and hands out its pixels. addPacket() pushes
 * averaged samples into a ring; each runPass() takes the ring's spectrum, folds it into decaying
 * peaks, smooths them, lets the shown heights follow and paints them through a colour table.
 * Drawing goes into the back image, and a swap under m_imageMutex puts it in front for the
 * readers. addPacket() and runPass() share the ring without a lock, so they belong on one thread.
 */
#include "audio/SpectrumImageAnalyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace korvelin {

namespace {

using Analyser = SpectrumImageAnalyser;

constexpr int kRows = Analyser::kImageRows;
constexpr int kColumns = Analyser::kImageColumns;

// Brightness to the byte factor of the scaled colours, in float as the tables were made.
constexpr int kScale = int(float(Analyser::kBrightness) * 2.55f);
static_assert(kScale == 255);

// Packed with red in the lowest byte: 0x0040FF is red 255, green 64, blue 0. pack() builds the
// same order.
constexpr std::uint32_t kRed = 0x0000FF;
constexpr std::uint32_t kOrange = 0x0040FF;
constexpr std::uint32_t kYellow = 0x00FFFF;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kCyan = 0xFFFF00;
constexpr std::uint32_t kBlue = 0xFF0000;
constexpr std::uint32_t kViolet = 0xFF0040;
constexpr std::uint32_t kMagenta = 0xFF00FF;
constexpr std::uint32_t kWhite = 0xFFFFFF;

constexpr std::uint32_t pack(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return red | green << 8 | blue << 16;
}

constexpr std::uint32_t scaled(std::uint32_t colour, int s) {
    const std::uint32_t factor = std::uint32_t(s);
    return pack((colour & 0xFF) * factor / 256, (colour >> 8 & 0xFF) * factor / 256,
                (colour >> 16 & 0xFF) * factor / 256);
}

void fillAll(std::uint32_t* table, std::uint32_t colour) {
    std::fill_n(table, Analyser::kImageSize, colour);
}

void fillRow(std::uint32_t* table, int row, std::uint32_t colour) {
    std::fill_n(table + row * kColumns, kColumns, colour);
}

int clampIndex(int index, int n) {
    return std::clamp(index, 0, n - 1);
}

// Rows 1..63 run from the last colour (top) to the first (bottom); row 0 from the last
// colour at both ends to the first in the middle.
void fillGradient(std::uint32_t* table, const std::uint32_t* colours, int n, int s) {
    const float count = float(n);
    for (int r = 1; r < kRows; ++r) {
        // With three colours row 1 gives int(2.95) = 2, row 30 int(1.57) = 1 and row 63 about 0,
        // so the rows fall into roughly equal bands without blending.
        const int index = int(count - (count / 63.0f) * float(r));
        fillRow(table, r, scaled(colours[clampIndex(index, n)], s));
    }
    for (int c = 0; c < kColumns; ++c) {
        const int index = c < 128 ? int(count - count * 0.0078125f * float(c))
                                  : int(count * 0.0078125f * float(c - 128));
        table[c] = scaled(colours[clampIndex(index, n)], s);
    }
}

// Whole degrees 0..359 of every pixel around a centre; they never change, so they are
// worked out once per process instead of 16384 arc tangents per pass.
using AngleTable = std::array<std::int16_t, Analyser::kImageSize>;

AngleTable makeAngles(int centreColumn, int centreRow) {
    AngleTable angles{};
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            // The shift by 180 gives 0..360. A pixel straight left of the centre reaches 360, and
            // the modulo folds it to 0 to stay inside fillWheel()'s 360 colours.
            const double degrees =
                std::atan2(double(r - centreRow), double(c - centreColumn)) * 57.295827908797776 +
                180.0;
            angles[r * kColumns + c] = std::int16_t(int(degrees) % 360);
        }
    }
    return angles;
}

// Both tables are built on the first call; initialisation of function statics is thread-safe. Row
// 64 lies just below the picture, so that wheel shows only its upper half, angles 0 to 179.
const AngleTable& wheelAngles(int centreRow) {
    static const AngleTable aroundRow32 = makeAngles(128, 32);
    static const AngleTable aroundRow64 = makeAngles(128, 64);
    return centreRow == 32 ? aroundRow32 : aroundRow64;
}

void fillWheel(std::uint32_t* table, int centreRow, float hue, int s) {
    // One colour per whole degree, then a look-up per pixel.
    std::array<std::uint32_t, 360> colourAt;
    for (int angle = 0; angle < 360; ++angle)
        colourAt[angle] = Analyser::hsvToRgb(int(float(angle) + hue), 255, s);
    const AngleTable& angles = wheelAngles(centreRow);
    for (int i = 0; i < Analyser::kImageSize; ++i)
        table[i] = colourAt[angles[i]];
}

// Every row of a table that changes only from column to column.
void fillColumns(std::uint32_t* table, const std::array<std::uint32_t, kColumns>& colours) {
    for (int r = 0; r < kRows; ++r)
        std::copy(colours.begin(), colours.end(), table + r * kColumns);
}

std::uint32_t sineChannel(float angle, int s) {
    const float wave = float(std::sin(double(angle)));
    return std::uint32_t(int((wave + 1.0f) * 127.0f) * s / 256);
}

std::uint32_t sineColour(int column, float hue, int s) {
    // 1.4117647 is 360 / 255, so the columns cover one full circle. The result may be negative,
    // which the sine takes as it is.
    const int angle = int(float(column) * 1.4117647f - hue) % 360;
    const float t = float(angle) / 360.0f * 2.0f * 3.14f;
    // The offsets are a third of a circle, 2 * 3.14 / 3, with the same short pi as t. Column 0 at
    // hue 0 gives red 126, green 15, blue 236.
    return pack(sineChannel(t, s), sineChannel(t - 2.0933335f, s), sineChannel(t + 2.0933335f, s));
}

float mean(const float* values, int count) {
    float sum = 0.0f;
    for (int i = 0; i < count; ++i)
        sum += values[i];
    return sum / float(count);
}

} // namespace

SpectrumImageAnalyser::SpectrumImageAnalyser()
    : m_plan(kiss_fftr_alloc(kRingSize, 0, nullptr, nullptr)),
      m_barColours(std::make_unique<Image>()), m_images{std::make_unique<Image>(),
                                                        std::make_unique<Image>()} {
    // The windows divide by 256, so Hann runs from 0 at entry 0 to 1 at entry 128. The tilt rises
    // from 0.04 to about 0.54, which favours the high frequencies.
    for (int i = 0; i < kSpectrumSize; ++i) {
        const double a = 2.0 * std::numbers::pi * double(i) / 256.0;
        m_windows[0][i] = float((1.0 - std::cos(a)) * 0.5);
        m_windows[1][i] = float(0.54 - 0.46 * std::cos(a));
        m_windows[2][i] = float(0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a));
        m_tilt[i] = float(i) * 0.00390625f * 0.5f + 0.04f;
    }
    m_barColours->fill(0);
    m_images[0]->fill(0);
    m_images[1]->fill(0);
}

SpectrumImageAnalyser::~SpectrumImageAnalyser() {
    kiss_fftr_free(m_plan);
}

// Four neighbouring samples, whatever their channel, become one value that fills two ring entries.
// 480 stereo frames hold 960 samples, so min(120, 240) = 120 groups go in. The second limit keeps
// the reads inside the array.
void SpectrumImageAnalyser::addPacket(const float* samples, std::size_t sampleCount,
                                      std::size_t frames) {
    if (!samples)
        return;
    const std::size_t groups = std::min(frames / 4 + (frames % 4 != 0), sampleCount / 4);
    if (groups == 0)
        return;
    const float gain = float(analysisGain.load(std::memory_order_relaxed));

    // Every group shifts the ring by two; only the last kRingSize / 2 groups stay in it.
    const std::size_t kept = std::min<std::size_t>(groups, kRingSize / 2);
    const std::size_t shift = 2 * kept;
    // The ranges can overlap, hence memmove. The oldest entries drop off the front and the new
    // ones go to the end, so the ring stays in time order for the transform.
    std::memmove(sampleRing.data(), sampleRing.data() + shift, (kRingSize - shift) * sizeof(float));
    float* out = sampleRing.data() + (kRingSize - shift);
    for (std::size_t g = groups - kept; g < groups; ++g) {
        const float* group = samples + 4 * g;
        const float sum = group[0] + group[1] + group[2] + group[3];
        const float value = sum * 0.25f * 2.0f * gain;
        *out++ = value;
        *out++ = value;
    }
}

// The first and last bin of a real transform have no imaginary part, so both fit into the first
// pair, and the output takes kRingSize floats instead of two more.
void SpectrumImageAnalyser::packedTransform(const float* in, float* out) {
    kiss_fftr(m_plan, in, m_bins.data());
    out[0] = m_bins[0].r / 512.0f;
    out[1] = m_bins[kRingSize / 2].r / 512.0f;
    for (int k = 1; k < kRingSize / 2; ++k) {
        out[2 * k] = m_bins[k].r / 512.0f;
        out[2 * k + 1] = m_bins[k].i / 512.0f;
    }
}

void SpectrumImageAnalyser::applyPeaks(const float* x, float* peaks) {
    for (int b = 0; b < kBinCount; ++b) {
        const float re = x[2 * b];
        const float im = x[2 * b + 1];
        const float m = std::sqrt(re * re + im * im);
        // A magnitude of 0.5 gives about 0.32, and 0.1 gives a negative value that lifts no peak.
        // Zero gives minus infinity and NaN fails the comparison below, so neither touches the
        // peak.
        float v = float(std::log10(double(m * 1.1f))) * 0.5f + m * 0.9f;
        v = std::min(v, 1.0f);
        // The first of a bin's four entries carries the peak from pass to pass; the other three
        // are overwritten with it.
        float& peak = peaks[4 * b];
        if (v > peak)
            peak = v;
        if (peak < 0.0f)
            peak = 0.0f;
        peaks[4 * b + 1] = peaks[4 * b + 2] = peaks[4 * b + 3] = peak;
    }
}

// Works in place, so the next pass decays and compares the smoothed values, not the raw peaks. An
// unknown kind or a width under 1 leaves the spectrum as it is.
void SpectrumImageAnalyser::smoothPeaks(float* p, int kind, int width) {
    if (kind != kMovingAverage && kind != kBlockAverage)
        return;
    if (width < 1)
        return;
    const int w = std::min(width, kMaxSmoothingWidth);
    constexpr int last = kSpectrumSize - 1;

    if (kind == kMovingAverage) {
        // The edges average over a window that grows inwards; in place, so later entries
        // see the ones already smoothed.
        for (int i = 0; i < w; ++i) {
            const int n = w + i + 1;
            const float head = mean(p, n);
            const float tail = mean(p + kSpectrumSize - n, n);
            p[i] = head;
            p[last - i] = tail;
        }
        // Up to 254 - w: the entry next to the smoothed right edge keeps its value.
        for (int i = w; i < last - w; ++i) {
            float sum = p[i];
            for (int j = 1; j <= w; ++j)
                sum += p[i - j] + p[i + j];
            p[i] = sum / float(2 * w + 1);
        }
        return;
    }

    auto flatten = [p, w](int start) { std::fill_n(p + start, w, mean(p + start, w)); };
    flatten(0);
    // The loop below stops before kSpectrumSize - w, so the block at the right end is averaged
    // here.
    flatten(kSpectrumSize - w);
    for (int start = 0; start < kSpectrumSize - w; start += w)
        flatten(start);
}

std::uint32_t SpectrumImageAnalyser::hsvToRgb(int hue, int sat, int val) {
    if (sat == 0)
        return pack(std::uint32_t(val), std::uint32_t(val), std::uint32_t(val));
    // A negative hue turns the other way round the circle.
    const int h = (hue % 360 + 360) % 360;
    const int sector = h / 60;
    const int f = h - 60 * sector;
    // 15360 is 60 * 256. Hue 30 with sat and val 255 has f = 30 and t = 127, so red 255, green
    // 127, blue 0; hue -30 becomes 330 and gives red 255, green 0, blue 127.
    const int p = ((256 - sat) * val) / 256;
    const int q = val * (15360 - f * sat) / 15360;
    const int t = val * (15360 - (60 - f) * sat) / 15360;
    int red = 0, green = 0, blue = 0;
    switch (sector) {
    case 0:
        red = val, green = t, blue = p;
        break;
    case 1:
        red = q, green = val, blue = p;
        break;
    case 2:
        red = p, green = val, blue = t;
        break;
    case 3:
        red = p, green = q, blue = val;
        break;
    case 4:
        red = t, green = p, blue = val;
        break;
    default:
        red = val, green = p, blue = q;
        break;
    }
    return pack(std::uint32_t(red) & 0xFF, std::uint32_t(green) & 0xFF, std::uint32_t(blue) & 0xFF);
}

// False means an unknown mode and an untouched table. Only modes 4, 5 and 17 to 20 use hue; the
// others look the same on every pass.
bool SpectrumImageAnalyser::fillColourTable(int mode, float hue, std::uint32_t* table) {
    const int s = kScale;
    switch (mode) {
    case 0:
        fillAll(table, 0);
        return true;
    case 1: {
        const std::uint32_t colours[] = {kGreen, kYellow, kRed};
        fillGradient(table, colours, 3, s);
        return true;
    }
    case 2: {
        const std::uint32_t colours[] = {kRed, kYellow, kGreen, kCyan, kBlue, kMagenta};
        fillGradient(table, colours, 6, s);
        return true;
    }
    case 3: {
        const std::uint32_t colours[] = {kMagenta, kBlue, kCyan, kGreen, kYellow, kRed};
        fillGradient(table, colours, 6, s);
        return true;
    }
    case 4:
        fillWheel(table, 32, hue, s);
        return true;
    case 5:
        fillAll(table, hsvToRgb(int(hue), 255, s));
        return true;
    case 6:
        fillAll(table, scaled(kWhite, s));
        return true;
    case 7:
        fillAll(table, scaled(kRed, s));
        return true;
    case 8:
        fillAll(table, scaled(kOrange, s));
        return true;
    case 9:
        fillAll(table, scaled(kYellow, s));
        return true;
    case 10:
        fillAll(table, scaled(kGreen, s));
        return true;
    case 11:
        fillAll(table, scaled(kBlue, s));
        return true;
    case 12:
        fillAll(table, scaled(kCyan, s));
        return true;
    case 13:
        fillAll(table, scaled(kViolet, s));
        return true;
    case 14: {
        const std::uint32_t colours[] = {kGreen, kWhite, kRed};
        fillGradient(table, colours, 3, s);
        return true;
    }
    case 15: {
        const std::uint32_t colours[] = {kBlue, kCyan, kWhite};
        fillGradient(table, colours, 3, s);
        return true;
    }
    case 16: {
        const std::uint32_t colours[] = {kRed, kWhite, kBlue};
        fillGradient(table, colours, 3, s);
        return true;
    }
    case 17: {
        std::array<std::uint32_t, kColumns> colours;
        for (int c = 0; c < kColumns; ++c)
            colours[c] = sineColour(c, hue, s);
        fillColumns(table, colours);
        return true;
    }
    case 18: {
        std::array<std::uint32_t, kColumns> colours;
        for (int c = 0; c < kColumns; ++c)
            colours[c] = hsvToRgb(int(float(256 - c) + hue) % 360, 255, s);
        fillColumns(table, colours);
        return true;
    }
    case 19:
        fillWheel(table, 64, hue, s);
        return true;
    case 20:
        fillAll(table, sineColour(1, hue, s));
        return true;
    default:
        return false;
    }
}

void SpectrumImageAnalyser::drawImage(const float* shown, const std::uint32_t* table,
                                      std::uint32_t* image) {
    // A column lights from the bottom up: a height of 0.5 exceeds the thresholds of rows 33 to 63,
    // while row 32, at exactly 0.5, stays dark.
    for (int r = 0; r < kRows; ++r) {
        const float threshold = float(64 - r) * 0.015625f;
        for (int c = 0; c < kColumns; ++c) {
            const int i = r * kColumns + c;
            image[i] = shown[c] > threshold ? table[i] : 0;
        }
    }
    // Row 0 is the level indicator: it spreads from the middle as the fifth entry rises.
    const float level = shown[5] - 0.05f;
    for (int c = 0; c < kColumns; ++c) {
        // The distance from the middle pair of columns. A shown value of 0.31 leaves a level of
        // 0.26, which lights distances up to 33, columns 94 to 161; 0.05 or less lights none.
        const int d = c < 128 ? 127 - c : c - 128;
        image[c] = float(d) * 0.0078125f < level ? table[c] : 0;
    }
}

// Peaks fade first, so that the new spectrum is compared with the faded values and can replace
// them.
void SpectrumImageAnalyser::runPass() {
    const float keep = float(decayPercent) / 100.0f;
    for (float& peak : peakSpectrum)
        peak *= keep;

    // The window works on a copy; the ring has to stay unweighted, since the next pass may read
    // the same samples again.
    m_windowed = sampleRing;
    const int window = windowKind.load(std::memory_order_relaxed);
    if (window >= kHann && window <= kBlackman) {
        const Spectrum& w = m_windows[window - kHann];
        for (int i = 0; i < kSpectrumSize; ++i)
            m_windowed[i] *= w[i];
    }
    packedTransform(m_windowed.data(), m_x.data());
    // Entry 0 is the constant offset of the sound; the real part of bin 1 takes its place, so the
    // offset does not feed the first bar directly.
    m_x[0] = m_x[2];
    for (int i = 0; i < kSpectrumSize; ++i)
        m_x[i] *= m_tilt[i];

    applyPeaks(m_x.data(), peakSpectrum.data());
    smoothPeaks(peakSpectrum.data(), smoothingKind.load(std::memory_order_relaxed),
                smoothingWidth.load(std::memory_order_relaxed));
    for (int i = 0; i < kSpectrumSize; ++i)
        shownSpectrum[i] = (peakSpectrum[i] - shownSpectrum[i]) * followFactor + shownSpectrum[i];

    float hue = hueOffset.load(std::memory_order_relaxed);
    // Converting NaN to int is undefined, so it must not reach the colour tables. 360 itself is
    // allowed: a hue that runs below 0 restarts there, and hsvToRgb() folds it to 0.
    if (!std::isfinite(hue))
        hue = 0.0f;
    if (hue >= 360.0f)
        hue = 0.0f;
    if (hue < 0.0f)
        hue = 360.0f;

    // The result is ignored: an unknown mode goes on with the colours of the last valid one, or
    // black if there was none.
    fillColourTable(colourMode.load(std::memory_order_relaxed), hue, m_barColours->data());
    // The back image is drawn without the lock, as readers look at the front one only; the swap
    // takes it, so no reader sees a half-drawn picture.
    drawImage(shownSpectrum.data(), m_barColours->data(), m_images[m_back]->data());
    {
        std::lock_guard lock(m_imageMutex);
        std::swap(m_front, m_back);
    }
    hueOffset.store(hue + hueStep / 100.0f, std::memory_order_relaxed);
}

// The output receives rowCount * columnCount values, row by row, and positions outside the picture
// give 0. One lock covers the whole grid, so all its pixels come from the same picture.
void SpectrumImageAnalyser::samplePixels(const int* rows, int rowCount, const int* columns,
                                         int columnCount, std::uint32_t* out) const {
    std::lock_guard lock(m_imageMutex);
    const Image& image = *m_images[m_front];
    for (int i = 0; i < rowCount; ++i) {
        const bool rowInside = rows[i] >= 0 && rows[i] < kRows;
        for (int k = 0; k < columnCount; ++k) {
            const bool inside = rowInside && columns[k] >= 0 && columns[k] < kColumns;
            out[i * columnCount + k] = inside ? image[rows[i] * kColumns + columns[k]] : 0;
        }
    }
}

// Two calls in a row may see different pictures, since each takes the lock on its own.
std::uint32_t SpectrumImageAnalyser::pixel(int row, int column) const {
    std::uint32_t value = 0;
    samplePixels(&row, 1, &column, 1, &value);
    return value;
}

std::vector<std::uint32_t> SpectrumImageAnalyser::frontImage() const {
    std::lock_guard lock(m_imageMutex);
    return std::vector<std::uint32_t>(m_images[m_front]->begin(), m_images[m_front]->end());
}

// Writes the back image without the lock, as runPass() does, so the two must not run at the same
// time.
void SpectrumImageAnalyser::showImage(const Image& image) {
    *m_images[m_back] = image;
    std::lock_guard lock(m_imageMutex);
    std::swap(m_front, m_back);
}

} // namespace korvelin
