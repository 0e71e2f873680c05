#pragma once
// The OpenRGB SDK server as start-up runs it when the owner switched it on ([OpenRGB]
// Server=true or --openrgb-server): the keyboard as a controller and the server in front of
// it. A port that is taken is logged and the rest of Korvelin runs on.
//
// Threads: the GUI thread.

#include "core/Settings.h"
#include "server/OpenRgbKeyboard.h"
#include "server/OpenRgbServer.h"

namespace korvelin {

class LightingSession;

class OpenRgbService {
public:
    // `session` must outlive the service.
    OpenRgbService(LightingSession& session, EffectChoiceSettings choices);
    ~OpenRgbService();
    OpenRgbService(const OpenRgbService&) = delete;
    OpenRgbService& operator=(const OpenRgbService&) = delete;

    // Listens on 127.0.0.1:`port`; false (logged) when the port cannot be had.
    bool start(quint16 port);
    // Closes the clients and ends the Direct writer (before the keyboards go).
    void stop();

    OpenRgbKeyboard& keyboard() { return m_keyboard; }
    OpenRgbServer& server() { return m_server; }

private:
    OpenRgbKeyboard m_keyboard;
    OpenRgbServer m_server;
};

} // namespace korvelin
