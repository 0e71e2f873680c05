#include "PageRig.h"

#include "app/LayerWiring.h"
#include "audio/QNotificationClient.h"
#include "core/AppConstants.h"
#include "device/HID_API.h"
#include "device/HotplugSource.h"
#include "device/hid/virtual/VirtualHidTransport.h"
#include "effects/EffectHost.h"
#include "effects/EffectTypes.h"
#include "effects/QAudionDrawThread.h"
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
    m_keyboardsStarted = keyboards.start(dir.filePath(QStringLiteral("vkbd.sock")), error);
    return m_keyboardsStarted;
}

bool PageRig::start(QString* error, bool hotplug, TrayIcon* tray) {
    if (!m_keyboardsStarted && !startKeyboards(error))
        return false;
    korvelin::setHidTransport(
        std::make_unique<korvelin::VirtualHidTransport>(keyboards.socketPath()));
    manager = std::make_unique<HID_API>();
    if (hotplug)
        manager->startHotplug(korvelin::createHotplugSource(keyboards.socketPath()));
    server = std::make_unique<WebSocketServer>(freeTcpPort(), nullptr, [](int) {});
    if (!server->isListening()) {
        *error = QStringLiteral("the server does not listen");
        return false;
    }
    korvelin::connectLayers(manager.get(), server.get(), tray);
    page = std::make_unique<WsClient>();
    if (!page->connectTo(server->serverPort())) {
        *error = QStringLiteral("the page cannot connect");
        return false;
    }
    return true;
}

void PageRig::stop() {
    if (!server && !manager)
        return;
    EffectHost::instance()->selectEffect(korvelin::kEffectNone);
    captureInstance()->stopCapture();
    korvelin::waitForDrawThreadIdle(10000);
    page.reset();
    server.reset();
    manager.reset();
}

} // namespace testsupport
