#include "effects/QAudion_Blooming_Passion.h"

#include "effects/EffectMath.h"

#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <cmath>

using korvelin::effects::lowByte;
using korvelin::effects::truncatedCount;

QAudion_Blooming_Passion::QAudion_Blooming_Passion(QObject* parent) : QAudioEffctBass(parent) {}

QAudion_Blooming_Passion::Pattern QAudion_Blooming_Passion::parsePattern(const QString& text) {
    Pattern pattern;
    // Empty parts are kept so that a group's place in the text stays its place in the pattern:
    // "1||2" gives three groups.
    const QStringList groups = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    pattern.reserve(groups.size());
    for (const QString& group : groups)
        pattern.append(parseKeyList(group));
    return pattern;
}

void QAudion_Blooming_Passion::prepareLayout() {
    switchCounter = 0;
    if (wheel.isEmpty())
        buildWheel();
}

void QAudion_Blooming_Passion::readLayout(const QSettings& layout) {
    const QString section = QStringLiteral("Blooming_passion");
    const int count = std::clamp(readIndexCount(layout, section), 0, kMaxPatterns);
    for (int i = 1; i <= count; ++i) {
        const Pattern pattern = parsePattern(korvelin::effects::listText(
            layout, QStringLiteral("%1/RowButton_%2").arg(section).arg(i)));
        // The smallest pattern sets where the level wraps on a cable keyboard, which keeps the
        // target within every loaded pattern: sizes 6, 4 and 8 give 4.
        groupLimit = std::min<quint32>(groupLimit, quint32(pattern.size()));
        patterns.append(pattern);
        layouts.append(pattern);
    }
    loaded = true;
}

void QAudion_Blooming_Passion::unloadLayout() {
    wheel.clear();
    layouts.clear();
    patterns.clear();
}

int QAudion_Blooming_Passion::effectType() {
    return korvelin::kEffectBloomingPassion;
}

void QAudion_Blooming_Passion::render(const float*, quint8 bandCount, korvelin::FrameSink& sink,
                                      float level) {
    // Silence comes before the check of loaded, so the blank goes out even without a layout;
    // radius and switchCounter keep their values.
    if (bandCount == 0) {
        sink.sendBlank();
        sink.pauseWithinFrame(kSilencePauseMs);
        return;
    }
    if (!loaded)
        return;
    if (quint8(layouts.size()) == 0) {
        sink.sendBlank();
        return;
    }
    const bool wireless = sink.wireless();

    const quint8 modulus = wireless ? kWirelessModulus : quint8(groupLimit);
    // A modulus of 0 divides to infinity, whose 8-bit value is 0: the level is used as it is.
    const quint8 q = lowByte(double(level) / double(modulus));
    const double t = double(level) - double(q) * double(modulus);

    // An equal radius grows too, so a steady target of 3 makes it alternate between 3 and 4.
    const double r = radius > t ? radius - 1.0 : radius + 1.0;

    if (colorTyp.load() != 0)
        rotateWheel(wireless ? kWirelessWheelStep : kCableWheelStep);

    // The counter is tested before it is raised: the first switch falls on the 32nd drawn frame
    // after prepareLayout(), and later ones follow 31 frames apart because the switching frame
    // leaves the counter at 1.
    if (switchCounter > kSwitchAfter && !patterns.isEmpty()) {
        switchCounter = 0;
        // [A, B, C] becomes [B, C, A] and B is shown, so A has its first turn last.
        patterns.append(patterns.takeFirst());
        currentPattern = patterns.first();
    }
    ++switchCounter;

    drawGroups(r, wireless, sink);
    radius = r;
}

void QAudion_Blooming_Passion::drawGroups(double r, bool wireless, korvelin::FrameSink& sink) {
    frame.fill(0);
    const int n = truncatedCount(r);
    const double x = r - std::trunc(r);
    const bool multicolour = colorTyp.load() != 0;
    const QColor fixed = fixedColour();
    for (int g = 0; g < n && g < currentPattern.size(); ++g) {
        const QColor base = multicolour ? wheelColour(wireless ? 0 : quint8(g)) : fixed;
        quint8 red = quint8(base.red());
        quint8 green = quint8(base.green());
        quint8 blue = quint8(base.blue());
        if (g == n - 1) {
            // The radius moves in whole steps, so x is 0 and the outer group is grey.
            red = lowByte(red * x + kOuterGrey);
            green = lowByte(green * x + kOuterGrey);
            blue = lowByte(blue * x + kOuterGrey);
        }
        for (qint16 key : currentPattern.at(g)) {
            if (key >= 0)
                setKey(key, red, green, blue);
        }
    }
    sink.sendFrame(frame);
}
