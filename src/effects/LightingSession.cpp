#include "effects/LightingSession.h"

#include "audio/QNotificationClient.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/EffectTypes.h"
#include "effects/QAudioEffctBass.h"

namespace korvelin {

LightingSession::LightingSession(HID_API& devices, EffectHost& effects,
                                 QNotificationClient& capture)
    : m_devices(devices), m_effects(effects), m_capture(capture) {}

HidDevicePtr LightingSession::keyboard() const {
    return m_devices.currentDevice();
}

void LightingSession::setDeviceCode(const QString& code) {
    m_deviceCode = code;
    m_effects.setLayoutCode(code);
}

KeyboardOutcome LightingSession::useKeyboard(const KeyboardRequest& request) {
    m_devices.settleReopen();
    const HidDevicePtr current = keyboard();
    if (current && m_keyboardReady && request.isCable == !isWirelessLink(current.get()) &&
        current->pathVid == request.vid && current->pathPid == request.pid &&
        current->deviceCode == request.code) {
        // Opened by hot-plug (back after a removal, or allowed after a refusal), the keyboard
        // becomes the page's choice when the page asks for it.
        setDeviceCode(request.code);
        return KeyboardOutcome::InUse;
    }
    if (!m_keyboardReady) {
        // Also a keyboard lit at start without a page: it is opened anew, as on any first
        // connection, under the running effect.
        if (!m_devices.initializationHids(request.code, request.vid, request.pid, request.isCable))
            return KeyboardOutcome::NotFound;
        setDeviceCode(request.code);
        setKeyboardReady(true);
        return KeyboardOutcome::Opened;
    }
    HidDevicePtr next = m_devices.findParkedDevice(request.code);
    if (!next)
        next =
            m_devices.openDeviceByCode(request.code, request.vid, request.pid, 9, request.isCable);
    if (!next)
        return KeyboardOutcome::SwitchNotFound;
    m_keyboardReady = false;
    // Let the frame in flight finish on the old keyboard; after 10 s the switch goes on.
    waitUntilIdle(10000);
    setDeviceCode(request.code);
    m_devices.switchToDevice(std::move(next), request.code, request.vid, request.pid,
                             request.isCable);
    setKeyboardReady(true);
    return KeyboardOutcome::Switched;
}

KeyboardOutcome LightingSession::restoreKeyboard(const KeyboardRequest& request, int effect) {
    if (!m_devices.initializationHids(request.code, request.vid, request.pid, request.isCable))
        return KeyboardOutcome::NotFound;
    lightRestored(request.code, effect);
    return KeyboardOutcome::Opened;
}

void LightingSession::lightRestored(const QString& code, int effect) {
    if (!keyboard())
        return;
    setDeviceCode(code);
    // Not the page's choice: its first "ChangeDevice" and its effect commands are answered as
    // on any start.
    m_restored = true;
    m_keyboardReady = false;
    m_supportedEffects.clear();
    m_ownEffectType = effect;
    m_clientLighting = false;
    switchEffect(effect);
}

bool LightingSession::chooseEffect(int type) {
    if (type == m_chosenEffectType && !m_clientLighting)
        return false;
    m_restored = false;
    m_chosenEffectType = type;
    m_ownEffectType = type;
    if (m_clientLighting) {
        // The last one to choose wins.
        m_clientLighting = false;
        if (m_clientLightingEnded)
            m_clientLightingEnded();
    }
    switchEffect(type);
    return true;
}

void LightingSession::runForClient(int type) {
    m_clientLighting = true;
    switchEffect(type);
}

void LightingSession::endClientLighting() {
    if (!m_clientLighting)
        return;
    m_clientLighting = false;
    switchEffect(m_ownEffectType);
}

bool LightingSession::switchEffect(int type) {
    // The spectrum effect draws from the image analyser, which the capture loop then runs.
    m_capture.setImageAnalysis(quint16(type) == kEffectDynamicSpectrum);
    const bool running = m_effects.selectEffect(type);
    // While dark the choice is kept and drawn once the dark ends.
    if (running && !heldDark())
        m_capture.startCapture();
    else
        m_capture.stopCapture();
    if (running != m_running) {
        m_running = running;
        if (m_runningObserver)
            m_runningObserver(running);
    }
    return running;
}

void LightingSession::holdDark(DarkReason reason, const std::function<void()>& blanked) {
    const bool wasDark = heldDark();
    m_darkReasons |= reason;
    // The reason is recorded even when no blank is sent: with Asleep and Locked held the mask is
    // 3, and releasing Asleep leaves 2, still dark.
    if (wasDark || !m_effects.currentEffect()) {
        if (blanked)
            blanked();
        return;
    }
    // No new frame request first, so the blank is the last thing the keyboard gets.
    m_capture.stopCapture();
    m_effects.drawThread().setDark(true, blanked);
}

void LightingSession::releaseDark(DarkReason reason) {
    if (!heldDark())
        return;
    m_darkReasons &= ~unsigned(reason);
    if (heldDark())
        return;
    m_effects.drawThread().setDark(false);
    if (m_effects.currentEffect())
        m_capture.startCapture();
}

void LightingSession::keyboardReturned() {
    if (heldDark() && m_effects.currentEffect())
        m_effects.drawThread().setDark(true);
}

int LightingSession::runningEffectType() const {
    const auto effect = m_effects.currentEffect();
    return effect ? effect->effectType() : kEffectNone;
}

bool LightingSession::waitUntilIdle(int timeoutMs) {
    return m_effects.waitUntilIdle(timeoutMs);
}

void LightingSession::forgetChoices() {
    m_keyboardReady = false;
    m_supportedEffects.clear();
    m_chosenEffectType = kEffectNone;
    m_ownEffectType = kEffectNone;
    m_deviceCode.clear();
}

void LightingSession::end() {
    if (m_restored)
        return;
    if (m_clientLighting) {
        m_clientLighting = false;
        if (m_clientLightingEnded)
            m_clientLightingEnded();
    }
    switchEffect(kEffectNone);
    waitUntilIdle();
    m_devices.resetDevice();
    forgetChoices();
}

} // namespace korvelin
