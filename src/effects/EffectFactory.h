#pragma once

#include <memory>

class QAudioEffctBass;

namespace korvelin {

// Effect type codes, as the page sends them in "Mode" and the layout files list them.
enum EffectCode : int {
    kEffectDanceSoft = 168,
    kEffectDazzlingRock = 169,
    kEffectCloudsRiseAndSnowFly = 170,
    kEffectLightFieldChange = 171,
    kEffectGurglingStream = 172,
    kEffectBloomingPassion = 173,
    kEffectSine = 174,
    kEffectGurglingStreamPeaks = 175,
    kEffectNone = 180,
    kEffectDynamicSpectrum = 428,
};

// The effect for a type code (compared as 16 bits), its layout already loaded; none for 180
// and for codes without an effect. The caller owns it.
std::unique_ptr<QAudioEffctBass> createEffect(int code);

} // namespace korvelin
