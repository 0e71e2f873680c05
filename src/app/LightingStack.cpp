#include "app/LightingStack.h"

#include "audio/source/LoopbackSource.h"

namespace korvelin {

LightingStack::LightingStack(HidTransport& transport, std::unique_ptr<LoopbackSource> source)
    : transport(transport), devices(transport), capture(std::move(source)),
      drawThread({[this] { return devices.currentDevice(); }}),
      effects(drawThread, EffectContext{QString(), &capture.imageAnalyser()}),
      session(devices, effects, capture) {
    // The capture side's thread draws quick frames itself: one thread hop less per frame.
    capture.setFrameRequestHandler([this](const AnalysisSnapshot& snapshot) {
        effects.requestFrame(snapshot, QAudionDrawThread::DrawOn::CallerIfQuick);
    });
}

LightingStack::~LightingStack() {
    stop();
}

void LightingStack::stop() {
    capture.shutdown();
    drawThread.shutdown();
}

} // namespace korvelin
