#include "effects/QAudion_Dazzling_Rock.h"

#include "effects/EffectMath.h"

#include <QSettings>
#include <cmath>

using korvelin::effects::lowByte;
using korvelin::effects::truncatedCount;

QAudion_Dazzling_Rock::QAudion_Dazzling_Rock(QObject* parent) : QAudioEffctBass(parent) {}

void QAudion_Dazzling_Rock::readLayout(const QSettings& layout) {
    layouts.append(readKeySection(layout, QStringLiteral("Dazzling_rock")));
    rings = layouts.isEmpty() ? KeyGrouping() : layouts.first();
    ringCount = quint8(rings.size());
    buildWheel();
    // A radius from the previous layout could exceed the new ring count, so growth starts again at
    // the centre.
    radius = 0.0;
    loaded = true;
}

void QAudion_Dazzling_Rock::unloadLayout() {
    // No settling pause: reloadLayout() holds the frame lock, so no frame sees the change.
    wheel.clear();
    layouts.clear();
    rings.clear();
}

int QAudion_Dazzling_Rock::effectType() {
    return korvelin::kEffectDazzlingRock;
}

void QAudion_Dazzling_Rock::render(const float*, quint8 bandCount, korvelin::FrameSink& sink,
                                   float level) {
    if (bandCount == 0) {
        sink.sendBlank();
        return;
    }
    if (!loaded)
        return;
    const bool wireless = sink.wireless();

    // Wireless keyboards count only half the rings.
    const quint8 modulus = wireless ? lowByte(double(ringCount) * 0.5) : ringCount;
    // A modulus of 0 divides to infinity, whose 8-bit value is 0: the level is used as it is.
    const quint8 q = lowByte(double(level) / double(modulus));
    const double t = q != 0 ? double(level) - double(q) * double(modulus) : double(level);

    double r;
    // Only shrinking waits, before the frame is sent, so rings fall more slowly than they grow.
    // Equality counts as growth: a steady target of 3 moves the radius between 3 and 4.
    if (radius > t) {
        sink.pauseWithinFrame(kShrinkPauseMs);
        r = radius - 1.0;
    } else {
        r = radius + 1.0;
    }
    // Guards against a negative target, which would otherwise pull a radius of 0 down to -1.
    if (r < 0.0)
        r = 0.0;

    drawRings(r, wireless, sink);
    radius = r;
    // The wheel turns in fixed-colour mode as well, so a later change to multicolour starts from
    // wherever it has reached.
    rotateWheel(wireless ? kWirelessWheelStep : kCableWheelStep);
}

void QAudion_Dazzling_Rock::drawRings(double r, bool wireless, korvelin::FrameSink& sink) {
    frame.fill(0);
    const int n = truncatedCount(r);
    const bool multicolour = colorTyp.load() != 0;
    const QColor fixed = fixedColour();
    for (int a = 0; a < n && a < rings.size(); ++a) {
        // Marks a ring frame for the page; a cable report header overwrites it.
        frame[0] = 0xAB;
        frame[1] = 0xBA;
        const QColor base = multicolour ? wheelColour(wireless ? 0 : quint8(a)) : fixed;
        quint8 red = quint8(base.red());
        quint8 green = quint8(base.green());
        quint8 blue = quint8(base.blue());
        if (a == n - 1) {
            if (n == 1 && !blink) {
                red = lowByte(red * kCentreDim);
                green = lowByte(green * kCentreDim);
                blue = lowByte(blue * kCentreDim);
            } else {
                red = green = blue = 255;
            }
        }
        for (qint16 key : rings.at(a))
            setKey(key, red, green, blue);
    }
    sink.sendFrame(frame);
    blink = !blink;
}
