/*
 * Turns one text into a request, or into a code 10 refusal beside a default request; the JSON is
 * checked before the name.
 */
#include "server/CommandParser.h"

#include <QJsonDocument>

namespace korvelin {

CommandRequest CommandRequest::fromJson(const QJsonObject& json) {
    return {jsonString(json.value(QStringLiteral("Cmd"))),
            jsonInt(json.value(QStringLiteral("CmdId"))), json.value(QStringLiteral("Data")), json};
}

ParsedCommand parseCommand(const QString& text) {
    const QJsonObject json = QJsonDocument::fromJson(text.toUtf8()).object();
    // Malformed text, an array and a bare {} all end here, because object() is empty for each.
    if (json.isEmpty())
        return {{},
                CommandReply::status(
                    10, QStringLiteral("WebSocketServer_Parse 212 json 消息解析异常"))};
    CommandRequest request = CommandRequest::fromJson(json);
    if (request.name.isEmpty())
        return {{},
                CommandReply::status(
                    10, QStringLiteral("WebSocketServer_Parse 218 Comd 消息解析异常"))};
    return {std::move(request), std::nullopt};
}

} // namespace korvelin
