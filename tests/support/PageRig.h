#pragma once
// One Korvelin inside the test process, put together as start-up does: a temporary home,
// virtual keyboards on a socket with the rig's transport to them, the lighting stack (device
// manager, capture, draw thread, effect host, session) on a settings store, the command handlers,
// the origin policy and the desktop's UI hooks, the server and the update offer with the layers
// connected, and a page connected to it. The sound is the default output's monitor, or the WAV
// file set in audioFile before start().

#include "TestSupport.h"
#include "core/Settings.h"
#include "core/UiHooks.h"
#include "device/hid/virtual/VirtualKeyboard.h"

class HID_API;

#include <QString>
#include <QTemporaryDir>
#include <memory>

class TrayIcon;
class WebSocketServer;

namespace korvelin {
struct CommandHandlers;
class LightingStack;
class OriginPolicy;
class UpdateOffer;
class VirtualHidTransport;
} // namespace korvelin

namespace testsupport {

class PageRig {
public:
    PageRig();
    ~PageRig();

    // The keyboards' socket alone, for keyboards that must be there before the manager.
    bool startKeyboards(QString* error);
    // Starts the keyboards' socket (unless started), the lighting stack (with hot-plug when
    // asked), the handlers, the server on a free port and the page. The tray is connected
    // when given.
    bool start(QString* error, bool hotplug = false, TrayIcon* tray = nullptr);
    // No effect, the last frame done, then page, update offer, server, handlers and the
    // stack go.
    void stop();

    HID_API& devices() const;

    TempHome home;
    // data.ini in the home, as start-up has it; outlives everything made on it.
    korvelin::SettingsStore settings{korvelin::programDataFolder()};
    QTemporaryDir dir;
    QString audioFile;
    korvelin::vkbd::VirtualKeyboardServer keyboards;
    std::unique_ptr<korvelin::VirtualHidTransport> transport; // outlives the stack
    std::unique_ptr<korvelin::LightingStack> lighting;
    std::unique_ptr<korvelin::CommandHandlers> commands;
    std::unique_ptr<korvelin::OriginPolicy> origins;
    korvelin::UiHooks hooks; // the desktop's, made by start()
    std::unique_ptr<WebSocketServer> server;
    std::unique_ptr<korvelin::UpdateOffer> updates;
    std::unique_ptr<WsClient> page;

private:
    bool m_keyboardsStarted = false;
};

} // namespace testsupport
