#pragma once

#include "effects/QAudioEffctBass.h"

class QSettings;

// Type 169: rings of keys around a centre key, as many as the level reaches, one ring more
// or less per frame. The outermost lit ring is white; a lone centre ring shows 30 % of its
// colour on every other frame instead. Rings come from [Dazzling_rock], the centre first.
class QAudion_Dazzling_Rock : public QAudioEffctBass {
    Q_OBJECT
public:
    static constexpr double kCentreDim = 0.3;
    static constexpr int kShrinkPauseMs = 5;
    static constexpr quint8 kCableWheelStep = 1;
    static constexpr quint8 kWirelessWheelStep = 50;

    explicit QAudion_Dazzling_Rock(QObject* parent = nullptr);

    // Rings drawn on the last frame.
    double radius = 0.0;
    // Flips after every drawn frame.
    bool blink = false;
    // Number of rings in the layout: the modulus of the level.
    quint8 ringCount = 0;
    // [Dazzling_rock]: ring 0 (the centre) first.
    KeyGrouping rings;

    // Reads the rings.
    void readLayout(const QSettings& layout) override;
    void unloadLayout() override;
    int effectType() override;
    bool pausesWithinFrames() const override { return true; }
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;

private:
    void drawRings(double r, bool wireless, korvelin::FrameSink& sink);
};
