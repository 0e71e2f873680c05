#pragma once

#include "server/Replies.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace korvelin {

// One command of the page, as the handlers take it.
struct CommandRequest {
    QString name;     // "Cmd", compared exactly
    int id = 0;       // "CmdId"; 0 when missing or not an integral number
    QJsonValue data;  // "Data" as sent (missing, null or anything else)
    QJsonObject json; // the whole request ("ChangeDevice" stores it)

    // A request as the parser makes it from `json`.
    static CommandRequest fromJson(const QJsonObject& json);
};

// One queued text: the request it holds, or the status reply that refuses it (code 10: not a
// JSON object, or no "Cmd").
struct ParsedCommand {
    CommandRequest request;
    std::optional<CommandReply> refusal;
};
ParsedCommand parseCommand(const QString& text);

} // namespace korvelin
