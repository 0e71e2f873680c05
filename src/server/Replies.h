#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace korvelin {

// The three reply forms to the page, as compact JSON (Qt's sorted key order).
// The key spellings differ on purpose: the page reads exactly these.
QByteArray statusReplyText(int commandId, const QString& commandName, int code,
                           const QString& message);
QByteArray dataReplyText(int commandId, const QString& commandName, const QJsonObject& data);
QByteArray paramReplyText(int commandId, const QJsonObject& data);

// One reply as a handler gives it back; the server addresses it (see ReplyAddress).
struct CommandReply {
    enum class Form { Status, Data, Params };
    Form form = Form::Status;
    int code = 0;
    QString message;  // status form: empty is null
    QJsonObject data; // data and parameter forms

    static CommandReply status(int code, const QString& message = {});
    static CommandReply dataReply(const QJsonObject& data);
    static CommandReply params(const QJsonObject& data);
    bool operator==(const CommandReply&) const = default;
};

// What a handler gives back: its replies, sent in this order, and the tray's tool tip when
// the command changed it.
struct CommandOutcome {
    QList<CommandReply> replies;
    std::optional<QString> toolTip;
};

// The id and name the next reply carries: the last request's, until a reply uses them up.
// A request nobody answers (an unknown name) leaves them to the reply after it, as the page
// has always seen; so does a status reply that had no page to go to.
struct ReplyAddress {
    int id = 0;
    QString name;
    bool operator==(const ReplyAddress&) const = default;
};
// The wire text of `reply` sent for `address`.
QByteArray replyText(const ReplyAddress& address, const CommandReply& reply);
// What is left of `address` once `reply` has gone (`delivered`: a page took it).
ReplyAddress addressAfter(const ReplyAddress& address, const CommandReply& reply, bool delivered);

// "CmdId" and other integer fields: only an integral JSON number counts, anything else is 0.
int jsonInt(const QJsonValue& value);
// Strings: anything that is not a string reads as empty.
QString jsonString(const QJsonValue& value);

} // namespace korvelin
