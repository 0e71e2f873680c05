#pragma once

#include "effects/EffectTypes.h"

#include <QString>
#include <memory>

class QAudioEffctBass;

namespace korvelin {

class SpectrumImageAnalyser;

// What an effect is made with besides its type.
struct EffectContext {
    // Device code of the keyboard in use: the effect reads that model's layout.
    QString layoutCode;
    // The capture object's image analyser, which the spectrum effect draws from.
    SpectrumImageAnalyser* imageAnalyser = nullptr;
};

// The effect for a type code (compared as 16 bits), the layout of `context.layoutCode`
// already loaded; none for 180 and for codes without an effect. The caller owns it.
std::unique_ptr<QAudioEffctBass> createEffect(int code, const EffectContext& context = {});

} // namespace korvelin
