/*
 * Builds a whole Korvelin in the test process and takes it down again. start() works from the
 * bottom up, each part holding references to earlier ones: transport, lighting stack, command
 * handlers, origin policy, server, update offer, page. stop() resets them in exactly the reverse
 * order, so nothing outlives what it refers to.
 */
#include "PageRig.h"

#include "app/DesktopHooks.h"
#include "app/LayerWiring.h"
#include "app/LightingStack.h"
#include "app/UpdateOffer.h"
#include "audio/AudioSourceChoice.h"
#include "audio/source/LoopbackSource.h"
#include "core/AppConstants.h"
#include "device/HID_API.h"
#include "device/HotplugSourceFactory.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "effects/EffectHost.h"
#include "effects/EffectTypes.h"
#include "server/CommandHandlers.h"
#include "server/OriginPolicy.h"
#include "server/WebSocketServer.h"

namespace testsupport {

PageRig::PageRig() {
    korvelin::initResources();
    home.dataFolder();
}

PageRig::~PageRig() {
    stop();
}

bool PageRig::startKeyboards(QString* error) {
    // Success is remembered so that start() does not open the socket a second time; stop() leaves
    // the flag and the keyboards as they are.
    m_keyboardsStarted = keyboards.start(dir.filePath(QStringLiteral("vkbd.sock")), error);
    return m_keyboardsStarted;
}

bool PageRig::start(QString* error, bool hotplug, TrayIcon* tray) {
    if (!m_keyboardsStarted && !startKeyboards(error))
        return false;
    transport = std::make_unique<korvelin::VirtualHidTransport>(keyboards.socketPath());
    lighting = std::make_unique<korvelin::LightingStack>(
        *transport, korvelin::makeLoopbackSource({audioFile}), settings);
    // The hot-plug source watches the same socket that the transport uses, so both see the same
    // virtual keyboards.
    if (hotplug)
        lighting->devices.startHotplug(korvelin::createHotplugSource(keyboards.socketPath()));
    commands = std::make_unique<korvelin::CommandHandlers>(
        lighting->session, korvelin::DeviceChoiceSettings(settings),
        korvelin::EffectChoiceSettings(settings));
    origins = std::make_unique<korvelin::OriginPolicy>(korvelin::OriginSettings(settings));
    hooks = korvelin::desktopHooks(*origins);
    server = std::make_unique<WebSocketServer>(freeTcpPort(), lighting->session, *commands,
                                               *origins, hooks, nullptr, [](int) {});
    if (!server->isListening()) {
        *error = QStringLiteral("the server does not listen");
        return false;
    }
    updates = std::make_unique<korvelin::UpdateOffer>(korvelin::UpdateSettings(settings), hooks);
    korvelin::connectLayers(*lighting, server.get(), tray, updates.get());
    updates->start();
    page = std::make_unique<WsClient>();
    if (!page->connectTo(server->serverPort())) {
        *error = QStringLiteral("the page cannot connect");
        return false;
    }
    return true;
}

HID_API& PageRig::devices() const {
    return lighting->devices;
}

void PageRig::stop() {
    // Nothing to do before a start or after an earlier stop. A start() that failed at the server
    // or the page has already made the lighting stack, so it is cleaned up here.
    if (!server && !lighting)
        return;
    if (lighting) {
        // The effect is switched off and the session given time to become idle while the server
        // and the transport still exist.
        lighting->session.switchEffect(korvelin::kEffectNone);
        lighting->session.waitUntilIdle(10000);
    }
    page.reset();
    updates.reset();
    server.reset();
    origins.reset();
    commands.reset();
    lighting.reset();
    transport.reset();
}

} // namespace testsupport
