#include "effects/EffectFactory.h"

#include "effects/QAudioEffctBass.h"
#include "effects/QAudion_The_Gurgling_Stream.h"

namespace korvelin {

std::unique_ptr<QAudioEffctBass> createEffect(int code) {
    std::unique_ptr<QAudioEffctBass> effect;
    switch (quint16(code)) {
    case kEffectGurglingStream:
        effect = std::make_unique<QAudion_The_Gurgling_Stream>();
        break;
    case kEffectGurglingStreamPeaks:
        effect = std::make_unique<QAudion_The_Gurgling_Stream>();
        effect->peakOnly = true;
        break;
    default:
        return nullptr;
    }
    effect->loadLayout();
    return effect;
}

} // namespace korvelin
