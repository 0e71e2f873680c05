#pragma once

#include "audio/SpectrumAnalysis.h"

#include <QtGlobal>

namespace korvelin {

// One analysed block as the capture side publishes it and the effects draw from it.
struct AnalysisSnapshot {
    static constexpr int kMaxBands = SpectrumAnalysis::kMaxBands;
    float level = 0.0f;
    float bands[kMaxBands] = {};
    quint8 bandCount = 0;
    bool samePacket = false;
    quint64 sequence = 0; // counts published blocks

    // A block the effects light keys for; the others give a dark frame (except the spectrum).
    bool audible() const { return bandCount != 0 && level > 0.0f; }
};

} // namespace korvelin
