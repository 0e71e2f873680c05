#include "server/Replies.h"
#include "server/WebSocketServer.h"

#include <QJsonDocument>
#include <QJsonObject>

void WebSocketServer::parseCommand(const QString& text) {
    const QJsonObject request = QJsonDocument::fromJson(text.toUtf8()).object();
    if (request.isEmpty()) {
        sendStatusReply(10, QStringLiteral("WebSocketServer_Parse 212 json 消息解析异常"));
        return;
    }
    const QString cmd = korvelin::jsonString(request.value(QStringLiteral("Cmd")));
    if (cmd.isEmpty()) {
        sendStatusReply(10, QStringLiteral("WebSocketServer_Parse 218 Comd 消息解析异常"));
        return;
    }
    // The id is read only after the name check, so a nameless request answers with 999.
    commandId = korvelin::jsonInt(request.value(QStringLiteral("CmdId")));
    commandName = cmd;

    if (cmd == QLatin1String("ChangeDevice")) {
        const CommandResult result = handleChangeDevice(request);
        sendStatusReply(result.code, result.code == 0 ? QString() : result.text);
        refreshAfterChangeDevice();
        return;
    }
    if (cmd == QLatin1String("ChangeParam")) {
        handleChangeParam(request);
        return;
    }
    if (cmd == QLatin1String("ChangeEffect")) {
        handleChangeEffect(request);
        return;
    }
    if (cmd == QLatin1String("GetSupportedEffects")) {
        handleGetSupportedEffects(request);
        return;
    }
    if (cmd == QLatin1String("Prams")) {
        handlePrams(request);
        return;
    }
    // Unknown names get no reply and leave the id and name for the next reply.
}
