#pragma once

#include "effects/QAudioEffctBass.h"

#include <functional>

class QSettings;

namespace korvelin {
class SpectrumImageAnalyser;
}

// Type 428: the music as a moving bar spectrum across the keyboard. It does not draw from
// the band values: it samples the analyser's spectrum image at 6 x 22 fixed points, copies
// those colours to the keys of the six keyboard rows, and then steers the analyser's gain so
// that neither too many nor too few keys are lit. It also renders when there is no sound.
//
// The keys are read once, at construction, for the keyboard model it is made for; the layout
// calls of the base do nothing here, so a keyboard change reaches this effect only when it
// is made anew.
class QAudio_Dynamic_Spectrum : public QAudioEffctBass {
    Q_OBJECT
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    static constexpr int kMaxRows = 8;
    static constexpr int kMaxRowKeys = 32;
    // A blank frame at least this often (ms).
    static constexpr qint64 kBlankIntervalMs = 300;
    // A key whose red + green + blue is above this counts as lit.
    static constexpr int kLitThreshold = 20;
    static constexpr int kGainStep = 100;
    static constexpr int kMaxGain = 2000;

    // Reads [Key_Columns] of the layout of the keyboard model `layoutCode` (none without a
    // code or layout file). `analyser` is the capture object's; without one the effect draws
    // nothing.
    explicit QAudio_Dynamic_Spectrum(korvelin::SpectrumImageAnalyser* analyser = nullptr,
                                     const QString& layoutCode = QString(),
                                     QObject* parent = nullptr);

    // Time of the last blank frame.
    qint64 lastBlankTime = 0;
    int rowCount = 6;
    int columnCount = 22;
    // Image column sampled by key column k, image row sampled by keyboard row i.
    int columnSamples[kMaxRowKeys] = {};
    int rowSamples[kMaxRows] = {};
    // Key offsets by keyboard row (top row first) and position from the left; 0 or
    // negative where there is no key.
    qint16 keyTable[kMaxRows][kMaxRowKeys] = {};
    // Entries of keyTable above 0.
    int keyCount = 0;

    // Where the picture comes from and whose gain is steered; not owned.
    korvelin::SpectrumImageAnalyser* analyser = nullptr;

    // Replaces the key table from [Key_Columns] of `layout`: rows RowButton_1..Index_numble
    // (the first kMaxRows), each split at "," with empty parts kept, a non-number 0 (the first
    // kMaxRowKeys parts). Index_numble 0 or missing leaves an empty table.
    void readKeyTable(const QSettings& layout);

    // Tests set the clock (a clock set back is allowed); an empty one is the wall clock.
    void setClock(Clock clock);

    int effectType() override;
    // Only `sink` is used; bands, band count and level are ignored.
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;

private:
    qint64 now() const;
    // Gain one step towards a lit count between a tenth and a half of the keys.
    void steerGain(int lit);

    Clock m_clock;
};
