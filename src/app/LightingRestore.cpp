#include "app/LightingRestore.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "device/HID_API.h"
#include "effects/EffectTypes.h"
#include "effects/LightingSession.h"
#include "server/DeviceRequest.h"

namespace korvelin {

LightingRestore::LightingRestore(LightingSession& session, SessionSettings sessionSettings,
                                 DeviceChoiceSettings deviceChoice,
                                 EffectChoiceSettings effectChoice, QObject* parent)
    : QObject(parent), m_session(session), m_sessionSettings(sessionSettings),
      m_deviceChoice(deviceChoice), m_effectChoice(effectChoice) {}

void LightingRestore::start() {
    if (!m_sessionSettings.restoreAtStart())
        return;
    // Read back as the page's command was checked when it was stored.
    const DeviceRequestCheck checked = checkStoredDeviceRequest(m_deviceChoice.load());
    bool effectOk = false;
    m_effect = m_effectChoice.defaultEffect().toInt(&effectOk);
    // Nothing lit when it ended (the page had gone, or chose no effect): nothing to restore.
    if (checked.code != 0 || !effectOk || m_effect == kEffectNone ||
        !supportedEffectTypes(checked.keyboard.code).contains(m_effect))
        return;
    m_code = checked.keyboard.code;
    // Without it now the manager keeps asking for it: its arrival reopens it.
    connect(&m_session.devices(), &HID_API::in_device, this, &LightingRestore::keyboardArrived);
    if (m_session.restoreKeyboard(checked.keyboard, m_effect) != KeyboardOutcome::NotFound) {
        restored();
        return;
    }
    m_pending = true;
    writeLog(QStringLiteral("session: keyboard %1 is not there yet; its lighting starts when it "
                            "arrives")
                 .arg(m_code));
}

void LightingRestore::keyboardArrived() {
    if (!m_pending)
        return;
    m_pending = false;
    // A page chose meanwhile: its choice stands.
    if (!m_session.deviceCode().isEmpty() ||
        m_session.devices().code.compare(m_code, Qt::CaseInsensitive) != 0)
        return;
    m_session.lightRestored(m_code, m_effect);
    restored();
}

void LightingRestore::restored() {
    writeLog(
        QStringLiteral("session: effect %1 on keyboard %2 restored").arg(m_effect).arg(m_code));
}

} // namespace korvelin
