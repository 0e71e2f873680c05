#pragma once
// The effect commands of the page: list, choose and tune the rhythm effects of the keyboard
// ("GetSupportedEffects", "ChangeEffect", "ChangeParam", "Prams"), driving the lighting
// session.
//
// Threads: the GUI thread only.

#include "core/Settings.h"
#include "server/CommandParser.h"
#include "server/Replies.h"

#include <optional>

namespace korvelin {

class LightingSession;

class EffectCommands {
public:
    // `session` must outlive the handler.
    EffectCommands(LightingSession& session, EffectChoiceSettings choices);

    // The reply to `request` when it is one of this handler's commands; none otherwise.
    std::optional<CommandOutcome> handle(const CommandRequest& request);

    CommandReply supportedEffects(const CommandRequest& request) const;
    CommandReply changeEffect(const CommandRequest& request);
    CommandReply changeParam(const CommandRequest& request);
    CommandReply params(const CommandRequest& request) const;

    // The current keyboard has a device code and a built-in layout file for it.
    bool layoutFileExists() const;

private:
    LightingSession& m_session;
    EffectChoiceSettings m_choices;
};

} // namespace korvelin
