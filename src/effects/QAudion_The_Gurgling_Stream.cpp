/*
 * Keeps a queue of bar heights, one per key list in the layout, and draws it over the lists. Each
 * sounding frame moves a single height one step toward the wrapped level, puts it at the front of
 * the queue and drops the last one, which makes the bars travel. readLayout() must have filled the
 * lists before render() draws; a silent frame only blanks the keys and leaves the queue where it
 * was.
 */
#include "effects/QAudion_The_Gurgling_Stream.h"

#include <QSettings>
#include <algorithm>
#include <cmath>

namespace {

constexpr float kTopFactor = 1.3f;

// The highlight can pass the byte range: 200 * 1.3 is 260 and is capped at 255.
quint8 scaled(quint8 component, float factor) {
    const float value = float(component) * factor;
    return quint8(std::min(255.0f, std::trunc(value)));
}

// A height as the 8-bit value the bars use; out-of-range values never reach the cast.
quint8 heightByte(double r) {
    // Written as a negation so that NaN, which fails the comparison, gives 0 as well.
    if (!(r > 0.0))
        return 0;
    return quint8(static_cast<qint64>(std::min(r, 1e9)));
}

} // namespace

QAudion_The_Gurgling_Stream::QAudion_The_Gurgling_Stream(QObject* parent)
    : QAudioEffctBass(parent) {
    buildWheel();
}

// unloadLayout() clears the wheel the constructor built, so a reload has to build it again.
void QAudion_The_Gurgling_Stream::prepareLayout() {
    if (wheel.isEmpty())
        buildWheel();
}

void QAudion_The_Gurgling_Stream::readLayout(const QSettings& layout) {
    const KeyGrouping keyRows = readKeySection(layout, QStringLiteral("Key_Rows"));
    if (!keyRows.isEmpty()) {
        layouts.append(keyRows);
        heights = QList<quint8>(keyRows.size(), 1);
    }
    columns = layouts.isEmpty() ? KeyGrouping() : layouts.first();
    // The first section that has a count wins; with neither, rowCount keeps its earlier value.
    if (layout.contains(QStringLiteral("Clouds_Rise_And_Snow_Fly/Index_numble")))
        rowCount = quint8(readIndexCount(layout, QStringLiteral("Clouds_Rise_And_Snow_Fly")));
    else if (layout.contains(QStringLiteral("Key_Columns/Index_numble")))
        rowCount = quint8(readIndexCount(layout, QStringLiteral("Key_Columns")));
    loaded = true;
}

void QAudion_The_Gurgling_Stream::unloadLayout() {
    // No settling pause: the frame lock already keeps a frame from seeing this.
    wheel.clear();
    layouts.clear();
    columns.clear();
}

int QAudion_The_Gurgling_Stream::effectType() {
    return korvelin::kEffectGurglingStream;
}

void QAudion_The_Gurgling_Stream::render(const float*, quint8 bandCount, korvelin::FrameSink& sink,
                                         float level) {
    frame.fill(0);
    if (bandCount == 0) {
        sink.sendBlank();
        return;
    }
    // unloadLayout() leaves loaded set, so the lists are tested as well.
    if (!loaded || layouts.isEmpty())
        return;

    // The level wrapped into 0 .. rowCount; a rowCount of 0 leaves it as it is.
    double t = double(level);
    // With 5 rows a level of 7.5 becomes 2.5.
    if (rowCount != 0)
        t = t - double(rowCount) * std::trunc(t / double(rowCount));
    // An infinite level makes the wrap NaN, or stays infinite when rowCount is 0; neither may
    // reach radius.
    if (!std::isfinite(t))
        t = 0.0;

    // One row per frame toward the target.
    double r = t;
    // A fractional target is stepped across: from radius 2 toward 2.4 the height goes to 3, then
    // back to 2.
    if (radius < t)
        r = radius + 1.0;
    else if (radius > t)
        r = radius - 1.0;
    if (r < 0.0)
        r = 0.0;

    // Dropping one before adding one keeps a height per column: 3, 2, 1 with a new 4 becomes 4, 3,
    // 2.
    if (!heights.isEmpty())
        heights.removeLast();
    heights.prepend(heightByte(r));
    radius = r;

    if (r == 0.0 && sink.amdProcessor())
        return;

    QColor base;
    if (colorTyp.load() != 0) {
        rotateWheel(1);
        base = wheelColour(0);
    } else {
        base = fixedColour();
    }
    const quint8 red = quint8(base.red());
    const quint8 green = quint8(base.green());
    const quint8 blue = quint8(base.blue());
    const bool wireless = sink.wireless();

    const int columnCount = quint8(columns.size());
    for (int h = 0; h < columnCount && h < heights.size(); ++h) {
        const int height = heights.at(h);
        const KeyList& keys = columns.at(h);
        for (int i = 0; i < height && i < keys.size(); ++i) {
            // A bar of height 3 draws factors 1, 1, 1.3, or 0, 0, 1.3 with peakOnly. A bar taller
            // than its key list has no key at its top, so none is highlighted.
            float m = (i == height - 1) ? kTopFactor : (peakOnly ? 0.0f : 1.0f);
            // Wireless keyboards show no highlighted top, except for the peaks-only picture.
            if (wireless && !peakOnly)
                m = 1.0f;
            setKey(keys.at(i), scaled(red, m), scaled(green, m), scaled(blue, m));
        }
    }
    sink.sendFrame(frame);
}
