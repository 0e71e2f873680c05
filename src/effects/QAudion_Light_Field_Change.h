#pragma once

#include "effects/QAudioEffctBass.h"

// Type 171: the whole keyboard in the first wheel colour, its brightness following the level
// and wrapping every 4 units. Frames are single-colour frames (byte 519 = 0xFF), so a
// wireless keyboard gets one short report each. No key lists are needed.
//
// The frame counter lives in the red byte of `colour`, which this effect has no other use
// for: it starts at 255 and a setColour() call moves it to the new red value. The wheel turns
// by 30 entries whenever the counter is 0 (frames 2, 258, 514, ...).
class QAudion_Light_Field_Change : public QAudioEffctBass {
    Q_OBJECT
public:
    static constexpr int kLedCount = 128;
    static constexpr quint8 kWheelStep = 30;
    static constexpr int kSilencePauseMs = 10;

    explicit QAudion_Light_Field_Change(QObject* parent = nullptr);

    int effectType() override;
    bool pausesWithinFrames() const override { return true; }
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;
};
