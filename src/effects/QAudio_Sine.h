#pragma once

#include "effects/QAudioEffctBass.h"

class QSettings;

// Type 174: a wave across the keyboard whose phase moves from one render to the next. The
// level picks the figure: a low square wave between the two middle rows (drawn in three
// growing frames), a triangle wave over the middle rows, or one over the full height. Each
// render sends its own frames and paces itself with 30 ms waits.
class QAudio_Sine : public QAudioEffctBass {
    Q_OBJECT
public:
    static constexpr int kGridRows = 6;
    static constexpr int kGridColumns = 23;
    static constexpr int kFramePauseMs = 30;

    explicit QAudio_Sine(QObject* parent = nullptr);

    // Keyboard rows of the layout ("Key_Columns/Index_numble"); only 5 and 6 are drawn.
    quint8 keyboardRows = 5;
    // Key offset at (row, column); row 0 is the bottom row; -1 = no key. Layout entries
    // beyond the grid are not shown.
    qint16 keyGrid[kGridRows][kGridColumns];
    // The wave's phase, carried from render to render and from one figure to the other.
    qint16 rowStep = 1;
    qint16 startStep = 1;
    qint16 curRow = 0;
    qint16 startRow = 0;

    void prepareLayout() override;
    // Reads the grid.
    void readLayout(const QSettings& layout) override;
    void unloadLayout() override;
    int effectType() override;
    bool pausesWithinFrames() const override { return true; }
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;

    // A triangle wave between rows `bottom` and `top` with crests three columns wide; one frame.
    void drawWave(int top, int bottom, korvelin::FrameSink& sink);
    // A square wave between rows `first` and `second`, in three frames of growing width.
    void drawSteps(int first, int second, korvelin::FrameSink& sink);

private:
    void clearGrid();
    void paint(int row, int column);
};
