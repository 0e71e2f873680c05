#pragma once
// The long-lived objects below the server, made in the order they need each other and ended
// in reverse: the device manager, the capture object with its source, the draw thread, the
// effect host and the lighting session. Start-up makes one on its HID transport, and so does
// the tests' rig.
//
// Threads: made, stopped and destroyed on the GUI thread. The capture object runs its own
// thread (analysis, drawing quick frames, the write to the keyboard); the draw thread runs
// the frames that pause inside them.

#include "audio/QNotificationClient.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/LightingSession.h"
#include "effects/QAudionDrawThread.h"

#include <memory>

namespace korvelin {

class HidTransport;
class SettingsStore;
class LoopbackSource;

class LightingStack {
public:
    // Starts `source` and probes it (see QNotificationClient). The device manager works on
    // `transport`, which must outlive the stack, as must the settings' store.
    LightingStack(HidTransport& transport, std::unique_ptr<LoopbackSource> source,
                  SettingsStore& settings);
    // stop(), then the objects go in reverse order.
    ~LightingStack();

    // The capture thread first (no new frame requests), then the draw thread (no frame in
    // flight), so nothing writes to the keyboard behind them any more. Idempotent.
    void stop();

    HidTransport& transport; // not owned
    HID_API devices;
    QNotificationClient capture;
    QAudionDrawThread drawThread;
    EffectHost effects;
    LightingSession session;
};

} // namespace korvelin
