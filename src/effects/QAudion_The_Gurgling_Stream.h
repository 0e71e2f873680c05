#pragma once

#include "effects/QAudioEffctBass.h"

// Type 172: one bar per keyboard column; the leftmost bar's height follows the level and
// every frame the bars flow one column to the right. With `peakOnly` (type 175) only the top
// key of each bar is lit.
class QAudion_The_Gurgling_Stream : public QAudioEffctBass {
    Q_OBJECT
public:
    explicit QAudion_The_Gurgling_Stream(QObject* parent = nullptr);

    // One bar height per column, index 0 the leftmost.
    QList<quint8> heights;
    // [Key_Rows]: one key list per column, left to right, keys from the bottom row up.
    KeyGrouping columns;
    // The height given to the leftmost column on the last frame.
    double radius = 0.0;
    // The level is wrapped into 0 .. rowCount.
    quint8 rowCount = 5;

    void prepareLayout() override;
    void readLayout(const QSettings& layout) override;
    void unloadLayout() override;
    int effectType() override;
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;
};
