#pragma once

#include "effects/QAudioEffctBass.h"

class QSettings;

// Type 170: every keyboard row a bar growing from its left-hand key, its length taken from
// one band value. A bar jumps out at once and shrinks by one key per frame; a whole-numbered
// bar shows its end key at half brightness. Rows come from [Key_Columns], top row first.
class QAudion_Clouds_Rise_And_Snow_Fly : public QAudioEffctBass {
    Q_OBJECT
public:
    // Rows past this many stay dark.
    static constexpr int kMaxRows = 30;
    static constexpr quint8 kCableWheelStep = 1;
    static constexpr quint8 kWirelessWheelStep = 50;

    explicit QAudion_Clouds_Rise_And_Snow_Fly(QObject* parent = nullptr);

    // [Key_Columns]: one key list per keyboard row, keys left to right.
    KeyGrouping rows;
    // Each row's bar length on the last frame, in keys; survives a layout reload.
    float barLengths[kMaxRows] = {};

    void prepareLayout() override;
    // Reads the rows.
    void readLayout(const QSettings& layout) override;
    void unloadLayout() override;
    int effectType() override;
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;
};
