#include "app/LightingRestore.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "device/HID_API.h"
#include "effects/EffectTypes.h"
#include "effects/LightingSession.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace korvelin {

namespace {

quint16 hexId(const QJsonValue& value) {
    bool ok = false;
    const qulonglong number = value.toString().toULongLong(&ok, 16);
    return ok ? quint16(number) : 0;
}

} // namespace

LightingRestore::LightingRestore(LightingSession& session, SessionSettings sessionSettings,
                                 DeviceChoiceSettings deviceChoice,
                                 EffectChoiceSettings effectChoice, QObject* parent)
    : QObject(parent), m_session(session), m_sessionSettings(sessionSettings),
      m_deviceChoice(deviceChoice), m_effectChoice(effectChoice) {}

void LightingRestore::start() {
    if (!m_sessionSettings.restoreAtStart())
        return;
    const QJsonObject data = QJsonDocument::fromJson(m_deviceChoice.load().toUtf8())
                                 .object()
                                 .value(QStringLiteral("Data"))
                                 .toObject();
    QString code = data.value(QStringLiteral("Uuid")).toString();
    code.remove(QStringLiteral("0x"));
    bool effectOk = false;
    m_effect = m_effectChoice.defaultEffect().toInt(&effectOk);
    // Nothing lit when it ended (the page had gone, or chose no effect): nothing to restore.
    if (code.size() != 12 || !effectOk || m_effect == kEffectNone ||
        !supportedEffectTypes(code).contains(m_effect))
        return;
    m_code = code;
    HID_API& devices = m_session.devices();
    const bool cable =
        data.value(QStringLiteral("ConnectType")).toString() != QLatin1String("Wireless");
    // Without it now the manager keeps asking for it: its arrival reopens it.
    connect(&devices, &HID_API::in_device, this, &LightingRestore::keyboardArrived);
    if (devices.initializationHids(code, hexId(data.value(QStringLiteral("Vid"))),
                                   hexId(data.value(QStringLiteral("Pid"))), cable)) {
        light();
        return;
    }
    m_pending = true;
    writeLog(QStringLiteral("session: keyboard %1 is not there yet; its lighting starts when it "
                            "arrives")
                 .arg(code));
}

void LightingRestore::keyboardArrived() {
    if (!m_pending)
        return;
    // A page chose meanwhile: its choice stands.
    if (!m_session.deviceCode().isEmpty() ||
        m_session.devices().code.compare(m_code, Qt::CaseInsensitive) != 0) {
        m_pending = false;
        return;
    }
    light();
}

void LightingRestore::light() {
    m_pending = false;
    const HidDevicePtr keyboard = m_session.keyboard();
    if (!keyboard)
        return;
    m_session.setDeviceCode(m_code, false);
    // Not the page's choice: its first "ChangeDevice" and "GetSupportedEffects" are answered
    // as on any start.
    m_session.markRestored();
    m_session.setKeyboardReady(false);
    m_session.setSupportedEffects({});
    m_session.switchEffect(m_effect);
    writeLog(
        QStringLiteral("session: effect %1 on keyboard %2 restored").arg(m_effect).arg(m_code));
}

} // namespace korvelin
