/*
 * Draws a travelling wave whose height follows the sound level; the band values themselves are not
 * used. Loading a layout turns the per-column key lists into keyGrid, and render() wraps the level
 * into the row count to choose between drawSteps() and a lower or taller drawWave(). Both place
 * keys through paint(), which also advances the colour wheel. startRow lives on between frames and
 * is shared by both patterns, so each new picture begins where the last one left off.
 */
#include "effects/QAudio_Sine.h"

#include "effects/EffectMath.h"

#include <QSettings>
#include <algorithm>
#include <cmath>

using korvelin::effects::lowByte;

QAudio_Sine::QAudio_Sine(QObject* parent) : QAudioEffctBass(parent) {
    clearGrid();
    buildWheel();
}

// Filled with -1 rather than 0, because 0 is a valid key offset and paint() would light it.
void QAudio_Sine::clearGrid() {
    for (auto& row : keyGrid)
        std::fill(std::begin(row), std::end(row), qint16(-1));
}

void QAudio_Sine::prepareLayout() {
    clearGrid();
}

void QAudio_Sine::readLayout(const QSettings& layout) {
    const KeyGrouping columns = readKeySection(layout, QStringLiteral("Key_Rows"), true);
    // Columns and rows past the grid have no place in it and are left out.
    for (int r = 0; r < columns.size() && r < kGridColumns; ++r) {
        // List r is a keyboard column, while the grid is indexed row first: entry j goes to
        // keyGrid[j][r], so row 0 holds each column's first key.
        const KeyList& keys = columns.at(r);
        for (int j = 0; j < keys.size() && j < kGridRows; ++j)
            keyGrid[j][r] = keys.at(j);
    }
    keyboardRows = quint8(readIndexCount(layout, QStringLiteral("Key_Columns")));
    loaded = true;
}

void QAudio_Sine::unloadLayout() {
    layouts.clear();
}

int QAudio_Sine::effectType() {
    return korvelin::kEffectSine;
}

void QAudio_Sine::render(const float*, quint8 bandCount, korvelin::FrameSink& sink, float level) {
    if (bandCount == 0)
        return;

    float x = level;
    // keyboardRows 0 divides to infinity, whose 8-bit value is 0; nothing is drawn then.
    const quint8 q = lowByte(double(x / float(keyboardRows)));
    // On six rows a level of 14.5 gives q = 2 and leaves 2.5, which picks the lower wave between
    // rows 1 and 4.
    if (q != 0)
        x = x - float(q * keyboardRows);
    if (x < 0.0f)
        x = 0.0f;

    if (keyboardRows != 5 && keyboardRows != 6)
        return;
    const bool sixRows = keyboardRows == 6;
    // A level of 0.3 or less, or exactly 2 or 4, matches no branch, and no frame is sent.
    if (x > 0.3f && x < 2.0f)
        drawSteps(3, 2, sink);
    else if (x > 2.0f && x < 4.0f)
        drawWave(sixRows ? 4 : 3, 1, sink);
    else if (x > 4.0f)
        drawWave(sixRows ? 5 : 4, 0, sink);
}

// The wheel turns only after a key is really written, so gaps in the grid use up no colour.
void QAudio_Sine::paint(int row, int column) {
    if (row < 0 || row >= kGridRows || column < 0 || column >= kGridColumns)
        return;
    const qint16 key = keyGrid[row][column];
    if (key < 0)
        return;
    if (colorTyp.load() == 0) {
        const QColor fixed = fixedColour();
        setKey(key, quint8(fixed.red()), quint8(fixed.green()), quint8(fixed.blue()));
        return;
    }
    // Consecutive keys take consecutive wheel colours, so the colours run along the wave.
    const QColor c = wheelColour(0);
    setKey(key, quint8(c.red()), quint8(c.green()), quint8(c.blue()));
    rotateWheel(1);
}

void QAudio_Sine::drawWave(int top, int bottom, korvelin::FrameSink& sink) {
    // The starting row moves one step per frame and turns round at the limits: between 1 and 4 it
    // runs 4, 3, 2, 1, 2. It is clamped first because a taller wave may have left it at 5.
    if (startRow >= top) {
        startStep = -1;
        startRow = qint16(top);
    }
    if (startRow <= bottom) {
        startStep = 1;
        startRow = qint16(bottom);
    }
    startRow = qint16(startRow + startStep);

    frame.fill(0);
    curRow = startRow;
    const int last = kGridColumns - 1;
    // Starting at row 3 and heading down with limits 1 and 4, the columns take rows 3, 2, 1, 1, 1,
    // 2, 3, 4, 4, 4. The check against last stops a flat stretch at the right edge.
    for (int i = 0; i < kGridColumns;) {
        paint(curRow, i);
        // Crests and troughs stay flat for three columns.
        if (curRow >= top) {
            rowStep = -1;
            for (int k = 0; k < 2; ++k) {
                if (i + 1 <= last)
                    paint(curRow, ++i);
            }
        }
        if (curRow <= bottom) {
            rowStep = 1;
            for (int k = 0; k < 2; ++k) {
                if (i + 1 <= last)
                    paint(curRow, ++i);
            }
        }
        curRow = qint16(curRow + rowStep);
        ++i;
    }
    sink.sendFrame(frame);
    // This pause runs inside render(), with the caller holding frameMutex, so reloadLayout() waits
    // it out too.
    sink.pauseWithinFrame(kFramePauseMs);
}

void QAudio_Sine::drawSteps(int first, int second, korvelin::FrameSink& sink) {
    // With rows 3 and 2, successive calls start on alternate rows.
    curRow = qint16(first <= startRow ? second : first);
    startRow = curRow;
    const int last = kGridColumns - 1;
    // Sends three frames with growing segments. For w = 1, column 0 is lit, 1 is dark, 2 and 3 are
    // lit on the other row, and 4 is dark. curRow is not reset, so the next frame starts on the
    // row where this one ended.
    for (int w = 1; w <= 3; ++w) {
        frame.fill(0);
        for (int j = 0; j < w; ++j)
            paint(curRow, j);
        int c = w;
        while (c < kGridColumns) {
            const int other = curRow == first ? second : first;
            for (int k = 0; k <= w; ++k) {
                if (c + 1 <= last)
                    paint(other, ++c);
            }
            curRow = qint16(other);
            // The column between two segments stays dark.
            ++c;
        }
        sink.sendFrame(frame);
        // Wireless keyboards are paced by their report spacing instead.
        if (!sink.wireless())
            sink.pauseWithinFrame(kFramePauseMs);
    }
}
