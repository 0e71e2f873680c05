/*
 * Builds the JSON text of replies and reads loosely typed fields out of requests. replyText picks
 * the builder from the reply's form, and addressAfter switches on the same form to tell which id
 * and name remain. No state is kept here, so a sender calls replyText with its current address
 * first and then stores what addressAfter returns; the other way round, the reply would go out
 * with its id already used up.
 */
#include "server/Replies.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace korvelin {

namespace {
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
} // namespace

QByteArray statusReplyText(int commandId, const QString& commandName, int code,
                           const QString& message) {
    QJsonObject reply;
    // Id 0 stands for no id and goes out as 999. With code 1 and both texts empty the result is
    // {"Cmd":"NULL","Code":1,"ComdId":999,"message":null}.
    reply.insert(QStringLiteral("ComdId"), commandId == 0 ? 999 : commandId);
    reply.insert(QStringLiteral("Code"), code);
    reply.insert(QStringLiteral("message"),
                 message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(message));
    reply.insert(QStringLiteral("Cmd"),
                 commandName.isEmpty() ? QStringLiteral("NULL") : commandName);
    return compact(reply);
}

QByteArray dataReplyText(int commandId, const QString& commandName, const QJsonObject& data) {
    QJsonObject reply;
    reply.insert(QStringLiteral("Cmd"), commandName);
    // The fallback here is 9999, not the status form's 999, and an empty name stays an empty
    // string.
    reply.insert(QStringLiteral("CmdId"), commandId == 0 ? 9999 : commandId);
    reply.insert(QStringLiteral("Code"), 0);
    reply.insert(QStringLiteral("Data"), data);
    reply.insert(QStringLiteral("Message"), QJsonValue(QJsonValue::Null));
    return compact(reply);
}

QByteArray paramReplyText(int commandId, const QJsonObject& data) {
    QJsonObject reply;
    reply.insert(QStringLiteral("Cmd"), QStringLiteral("Prams"));
    reply.insert(QStringLiteral("CmdId"), commandId);
    reply.insert(QStringLiteral("data"), data);
    return compact(reply);
}

CommandReply CommandReply::status(int code, const QString& message) {
    CommandReply reply;
    reply.code = code;
    reply.message = message;
    return reply;
}

CommandReply CommandReply::dataReply(const QJsonObject& data) {
    CommandReply reply;
    reply.form = Form::Data;
    reply.data = data;
    return reply;
}

CommandReply CommandReply::params(const QJsonObject& data) {
    CommandReply reply;
    reply.form = Form::Params;
    reply.data = data;
    return reply;
}

QByteArray replyText(const ReplyAddress& address, const CommandReply& reply) {
    switch (reply.form) {
    case CommandReply::Form::Data:
        return dataReplyText(address.id, address.name, reply.data);
    case CommandReply::Form::Params:
        return paramReplyText(address.id, reply.data);
    case CommandReply::Form::Status:
        break;
    }
    return statusReplyText(address.id, address.name, reply.code, reply.message);
}

// For address {7, "X"}, a parameter reply carries 7 and leaves {0, "X"}, so a status reply after
// it names X with id 999. Only the status form looks at `delivered`; the other two use up their
// part of the address either way.
ReplyAddress addressAfter(const ReplyAddress& address, const CommandReply& reply, bool delivered) {
    switch (reply.form) {
    case CommandReply::Form::Data:
        return {};
    case CommandReply::Form::Params:
        return {0, address.name}; // the parameter reply uses up the id alone
    case CommandReply::Form::Status:
        break;
    }
    return delivered ? ReplyAddress{} : address;
}

int jsonInt(const QJsonValue& value) {
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // The range is checked before the cast because converting a double that int cannot hold is
    // undefined. 3.0 gives 3; 3.5 and 2147483648 give 0.
    if (!std::isfinite(number) || std::floor(number) != number ||
        number < double(std::numeric_limits<int>::min()) ||
        number > double(std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int>(number);
}

QString jsonString(const QJsonValue& value) {
    return value.isString() ? value.toString() : QString();
}

} // namespace korvelin
