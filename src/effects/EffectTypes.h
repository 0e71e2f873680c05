#pragma once
// The effect type codes, as the page sends them in "Mode" and the layout files list them.
// Every layer that names an effect uses these.

namespace korvelin {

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

} // namespace korvelin
