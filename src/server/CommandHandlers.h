#pragma once
// The page's command handlers, made together over one lighting session. Start-up keeps them
// next to the session and hands them to the server, which dispatches to them.

#include "server/DeviceCommands.h"
#include "server/EffectCommands.h"

struct CommandHandlers {
    // `session` must outlive the handlers.
    explicit CommandHandlers(LightingSession& session) : devices(session), effects(session) {}

    DeviceCommands devices;
    EffectCommands effects;
};
