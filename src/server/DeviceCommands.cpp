// "ChangeDevice" and the keyboard arrival and removal bookkeeping.
#include "server/DeviceCommands.h"

#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "effects/LightingSession.h"
#include "server/DeviceRequest.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace korvelin {

namespace {

QString compactJson(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

DeviceCommands::DeviceCommands(LightingSession& session, DeviceChoiceSettings choices)
    : m_session(session), m_choices(choices) {}

std::optional<CommandOutcome> DeviceCommands::handle(const CommandRequest& request) {
    if (request.name == QLatin1String("ChangeDevice"))
        return changeDevice(request);
    return std::nullopt;
}

CommandOutcome DeviceCommands::changeDevice(const CommandRequest& request) {
    CommandOutcome outcome;
    // Kept before any check; a later success keeps it as "default/Load". What the command
    // keeps reaches data.ini in one write at its end.
    const QString stored = compactJson(request.json);
    QString loadTemp = stored;
    std::optional<QString> load;

    auto reply = [&outcome](int code, const QString& text = {}) {
        outcome.replies.append(CommandReply::status(code, code == 0 ? QString() : text));
    };
    const DeviceRequestCheck checked = checkDeviceRequest(request.data);
    if (checked.code != 0) {
        reply(checked.code, checked.text);
    } else {
        switch (m_session.useKeyboard(checked.keyboard)) {
        case KeyboardOutcome::InUse:
            reply(43690, QStringLiteral("已经找到设备"));
            break;
        case KeyboardOutcome::Opened:
            load = stored;
            loadTemp.clear();
            reply(0);
            break;
        case KeyboardOutcome::NotFound:
            // The device manager's own reply comes first, without a message.
            outcome.replies.append(CommandReply::status(9, QString()));
            reply(9,
                  QStringLiteral("未发现设备 bool msucceed =  GETUSBINSTANCE->initializationHids("
                                 "FindCode,FIndVid,FIndPid,IsCable);"));
            break;
        case KeyboardOutcome::Switched:
            load = stored;
            reply(0);
            break;
        case KeyboardOutcome::SwitchNotFound:
            reply(9, QStringLiteral("未发现设备"));
            break;
        }
    }

    m_choices.storeChoice(loadTemp, load);

    // Whatever the answer: the tray's tool tip and the keyboard's effect list follow it.
    if (const HidDevicePtr now = m_session.keyboard()) {
        outcome.toolTip = QCoreApplication::translate("DeviceCommands", "%1 已连接设备: %2")
                              .arg(kVersionText, now->productName);
        m_session.setSupportedEffects(supportedEffectTypes(now->deviceCode));
    } else {
        outcome.toolTip = kVersionText;
    }
    return outcome;
}

void DeviceCommands::keyboardArrived() {
    m_session.setKeyboardReady(false);
    m_session.setSupportedEffects({});
    const HidDevicePtr current = m_session.keyboard();
    // Lit at start without a page: still not the page's keyboard.
    if (current && isValidRecord(current.get()) && !m_session.restored()) {
        m_session.setSupportedEffects(supportedEffectTypes(current->deviceCode));
        m_session.setKeyboardReady(true);
    }
}

void DeviceCommands::keyboardRemoved() {
    m_session.forgetChoices();
}

} // namespace korvelin
