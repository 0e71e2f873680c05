// The effect commands of the page: list, choose and tune the rhythm effects of the keyboard.
#include "server/EffectCommands.h"

#include "audio/QNotificationClient.h"
#include "core/Settings.h"
#include "device/DeviceLayout.h"
#include "effects/EffectHost.h"
#include "effects/EffectTypes.h"
#include "effects/LightingSession.h"

#include <QJsonArray>
#include <QJsonObject>

namespace korvelin {

namespace {

// Missing and null keys are alike everywhere.
bool isGiven(const QJsonValue& value) {
    return !value.isUndefined() && !value.isNull();
}

} // namespace

EffectCommands::EffectCommands(LightingSession& session, EffectChoiceSettings choices)
    : m_session(session), m_choices(choices) {}

// Exact match on the command's name, one reply for each command handled. An unknown name gives
// nullopt rather than an error status, so the caller can tell "not one of mine" from a command
// that was tried and refused.
std::optional<CommandOutcome> EffectCommands::handle(const CommandRequest& request) {
    const QString& name = request.name;
    CommandOutcome outcome;
    if (name == QLatin1String("ChangeParam"))
        outcome.replies.append(changeParam(request));
    else if (name == QLatin1String("ChangeEffect"))
        outcome.replies.append(changeEffect(request));
    else if (name == QLatin1String("GetSupportedEffects"))
        outcome.replies.append(supportedEffects(request));
    else if (name == QLatin1String("Prams"))
        outcome.replies.append(params(request));
    else
        return std::nullopt;
    return outcome;
}

// The order of the tests matters: a null device stops the expression before its code is read, and
// an empty code stops it before a layout is looked up. Both changeEffect and changeParam answer 7
// when this is false.
bool EffectCommands::layoutFileExists() const {
    const HidDevicePtr device = m_session.pageKeyboard();
    return device && !device->deviceCode.isEmpty() && layoutExists(device->deviceCode);
}

CommandReply EffectCommands::supportedEffects(const CommandRequest&) const {
    const HidDevicePtr device = m_session.pageKeyboard();
    const QList<int> types = m_session.supportedEffects();
    // No keyboard, a keyboard without a device code and an empty effect list all end in the same
    // status 2, so the page cannot tell them apart.
    if (!device || device->deviceCode.isEmpty() || types.isEmpty())
        return CommandReply::status(2, QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式"));
    QJsonArray back;
    for (int type : types)
        back.append(type);
    QJsonObject data;
    data.insert(QStringLiteral("Back"), back);
    data.insert(QStringLiteral("BackCurrent"), m_session.runningEffectType());
    return CommandReply::dataReply(data);
}

// The first failing check decides the code: keyboard (9), audio client (8), layout (7), mode (10).
// changeParam asks for the audio client before the keyboard, so with both absent the page gets 9
// here and 8 there.
CommandReply EffectCommands::changeEffect(const CommandRequest& request) {
    if (!m_session.pageKeyboard())
        return CommandReply::status(9, QStringLiteral("WebSocketServer_Parse row:104 未发现设备"));
    if (!m_session.capture().hasAudioClient())
        return CommandReply::status(8,
                                    QStringLiteral("WebSocketServer_Parse row:107 未发现音频设备"));
    if (!layoutFileExists())
        return CommandReply::status(
            7, QStringLiteral("WebSocketServer_Parse row:112 没找到配置的 ini"));
    // toObject() yields an empty object when the data is missing or of another type; "Mode" is
    // then undefined, and what jsonInt makes of it still has to pass the supported list.
    const QJsonObject data = request.data.toObject();
    const int mode = jsonInt(data.value(QStringLiteral("Mode")));
    if (!m_session.supportedEffects().contains(mode))
        return CommandReply::status(
            10, QStringLiteral("WebSocketServer_Parse row:124 不支持的灯效模式"));
    // From here on the reply is 0: a colour that is absent or not understood does not undo the
    // choice of effect.
    m_session.chooseEffect(mode);
    const QJsonValue colour = data.value(QStringLiteral("Colour"));
    if (isGiven(colour)) {
        // "Mix" becomes the host's word "MCOLOR". Text with a '#' anywhere in it is handed on as
        // it came, without a check of its digits, and other text is ignored.
        const QString text = jsonString(colour);
        if (text == QLatin1String("Mix"))
            m_session.effects().applyColour(QStringLiteral("MCOLOR"));
        else if (text.contains(QLatin1Char('#')))
            m_session.effects().applyColour(text);
    }
    return CommandReply::status(0);
}

CommandReply EffectCommands::changeParam(const CommandRequest& request) {
    if (!m_session.capture().hasAudioClient())
        return CommandReply::status(8,
                                    QStringLiteral("WebSocketServer_Parse row:138 未发现音频设备"));
    if (!m_session.pageKeyboard())
        return CommandReply::status(9, QStringLiteral("WebSocketServer_Parse row:142 未发现设备"));
    if (!layoutFileExists())
        return CommandReply::status(
            7, QStringLiteral("WebSocketServer_Parse row:146 没找到配置的 ini"));
    // Missing or null data is refused with 6. Data of another wrong type gets through, becomes an
    // empty object below and changes nothing unless its absent "Mode" reads as the spectrum
    // effect.
    if (!isGiven(request.data))
        return CommandReply::status(
            6, QStringLiteral("WebSocketServer_Parse row:152 输入josn 参数[data]异常"));
    const QJsonObject data = request.data.toObject();
    // Gain and colour mode belong to the spectrum effect alone, and reach the analyser only
    // while an effect runs. Nothing stores them: "Prams" reports the values data.ini holds.
    const bool spectrum = jsonInt(data.value(QStringLiteral("Mode"))) == kEffectDynamicSpectrum;
    if (spectrum && m_session.effects().currentEffect()) {
        // Each value is optional and applied on its own, so the page may send just the one that
        // moved. The capture takes them as decimal text.
        const QJsonValue gain = data.value(QStringLiteral("Db"));
        const QJsonValue colourMode = data.value(QStringLiteral("ColorTyp"));
        if (isGiven(gain))
            m_session.capture().setAnalysisGain(QString::number(jsonInt(gain)));
        if (isGiven(colourMode))
            m_session.capture().setAnalyserColourMode(QString::number(jsonInt(colourMode)));
    }
    return CommandReply::status(0);
}

CommandReply EffectCommands::params(const CommandRequest&) const {
    const int type = m_session.runningEffectType();
    QJsonObject data;
    data.insert(QStringLiteral("Code"), 0);
    data.insert(QStringLiteral("message"), QJsonValue(QJsonValue::Null));
    // Both 0 and kEffectNone count as no effect. The page gets kEffectNone for either, and the
    // speed, colour and gain keys are left out.
    if (type == 0 || type == kEffectNone) {
        data.insert(QStringLiteral("Mode"), kEffectNone);
        return CommandReply::params(data);
    }
    // The stored values, not the last ones the page sent: the commands do not store them.
    const AudioParams params = m_choices.audioParams();
    data.insert(QStringLiteral("Speed"), int(m_session.capture().speedValue()));
    data.insert(QStringLiteral("Mode"), type);
    // Each kind of effect reports only the keys that apply to it. A single colour is written with
    // two hex digits per channel, so 255, 128, 0 becomes "#ff8000".
    if (type != kEffectDynamicSpectrum) {
        data.insert(QStringLiteral("Colour"), params.multiColour
                                                  ? QStringLiteral("Mix")
                                                  : QString::asprintf("#%02x%02x%02x", params.red,
                                                                      params.green, params.blue));
    } else {
        data.insert(QStringLiteral("Db"), params.gainValue);
        data.insert(QStringLiteral("ColorTyp"), params.colourMode);
    }
    return CommandReply::params(data);
}

} // namespace korvelin
