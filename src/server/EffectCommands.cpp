// The effect commands of the page: list, choose and tune the rhythm effects of the keyboard.
#include "server/WebSocketServer.h"

#include "audio/QNotificationClient.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "effects/EffectHost.h"
#include "effects/LightingSession.h"
#include "server/Replies.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

using korvelin::kEffectDynamicSpectrum;
using korvelin::kEffectNone;

// Missing and null keys are alike everywhere.
bool isGiven(const QJsonValue& value) {
    return !value.isUndefined() && !value.isNull();
}

} // namespace

bool WebSocketServer::deviceIniExists() const {
    const HidDevicePtr device = m_session.keyboard();
    return device && !device->deviceCode.isEmpty() && korvelin::layoutExists(device->deviceCode);
}

void WebSocketServer::handleGetSupportedEffects(const QJsonObject&) {
    const HidDevicePtr device = m_session.keyboard();
    if (!device || device->deviceCode.isEmpty() || supportedEffects.isEmpty()) {
        sendStatusReply(2, QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式"));
        return;
    }
    QJsonArray back;
    for (int type : std::as_const(supportedEffects))
        back.append(type);
    QJsonObject data;
    data.insert(QStringLiteral("Back"), back);
    data.insert(QStringLiteral("BackCurrent"), m_session.runningEffectType());
    sendDataReply(data);
}

void WebSocketServer::handleChangeEffect(const QJsonObject& request) {
    if (!m_session.keyboard()) {
        sendStatusReply(9, QStringLiteral("WebSocketServer_Parse row:104 未发现设备"));
        return;
    }
    if (!m_session.capture().hasAudioClient()) {
        sendStatusReply(8, QStringLiteral("WebSocketServer_Parse row:107 未发现音频设备"));
        return;
    }
    if (!deviceIniExists()) {
        sendStatusReply(7, QStringLiteral("WebSocketServer_Parse row:112 没找到配置的 ini"));
        return;
    }
    const QJsonObject data = request.value(QStringLiteral("Data")).toObject();
    const int mode = korvelin::jsonInt(data.value(QStringLiteral("Mode")));
    if (!supportedEffects.contains(mode)) {
        sendStatusReply(10, QStringLiteral("WebSocketServer_Parse row:124 不支持的灯效模式"));
        return;
    }
    // The same type again leaves the running effect (and its drawing state) alone.
    if (mode != currentEffectType) {
        currentEffectType = mode;
        switchEffect(mode);
    }
    const QJsonValue colour = data.value(QStringLiteral("Colour"));
    if (isGiven(colour)) {
        const QString text = korvelin::jsonString(colour);
        if (text == QLatin1String("Mix"))
            m_session.effects().applyColour(QStringLiteral("MCOLOR"));
        else if (text.contains(QLatin1Char('#')))
            m_session.effects().applyColour(text);
    }
    sendStatusReply(0, QString());
}

void WebSocketServer::handleChangeParam(const QJsonObject& request) {
    if (!m_session.capture().hasAudioClient()) {
        sendStatusReply(8, QStringLiteral("WebSocketServer_Parse row:138 未发现音频设备"));
        return;
    }
    if (!m_session.keyboard()) {
        sendStatusReply(9, QStringLiteral("WebSocketServer_Parse row:142 未发现设备"));
        return;
    }
    if (!deviceIniExists()) {
        sendStatusReply(7, QStringLiteral("WebSocketServer_Parse row:146 没找到配置的 ini"));
        return;
    }
    const QJsonValue dataValue = request.value(QStringLiteral("Data"));
    if (!isGiven(dataValue)) {
        sendStatusReply(6, QStringLiteral("WebSocketServer_Parse row:152 输入josn 参数[data]异常"));
        return;
    }
    const QJsonObject data = dataValue.toObject();
    // Gain and colour mode belong to the spectrum effect alone. They reach the analyser only
    // while an effect runs, and are kept so that "Prams" reports what the page set.
    const bool spectrum =
        korvelin::jsonInt(data.value(QStringLiteral("Mode"))) == kEffectDynamicSpectrum;
    if (spectrum && m_session.effects().currentEffect()) {
        const QJsonValue gain = data.value(QStringLiteral("Db"));
        const QJsonValue colourMode = data.value(QStringLiteral("ColorTyp"));
        if (isGiven(gain)) {
            const int value = korvelin::jsonInt(gain);
            m_session.capture().setAnalysisGain(QString::number(value));
            korvelin::storeSetting(QStringLiteral("AudioParam/DB"), value);
        }
        if (isGiven(colourMode)) {
            const int value = korvelin::jsonInt(colourMode);
            m_session.capture().setAnalyserColourMode(QString::number(value));
            korvelin::storeSetting(QStringLiteral("AudioParam/Colortyp"), value);
        }
    }
    sendStatusReply(0, QString());
}

void WebSocketServer::handlePrams(const QJsonObject&) {
    const int type = m_session.runningEffectType();
    QJsonObject data;
    data.insert(QStringLiteral("Code"), 0);
    data.insert(QStringLiteral("message"), QJsonValue(QJsonValue::Null));
    if (type == 0 || type == kEffectNone) {
        data.insert(QStringLiteral("Mode"), kEffectNone);
        sendParamReply(data);
        return;
    }
    // The stored values, not the last ones the page sent: the commands do not store them.
    const korvelin::AudioParams params = korvelin::readAudioParams();
    data.insert(QStringLiteral("Speed"), int(m_session.capture().speedValue()));
    data.insert(QStringLiteral("Mode"), type);
    if (type != kEffectDynamicSpectrum) {
        data.insert(QStringLiteral("Colour"), params.multiColour
                                                  ? QStringLiteral("Mix")
                                                  : QString::asprintf("#%02x%02x%02x", params.red,
                                                                      params.green, params.blue));
    } else {
        data.insert(QStringLiteral("Db"), params.gainValue);
        data.insert(QStringLiteral("ColorTyp"), params.colourMode);
    }
    sendParamReply(data);
}
