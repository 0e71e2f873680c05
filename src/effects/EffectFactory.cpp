/*
 * Turns an effect type code into a ready effect object in two steps: the switch builds the
 * matching class, then one shared call loads the layout of the keyboard named in the context.
 * Ownership passes to the caller, which gets null for a code that has no effect.
 */
#include "effects/EffectFactory.h"

#include "effects/QAudioEffctBass.h"
#include "effects/QAudio_Dance_Soft.h"
#include "effects/QAudio_Dynamic_Spectrum.h"
#include "effects/QAudio_Sine.h"
#include "effects/QAudion_Blooming_Passion.h"
#include "effects/QAudion_Clouds_Rise_And_Snow_Fly.h"
#include "effects/QAudion_Dazzling_Rock.h"
#include "effects/QAudion_Light_Field_Change.h"
#include "effects/QAudion_The_Gurgling_Stream.h"

namespace korvelin {

std::unique_ptr<QAudioEffctBass> createEffect(int code, const EffectContext& context) {
    std::unique_ptr<QAudioEffctBass> effect;
    // The cast keeps the low 16 bits, so 65704 (65536 + 168) also selects type 168.
    switch (quint16(code)) {
    case kEffectGurglingStream:
        effect = std::make_unique<QAudion_The_Gurgling_Stream>();
        break;
    case kEffectGurglingStreamPeaks:
        effect = std::make_unique<QAudion_The_Gurgling_Stream>();
        // Type 175 is the class of 172 with this flag set, before the layout is loaded.
        effect->peakOnly = true;
        break;
    case kEffectDanceSoft:
        effect = std::make_unique<QAudio_Dance_Soft>();
        break;
    case kEffectDazzlingRock:
        effect = std::make_unique<QAudion_Dazzling_Rock>();
        break;
    case kEffectCloudsRiseAndSnowFly:
        effect = std::make_unique<QAudion_Clouds_Rise_And_Snow_Fly>();
        break;
    case kEffectLightFieldChange:
        effect = std::make_unique<QAudion_Light_Field_Change>();
        break;
    case kEffectBloomingPassion:
        effect = std::make_unique<QAudion_Blooming_Passion>();
        break;
    case kEffectSine:
        effect = std::make_unique<QAudio_Sine>();
        break;
    case kEffectDynamicSpectrum:
        effect =
            std::make_unique<QAudio_Dynamic_Spectrum>(context.imageAnalyser, context.layoutCode);
        break;
    default:
        // Leaves here because there is no object to load a layout into.
        return nullptr;
    }
    effect->loadLayout(context.layoutCode);
    return effect;
}

} // namespace korvelin
