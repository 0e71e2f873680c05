#pragma once
// The page's command handlers, made together over one lighting session. Start-up keeps them
// next to the session and hands them to the server, which dispatches to them.

#include "server/DeviceCommands.h"
#include "server/EffectCommands.h"

namespace korvelin {

struct CommandHandlers {
    // `session` and the settings' store must outlive the handlers.
    CommandHandlers(LightingSession& session, DeviceChoiceSettings deviceChoice,
                    EffectChoiceSettings effectChoice)
        : devices(session, deviceChoice), effects(session, effectChoice) {}

    DeviceCommands devices;
    EffectCommands effects;
};

} // namespace korvelin
