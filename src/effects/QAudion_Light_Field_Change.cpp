/*
 * Scales one wheel colour by the level's position within a span of 4 and writes it to every key;
 * silence sends a blank frame and leaves the counter and the wheel alone.
 */
#include "effects/QAudion_Light_Field_Change.h"

#include "effects/EffectMath.h"

#include <cmath>

using korvelin::effects::lowByte;

QAudion_Light_Field_Change::QAudion_Light_Field_Change(QObject* parent) : QAudioEffctBass(parent) {
    buildWheel();
}

int QAudion_Light_Field_Change::effectType() {
    return korvelin::kEffectLightFieldChange;
}

void QAudion_Light_Field_Change::render(const float*, quint8 bandCount, korvelin::FrameSink& sink,
                                        float level) {
    if (bandCount == 0) {
        sink.sendBlank();
        sink.pauseWithinFrame(kSilencePauseMs);
        return;
    }
    frame.fill(0);

    // Brightness 0 .. just below 4, wrapping as the level rises.
    double a = double(level);
    // A level of 9.5 gives q = 2 and leaves a = 1.5; a red of 200 then becomes 200 / 4 * 1.5 = 75.
    const quint8 q = lowByte(a * 0.25);
    if (q != 0)
        a = a - double(q) * 4.0;
    if (a < 0.0)
        a = 0.0;

    const QColor c = wheelColour(0);
    const quint8 red = lowByte(double(float(c.red()) * 0.25f) * a);
    const quint8 green = lowByte(double(float(c.green()) * 0.25f) * a);
    const quint8 blue = lowByte(double(float(c.blue()) * 0.25f) * a);
    for (int i = 0; i < kLedCount; ++i)
        setKey(8 + 3 * i, red, green, blue);
    frame[kSingleColourMarker] = 0xFF;

    sink.sendFrame(frame);

    // fetch_add returns the count before the increment, so the turn shows from the next frame on.
    if (colour[0].fetch_add(1) == 0)
        rotateWheel(kWheelStep);
}
