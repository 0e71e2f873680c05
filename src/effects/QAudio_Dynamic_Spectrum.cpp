#include "effects/QAudio_Dynamic_Spectrum.h"

#include "audio/SpectrumImageAnalyser.h"

#include <QDateTime>
#include <QSettings>
#include <algorithm>
#include <cstdint>

QAudio_Dynamic_Spectrum::QAudio_Dynamic_Spectrum(korvelin::SpectrumImageAnalyser* analyser,
                                                 const QString& layoutCode, QObject* parent)
    : QAudioEffctBass(parent), analyser(analyser) {
    // Evenly over the image: columns 0, 11, ..., 231 and rows 7, 17, ..., 57.
    for (int k = 0; k < columnCount; ++k)
        columnSamples[k] = k * (255 / columnCount);
    for (int i = 0; i < rowCount; ++i) {
        const int step = 62 / rowCount;
        rowSamples[i] = int(float(i * step + 2) + float(step) * 0.5f);
    }
    if (auto layout = openLayoutFile(layoutCode))
        readKeyTable(*layout);
}

void QAudio_Dynamic_Spectrum::readKeyTable(const QSettings& layout) {
    for (auto& row : keyTable)
        std::fill(std::begin(row), std::end(row), qint16(0));
    keyCount = 0;
    // Places without a key, and offsets outside the frame, come back as -1 in their place.
    const KeyGrouping rows = readKeySection(layout, QStringLiteral("Key_Columns"), true);
    const int shownRows = int(std::min<qsizetype>(rows.size(), kMaxRows));
    for (int r = 0; r < shownRows; ++r) {
        const KeyList& keys = rows.at(r);
        const int count = int(std::min<qsizetype>(keys.size(), kMaxRowKeys));
        for (int k = 0; k < count; ++k) {
            keyTable[r][k] = keys.at(k);
            if (keys.at(k) > 0)
                ++keyCount;
        }
    }
}

void QAudio_Dynamic_Spectrum::setClock(Clock clock) {
    m_clock = std::move(clock);
}

qint64 QAudio_Dynamic_Spectrum::now() const {
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

int QAudio_Dynamic_Spectrum::effectType() {
    return korvelin::kEffectDynamicSpectrum;
}

void QAudio_Dynamic_Spectrum::render(const float*, quint8, korvelin::FrameSink& sink, float) {

    // A dark frame now and then; a clock set back counts as time passed.
    const qint64 time = now();
    const quint64 since = time >= lastBlankTime ? quint64(time) - quint64(lastBlankTime)
                                                : quint64(lastBlankTime) - quint64(time);
    if (since > quint64(kBlankIntervalMs)) {
        lastBlankTime = time;
        sink.sendBlank();
        return;
    }

    if (!analyser)
        return;
    // One copy of the sampled pixels, so a swap in the analyser cannot split the picture.
    std::uint32_t pixels[kMaxRows * kMaxRowKeys];
    analyser->samplePixels(rowSamples, rowCount, columnSamples, columnCount, pixels);

    int lit = 0;
    for (int i = 0; i < rowCount; ++i) {
        for (int k = 0; k < columnCount; ++k) {
            const int key = keyTable[i][k];
            if (key <= 0)
                continue;
            const std::uint32_t colour = pixels[i * columnCount + k];
            const quint8 red = quint8(colour);
            const quint8 green = quint8(colour >> 8);
            const quint8 blue = quint8(colour >> 16);
            setKey(key, red, green, blue);
            if (red + green + blue > kLitThreshold)
                ++lit;
        }
    }
    steerGain(lit);
    sink.sendFrame(frame);
}

void QAudio_Dynamic_Spectrum::steerGain(int lit) {
    const double litKeys = lit;
    const double keys = keyCount;
    std::atomic<int>& gain = analyser->analysisGain;
    int current = gain.load();
    for (;;) {
        // Above the top, and below 0 read as unsigned, the next step starts from the top.
        const int start = unsigned(current) > unsigned(kMaxGain) ? kMaxGain : current;
        int next;
        if (litKeys > keys * 0.5)
            next = start - kGainStep;
        else if (litKeys < keys * 0.1)
            next = std::min(start + kGainStep, kMaxGain);
        else
            return;
        // The page may set the gain meanwhile; the step then starts from its value.
        if (gain.compare_exchange_weak(current, next))
            return;
    }
}
