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

class LightingSession;

class EffectCommands {
public:
    // `session` must outlive the handler.
    EffectCommands(LightingSession& session, korvelin::EffectChoiceSettings choices);

    // The reply to `request` when it is one of this handler's commands; none otherwise.
    std::optional<korvelin::CommandOutcome> handle(const korvelin::CommandRequest& request);

    korvelin::CommandReply supportedEffects(const korvelin::CommandRequest& request) const;
    korvelin::CommandReply changeEffect(const korvelin::CommandRequest& request);
    korvelin::CommandReply changeParam(const korvelin::CommandRequest& request);
    korvelin::CommandReply params(const korvelin::CommandRequest& request) const;

    // The current keyboard has a device code and a built-in layout file for it.
    bool layoutFileExists() const;

private:
    LightingSession& m_session;
    korvelin::EffectChoiceSettings m_choices;
};
