#include "effects/QAudion_Clouds_Rise_And_Snow_Fly.h"

#include "effects/EffectMath.h"

#include <QSettings>
#include <algorithm>
#include <cmath>

using korvelin::effects::lowByte;

QAudion_Clouds_Rise_And_Snow_Fly::QAudion_Clouds_Rise_And_Snow_Fly(QObject* parent)
    : QAudioEffctBass(parent) {}

void QAudion_Clouds_Rise_And_Snow_Fly::prepareLayout() {
    if (wheel.isEmpty())
        buildWheel();
}

void QAudion_Clouds_Rise_And_Snow_Fly::readLayout(const QSettings& layout) {
    layouts.append(readKeySection(layout, QStringLiteral("Key_Columns")));
    // The first entry is taken, not the one just appended, so older rows would stay in use if
    // unloadLayout() had not emptied the list before.
    rows = layouts.isEmpty() ? KeyGrouping() : layouts.first();
    loaded = true;
}

void QAudion_Clouds_Rise_And_Snow_Fly::unloadLayout() {
    layouts.clear();
    wheel.clear();
    rows.clear();
}

int QAudion_Clouds_Rise_And_Snow_Fly::effectType() {
    return korvelin::kEffectCloudsRiseAndSnowFly;
}

void QAudion_Clouds_Rise_And_Snow_Fly::render(const float* bands, quint8 bandCount,
                                              korvelin::FrameSink& sink, float) {
    // Silence is the draw thread's blank, not ours.
    if (!loaded || bandCount == 0 || !bands)
        return;
    const bool wireless = sink.wireless();
    const bool multicolour = colorTyp.load() != 0;
    const QColor fixed = fixedColour();
    const int rowCount = int(std::min<qsizetype>(rows.size(), kMaxRows));

    frame.fill(0);
    if (rowCount > 0) {
        // Fewer bands than rows gives a step of 0: every row follows band 0.
        const quint8 step = quint8(bandCount / rowCount);
        for (int c = 0; c < rowCount; ++c) {
            const KeyList& keys = rows.at(c);
            const quint8 n = quint8(keys.size());
            const float d = barLengths[c];
            const float sample = bands[std::max(c * step - 1, 0)];

            float f = sample * 10.0f;
            // The bar wraps at the row's length; an empty row divides to infinity, whose
            // 8-bit value is 0, so nothing wraps.
            const quint8 q = lowByte(double(f / float(n)));
            if (q != 0)
                f = f - float(n * q);
            if (std::isnan(f))
                f = 0.0f;
            if (d > f)
                f = d - 1.0f;
            if (f < 0.0f)
                f = 0.0f;
            if (f > float(n))
                f = float(n);

            const QColor base = multicolour ? wheelColour(wireless ? 0 : quint8(c)) : fixed;
            for (int i = 0; float(i) < f && i < keys.size(); ++i) {
                quint8 red = quint8(base.red());
                quint8 green = quint8(base.green());
                quint8 blue = quint8(base.blue());
                if (float(i) == f - 1.0f) {
                    red /= 2;
                    green /= 2;
                    blue /= 2;
                }
                setKey(keys.at(i), red, green, blue);
            }
            barLengths[c] = f;
        }
    }
    sink.sendFrame(frame);
    if (multicolour)
        rotateWheel(wireless ? kWirelessWheelStep : kCableWheelStep);
}
