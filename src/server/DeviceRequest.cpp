#include "server/DeviceRequest.h"

#include "device/DeviceLayout.h"
#include "server/Replies.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace korvelin {

namespace {

// A missing key and a null value are alike: both are "isNull" for the page.
bool isNullValue(const QJsonValue& value) {
    return value.isNull() || value.isUndefined();
}

// Hexadecimal text ("1209" or "0x1209") as 16 bits; 0 when it is not a number.
quint16 hexId(const QJsonValue& value) {
    bool ok = false;
    const qulonglong number = jsonString(value).toULongLong(&ok, 16);
    return ok ? static_cast<quint16>(number) : 0;
}

} // namespace

DeviceRequestCheck checkDeviceRequest(const QJsonValue& dataValue) {
    if (isNullValue(dataValue))
        return {1, QStringLiteral("解析参数异常 Object[Data].isNull()"), {}};
    const QJsonObject data = dataValue.toObject();
    if (isNullValue(data.value(QStringLiteral("Uuid"))))
        return {1, QStringLiteral("解析参数异常未发现Uuid  DataObj[Uuid].isNull()"), {}};
    QString code = jsonString(data.value(QStringLiteral("Uuid")));
    code.remove(QStringLiteral("0x"));
    if (code.size() != 12 || code == QLatin1String("000000000000"))
        return {1,
                QStringLiteral("解析参数异常未发现Uuid  12 != Code.size() || 000000000000 == Code"),
                {}};
    // The code names a built-in resource only; it cannot reach the file system.
    if (!QFile::exists(layoutPath(code)))
        return {2, QStringLiteral("未配置该设备型号 if(!FILEEXITST(iniPath))"), {}};
    if (isNullValue(data.value(QStringLiteral("ConnectType"))))
        return {1, QStringLiteral("解析参数异常 DataObj[ConnectType].isNull()"), {}};
    if (isNullValue(data.value(QStringLiteral("Vid"))) ||
        isNullValue(data.value(QStringLiteral("Pid"))))
        return {
            1, QStringLiteral("解析参数异常 DataObj[Vid].isNull() || DataObj[Pid].isNull()"), {}};

    KeyboardRequest keyboard;
    keyboard.code = code;
    keyboard.vid = hexId(data.value(QStringLiteral("Vid")));
    keyboard.pid = hexId(data.value(QStringLiteral("Pid")));
    keyboard.isCable =
        jsonString(data.value(QStringLiteral("ConnectType"))) != QLatin1String("Wireless");
    return {0, QString(), keyboard};
}

DeviceRequestCheck checkStoredDeviceRequest(const QString& json) {
    return checkDeviceRequest(
        QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("Data")));
}

} // namespace korvelin
