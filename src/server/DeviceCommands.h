#pragma once
// "ChangeDevice" and the keyboard arrival and removal bookkeeping: which keyboard the page
// works with, whether it is ready and which effects it offers (kept in the lighting session).
//
// Threads: the GUI thread only.

#include "core/Settings.h"
#include "server/CommandParser.h"
#include "server/Replies.h"

#include <optional>

namespace korvelin {

class LightingSession;

class DeviceCommands {
public:
    // `session` must outlive the handler.
    DeviceCommands(LightingSession& session, DeviceChoiceSettings choices);

    // The reply to `request` when it is this handler's command; none otherwise.
    std::optional<CommandOutcome> handle(const CommandRequest& request);

    // "ChangeDevice": checks and stores the request, then finds, opens or switches keyboards.
    // When the device manager finds none it replies itself (code 9, null message); that reply
    // comes first, the command's own after it. The tool tip is always part of the outcome.
    CommandOutcome changeDevice(const CommandRequest& request);

    // The device manager's hot-plug news.
    void keyboardArrived();
    // The effect keeps running and the page hears nothing; only its choices are forgotten.
    void keyboardRemoved();

private:
    LightingSession& m_session;
    DeviceChoiceSettings m_choices;
};

} // namespace korvelin
