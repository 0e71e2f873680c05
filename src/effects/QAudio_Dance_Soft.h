#pragma once

#include "effects/QAudioEffctBass.h"

class QSettings;

// Type 168: a bar-graph equaliser. Every keyboard column is a bar whose height follows one
// band, rising at once and falling one key per frame; a whole-numbered bar shows its top key
// at half brightness. Columns come from [Key_Rows], bottom key first, -1 for no key.
class QAudio_Dance_Soft : public QAudioEffctBass {
    Q_OBJECT
public:
    // Columns past this many stay dark.
    static constexpr int kMaxColumns = 30;
    static constexpr float kBandScale = 5.0f;

    explicit QAudio_Dance_Soft(QObject* parent = nullptr);

    // Each column's bar height on the last frame, in keys; survives a layout reload.
    float heights[kMaxColumns] = {};
    // [Key_Rows]: one list per column, bottom key first; negative entries are places
    // without a key.
    KeyGrouping columns;

    void prepareLayout() override;
    // Reads the columns.
    void readLayout(const QSettings& layout) override;
    void unloadLayout() override;
    int effectType() override;
    void render(const float* bands, quint8 bandCount, korvelin::FrameSink& sink,
                float level) override;

    // The band shown by each of `columnCount` columns, from `bandCount` bands. More columns
    // than bands stretch the upper bands: with e extra columns, the e bands just below the
    // last one are moved to the end, each twice. From twice as many columns as bands on
    // there are not enough bands for that; the bands are then spread evenly instead.
    static QList<float> stretchBands(const float* bands, int bandCount, int columnCount);
};
