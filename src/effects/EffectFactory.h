#pragma once

#include "effects/EffectTypes.h"

#include <memory>

class QAudioEffctBass;

namespace korvelin {

// The effect for a type code (compared as 16 bits), its layout already loaded; none for 180
// and for codes without an effect. The caller owns it.
std::unique_ptr<QAudioEffctBass> createEffect(int code);

} // namespace korvelin
