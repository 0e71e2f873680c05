#pragma once

#include "effects/QAudioEffctBass.h"

class QSettings;

// Type 173: the groups of a pattern lit from its first group outward, as far as the level
// reaches, one group more or less per frame; the outermost lit group is grey. The patterns
// come from [Blooming_passion] (groups split at "|", keys at ","); every 31 frames the next
// pattern is shown. Until the first switch no pattern is current and frames are black.
class QAudion_Blooming_Passion : public QAudioEffctBass {
    Q_OBJECT
public:
    using Pattern = KeyGrouping;

    static constexpr quint8 kSwitchAfter = 30;
    static constexpr quint8 kWirelessModulus = 5;
    static constexpr double kOuterGrey = 90.0;
    static constexpr quint8 kCableWheelStep = 10;
    static constexpr quint8 kWirelessWheelStep = 60;
    static constexpr int kSilencePauseMs = 10;
    // Far beyond any layout; a broken count must not loop for ever.
    static constexpr int kMaxPatterns = 256;

    explicit QAudion_Blooming_Passion(QObject* parent = nullptr);

    // Frames since the last pattern switch.
    quint8 switchCounter = 0;
    // Copy of the pattern being drawn.
    Pattern currentPattern;
    // Every pattern of the layout in rotating order; the first is the one switched to last.
    QList<Pattern> patterns;
    // Fewest groups of any pattern loaded so far; never raised again.
    quint32 groupLimit = 99;
    // Groups drawn on the last frame.
    double radius = 0.0;

    void prepareLayout() override;
    // Reads the patterns.
    void readLayout(const QSettings& layout) override;
    void unloadLayout() override;
    int effectType() override;
    bool pausesWithinFrames() const override { return true; }
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;

    // One [Blooming_passion] entry: groups split at "|", each a key list as the other
    // sections have them.
    static Pattern parsePattern(const QString& text);

private:
    void drawGroups(double r, bool wireless, korvelin::FrameSink& sink);
};
