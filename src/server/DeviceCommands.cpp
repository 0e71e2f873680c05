// "ChangeDevice" and the keyboard arrival and removal slots.
#include "core/AppConstants.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "device/HID_API.h"
#include "effects/EffectHost.h"
#include "effects/LightingSession.h"
#include "effects/QAudioEffctBass.h"
#include "server/Replies.h"
#include "server/WebSocketServer.h"

#include <QFile>
#include <QJsonDocument>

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
} // namespace

WebSocketServer::CommandResult WebSocketServer::parseDeviceRequest(const QJsonObject& request) {
    // Kept here as well: a later success stores it as "default/Load" without reading it back.
    loadRequest = compactJson(request);
    korvelin::storeSetting(QStringLiteral("default/LoadTemp"), loadRequest);

    requestVid = 0;
    requestPid = 0;
    requestCode.clear();

    if (isNullValue(request.value(QStringLiteral("Data"))))
        return {1, QStringLiteral("解析参数异常 Object[Data].isNull()")};
    const QJsonObject data = request.value(QStringLiteral("Data")).toObject();
    if (isNullValue(data.value(QStringLiteral("Uuid"))))
        return {1, QStringLiteral("解析参数异常未发现Uuid  DataObj[Uuid].isNull()")};
    QString code = korvelin::jsonString(data.value(QStringLiteral("Uuid")));
    code.remove(QStringLiteral("0x"));
    if (code.size() != 12 || code == QLatin1String("000000000000"))
        return {
            1, QStringLiteral("解析参数异常未发现Uuid  12 != Code.size() || 000000000000 == Code")};
    // The code names a built-in resource only; it cannot reach the file system.
    if (!QFile::exists(korvelin::layoutPath(code)))
        return {2, QStringLiteral("未配置该设备型号 if(!FILEEXITST(iniPath))")};
    if (isNullValue(data.value(QStringLiteral("ConnectType"))))
        return {1, QStringLiteral("解析参数异常 DataObj[ConnectType].isNull()")};
    if (isNullValue(data.value(QStringLiteral("Vid"))) ||
        isNullValue(data.value(QStringLiteral("Pid"))))
        return {1, QStringLiteral("解析参数异常 DataObj[Vid].isNull() || DataObj[Pid].isNull()")};

    const bool wireless = korvelin::jsonString(data.value(QStringLiteral("ConnectType"))) ==
                          QLatin1String("Wireless");
    requestVid = hexId(data.value(QStringLiteral("Vid")));
    requestPid = hexId(data.value(QStringLiteral("Pid")));
    requestIsCable = !wireless;
    requestCode = code;

    const HidDevicePtr current = m_session.keyboard();
    if (current && requestIsCable == !korvelin::isWirelessLink(current.get()) &&
        current->pathVid == requestVid && current->pathPid == requestPid &&
        current->deviceCode == requestCode)
        return {43690, QStringLiteral("已经找到设备")};
    return {0, QString()};
}

WebSocketServer::CommandResult WebSocketServer::connectFirstDevice() {
    if (!m_session.devices().initializationHids(requestCode, requestVid, requestPid,
                                                requestIsCable))
        return {9, QStringLiteral("未发现设备 bool msucceed =  GETUSBINSTANCE->initializationHids("
                                  "FindCode,FIndVid,FIndPid,IsCable);")};
    korvelin::setDeviceCodeInUse(requestCode);
    m_session.setDeviceCode(requestCode, false);
    if (korvelin::storeSetting(QStringLiteral("default/Load"), loadRequest))
        korvelin::storeSetting(QStringLiteral("default/LoadTemp"), QString());
    deviceReady = true;
    return {0, QString()};
}

WebSocketServer::CommandResult WebSocketServer::handleChangeDevice(const QJsonObject& request) {
    const CommandResult parsed = parseDeviceRequest(request);
    if (parsed.code != 0)
        return parsed;
    if (!deviceReady)
        return connectFirstDevice();

    HID_API& manager = m_session.devices();
    HidDevicePtr next = manager.findParkedDevice(requestCode);
    if (!next)
        next = manager.openDeviceByCode(requestCode, requestVid, requestPid, 9, requestIsCable);
    if (!next)
        return {9, QStringLiteral("未发现设备")};

    deviceReady = false;
    // Let the frame in flight finish on the old keyboard; after 10 s the switch goes on anyway.
    m_session.waitUntilIdle(10000);
    korvelin::setDeviceCodeInUse(requestCode);
    korvelin::storeSetting(QStringLiteral("default/Load"), compactJson(request));
    // The running effect reloads the new model's layout.
    m_session.setDeviceCode(requestCode, true);
    if (const HidDevicePtr old = manager.currentDevice())
        manager.parkDevice(old);
    manager.setCurrentDevice(std::move(next));
    deviceReady = true;
    return {0, QString()};
}

void WebSocketServer::refreshAfterChangeDevice() {
    const HidDevicePtr current = m_session.keyboard();
    if (current) {
        emit toolTipChanged(
            QStringLiteral("%1 已连接设备: %2").arg(korvelin::kVersionText, current->productName));
        supportedEffects = korvelin::supportedEffectTypes(current->deviceCode);
    } else {
        emit toolTipChanged(korvelin::kVersionText);
    }
}

void WebSocketServer::on_HidDevicein() {
    deviceReady = false;
    supportedEffects.clear();
    const HidDevicePtr current = m_session.keyboard();
    if (current && korvelin::isValidRecord(current.get())) {
        supportedEffects = korvelin::supportedEffectTypes(current->deviceCode);
        deviceReady = true;
    }
}

void WebSocketServer::on_HidDeviceOut() {
    // The effect keeps running and the page hears nothing; only the selection is forgotten.
    resetSession();
}
