// "ChangeDevice" and the keyboard arrival and removal bookkeeping.
#include "server/DeviceCommands.h"

#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "device/HID_API.h"
#include "effects/LightingSession.h"

#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QScopeGuard>

using korvelin::CommandOutcome;
using korvelin::CommandReply;
using korvelin::CommandRequest;

namespace {

QString compactJson(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A missing key and a null value are alike: both are "isNull" for the page.
bool isNullValue(const QJsonValue& value) {
    return value.isNull() || value.isUndefined();
}

// Hexadecimal text ("1209" or "0x1209") as 16 bits; 0 when it is not a number.
quint16 hexId(const QJsonValue& value) {
    bool ok = false;
    const qulonglong number = korvelin::jsonString(value).toULongLong(&ok, 16);
    return ok ? static_cast<quint16>(number) : 0;
}

// The keyboard a "ChangeDevice" asks for.
struct DeviceRequest {
    QString code;
    quint16 vid = 0;
    quint16 pid = 0;
    bool isCable = true;
};

struct Checked {
    int code = 0;
    QString text;
    DeviceRequest device;
};

Checked checkRequest(const CommandRequest& request) {
    const QJsonValue dataValue = request.data;
    if (isNullValue(dataValue))
        return {1, QStringLiteral("解析参数异常 Object[Data].isNull()"), {}};
    const QJsonObject data = dataValue.toObject();
    if (isNullValue(data.value(QStringLiteral("Uuid"))))
        return {1, QStringLiteral("解析参数异常未发现Uuid  DataObj[Uuid].isNull()"), {}};
    QString code = korvelin::jsonString(data.value(QStringLiteral("Uuid")));
    code.remove(QStringLiteral("0x"));
    if (code.size() != 12 || code == QLatin1String("000000000000"))
        return {1,
                QStringLiteral("解析参数异常未发现Uuid  12 != Code.size() || 000000000000 == Code"),
                {}};
    // The code names a built-in resource only; it cannot reach the file system.
    if (!QFile::exists(korvelin::layoutPath(code)))
        return {2, QStringLiteral("未配置该设备型号 if(!FILEEXITST(iniPath))"), {}};
    if (isNullValue(data.value(QStringLiteral("ConnectType"))))
        return {1, QStringLiteral("解析参数异常 DataObj[ConnectType].isNull()"), {}};
    if (isNullValue(data.value(QStringLiteral("Vid"))) ||
        isNullValue(data.value(QStringLiteral("Pid"))))
        return {
            1, QStringLiteral("解析参数异常 DataObj[Vid].isNull() || DataObj[Pid].isNull()"), {}};

    DeviceRequest device;
    device.code = code;
    device.vid = hexId(data.value(QStringLiteral("Vid")));
    device.pid = hexId(data.value(QStringLiteral("Pid")));
    device.isCable = korvelin::jsonString(data.value(QStringLiteral("ConnectType"))) !=
                     QLatin1String("Wireless");
    return {0, QString(), device};
}

} // namespace

DeviceCommands::DeviceCommands(LightingSession& session, korvelin::DeviceChoiceSettings choices)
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
    const Checked checked = checkRequest(request);
    const DeviceRequest& wanted = checked.device;
    const HidDevicePtr current = m_session.keyboard();
    HID_API& manager = m_session.devices();
    if (checked.code != 0) {
        reply(checked.code, checked.text);
    } else if (current && m_session.keyboardReady() &&
               wanted.isCable == !korvelin::isWirelessLink(current.get()) &&
               current->pathVid == wanted.vid && current->pathPid == wanted.pid &&
               current->deviceCode == wanted.code) {
        // Opened by hot-plug (back after a removal, or allowed after a refusal), the keyboard
        // becomes the page's choice when the page asks for it: the effects draw on its layout.
        if (m_session.deviceCode() != wanted.code) {
            m_session.setDeviceCode(wanted.code, true);
        }
        reply(43690, QStringLiteral("已经找到设备"));
    } else if (!m_session.keyboardReady()) {
        // Also a keyboard lit at start without a page (RestoreAtStart): it is opened anew, as
        // on any first connection, under the running effect.
        // The manager's own "none found" is this command's first reply.
        const QMetaObject::Connection collect = QObject::connect(
            &manager, &HID_API::pageStatus, &manager, [&outcome](int code, const QString& text) {
                outcome.replies.append(CommandReply::status(code, text));
            });
        const auto disconnect = qScopeGuard([&collect] { QObject::disconnect(collect); });
        if (manager.initializationHids(wanted.code, wanted.vid, wanted.pid, wanted.isCable)) {
            // Only lighting restored at start runs before a first choice; it may have been
            // another model's.
            m_session.setDeviceCode(wanted.code, m_session.restored());
            load = stored;
            loadTemp.clear();
            m_session.setKeyboardReady(true);
            reply(0);
        } else {
            reply(9,
                  QStringLiteral("未发现设备 bool msucceed =  GETUSBINSTANCE->initializationHids("
                                 "FindCode,FIndVid,FIndPid,IsCable);"));
        }
    } else {
        HidDevicePtr next = manager.findParkedDevice(wanted.code);
        if (!next)
            next = manager.openDeviceByCode(wanted.code, wanted.vid, wanted.pid, 9, wanted.isCable);
        if (next) {
            m_session.setKeyboardReady(false);
            // Let the frame in flight finish on the old keyboard; after 10 s the switch goes on.
            m_session.waitUntilIdle(10000);
            load = stored;
            // The running effect reloads the new model's layout.
            m_session.setDeviceCode(wanted.code, true);
            if (const HidDevicePtr old = manager.currentDevice())
                manager.parkDevice(old);
            manager.setCurrentDevice(std::move(next));
            m_session.setKeyboardReady(true);
            reply(0);
        } else {
            reply(9, QStringLiteral("未发现设备"));
        }
    }

    m_choices.storeChoice(loadTemp, load);

    // Whatever the answer: the tray's tool tip and the keyboard's effect list follow it.
    if (const HidDevicePtr now = m_session.keyboard()) {
        outcome.toolTip =
            QStringLiteral("%1 已连接设备: %2").arg(korvelin::kVersionText, now->productName);
        m_session.setSupportedEffects(korvelin::supportedEffectTypes(now->deviceCode));
    } else {
        outcome.toolTip = korvelin::kVersionText;
    }
    return outcome;
}

void DeviceCommands::keyboardArrived() {
    m_session.setKeyboardReady(false);
    m_session.setSupportedEffects({});
    const HidDevicePtr current = m_session.keyboard();
    // Lit at start without a page: still not the page's keyboard.
    if (current && korvelin::isValidRecord(current.get()) && !m_session.restored()) {
        m_session.setSupportedEffects(korvelin::supportedEffectTypes(current->deviceCode));
        m_session.setKeyboardReady(true);
    }
}

void DeviceCommands::keyboardRemoved() {
    m_session.forgetChoices();
}
