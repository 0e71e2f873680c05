/*
 * Draws the bands as vertical bars, one per keyboard column. Loading a layout fills columns; each
 * render() then maps the bands onto them with stretchBands(), works out every bar's height, lights
 * its keys from the bottom up and sends the frame. The heights array carries the bars from one
 * frame to the next, which is what makes them fall gradually, and the wheel turns after each
 * multicolour frame.
 */
#include "effects/QAudio_Dance_Soft.h"

#include "effects/EffectMath.h"

#include <QSettings>
#include <algorithm>
#include <cmath>

using korvelin::effects::lowByte;

QAudio_Dance_Soft::QAudio_Dance_Soft(QObject* parent) : QAudioEffctBass(parent) {
    buildWheel();
}

void QAudio_Dance_Soft::prepareLayout() {
    layouts.clear();
    columns.clear();
}

void QAudio_Dance_Soft::readLayout(const QSettings& layout) {
    // Places without a key stay in the lists: a bar counts its height over them.
    const KeyGrouping grouping = readKeySection(layout, QStringLiteral("Key_Rows"), true);
    if (!grouping.isEmpty()) {
        layouts.append(grouping);
        columns = grouping;
    }
    loaded = true;
}

void QAudio_Dance_Soft::unloadLayout() {
    layouts.clear();
    columns.clear();
}

int QAudio_Dance_Soft::effectType() {
    return korvelin::kEffectDanceSoft;
}

QList<float> QAudio_Dance_Soft::stretchBands(const float* bands, int bandCount, int columnCount) {
    QList<float> vector;
    if (!bands || bandCount <= 0 || columnCount <= 0)
        return vector;
    // Integer division repeats each band over neighbouring columns: with 10 bands and 25 columns,
    // columns 0 to 2 show band 0 and column 24 shows band 9. Taking this branch also keeps the
    // start index below from going negative.
    if (columnCount >= 2 * bandCount) {
        vector.reserve(columnCount);
        for (int c = 0; c < columnCount; ++c)
            vector.append(bands[c * bandCount / columnCount]);
        return vector;
    }
    vector = QList<float>(bands, bands + bandCount);
    // With 16 bands and 21 columns, extra is 5 and first is 10: bands 10 to 14 are taken out,
    // leaving 11 values, and return doubled at the end, making 21.
    if (columnCount > bandCount) {
        const int extra = columnCount - bandCount;
        const int first = bandCount - extra - 1;
        const QList<float> moved = vector.mid(first, extra);
        vector.remove(first, extra);
        for (float value : moved) {
            vector.append(value);
            vector.append(value);
        }
    }
    // Only changes the size when there are fewer columns than bands; the highest bands are then
    // cut off.
    vector.resize(columnCount);
    return vector;
}

void QAudio_Dance_Soft::render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                               float) {
    // Silence leaves heights alone, so the bars later fall from where they stood.
    if (bandCount == 0) {
        sink.sendBlank();
        return;
    }
    // The cap keeps c inside heights.
    const int columnCount = std::min<int>(quint8(columns.size()), kMaxColumns);
    if (columnCount == 0 || !bands)
        return;
    const QList<float> values = stretchBands(bands, bandCount, columnCount);
    const bool wireless = sink.wireless();
    const bool multicolour = colorTyp.load() != 0;
    const QColor fixed = fixedColour();

    frame.fill(0);
    for (int c = 0; c < columnCount; ++c) {
        const KeyList& keys = columns.at(c);
        if (keys.isEmpty())
            continue;
        const quint8 m = quint8(keys.size());
        float h = values.at(c) * kBandScale;
        // The bar wraps at the column's length; a length of 0 (256 entries) divides to
        // infinity, whose 8-bit value is 0, so nothing wraps.
        const quint8 q = lowByte(double(h / float(m)));
        // In a six-key column a height of 14 gives q = 2 and becomes 2; a height of exactly 6
        // becomes 0.
        if (q != 0)
            h = h - float(q * m);
        // NaN would make the comparisons below false and end up stored in heights.
        if (std::isnan(h))
            h = 0.0f;
        if (heights[c] > h)
            h = heights[c] - 1.0f;
        // A bar at 0.5 with no new signal falls to -0.5, which is raised to 0 here.
        if (h < 0.0f)
            h = 0.0f;

        for (int i = 0; float(i) < h && i < keys.size(); ++i) {
            const qint16 key = keys.at(i);
            if (key < 0)
                continue;
            const QColor base = multicolour ? wheelColour(wireless ? 0 : quint8(2 * i)) : fixed;
            quint8 red = quint8(base.red());
            quint8 green = quint8(base.green());
            quint8 blue = quint8(base.blue());
            // A height of 3 lights keys 0 to 2 and dims key 2; a height of 2.5 lights the same
            // three, but no index equals 1.5, so none is dimmed.
            if (float(i) == h - 1.0f) {
                red = lowByte(red * 0.5);
                green = lowByte(green * 0.5);
                blue = lowByte(blue * 0.5);
            }
            setKey(key, red, green, blue);
        }
        heights[c] = h;
    }
    sink.sendFrame(frame);
    if (multicolour)
        rotateWheel(1);
}
