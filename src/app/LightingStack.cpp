/*
 * Ties sound capture to lighting: the capture object's snapshots become frame requests to the
 * effect host, which draws with the draw thread.
 */
#include "app/LightingStack.h"

#include "audio/source/LoopbackSource.h"
#include "core/Settings.h"

namespace korvelin {

// The draw thread gets a function, not a device, so it asks for the current keyboard whenever it
// calls. The members are initialised in the order the header declares them.
LightingStack::LightingStack(HidTransport& transport, std::unique_ptr<LoopbackSource> source,
                             SettingsStore& settings)
    : transport(transport), devices(transport), capture(std::move(source)),
      drawThread({[this] { return devices.currentDevice(); }}),
      effects(drawThread, EffectChoiceSettings(settings),
              EffectContext{QString(), &capture.imageAnalyser()}),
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
