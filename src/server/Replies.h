#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace korvelin {

// The three reply forms to the page, as compact JSON (Qt's sorted key order).
// The key spellings differ on purpose: the page reads exactly these.
QByteArray statusReplyText(int commandId, const QString& commandName, int code,
                           const QString& message);
QByteArray dataReplyText(int commandId, const QString& commandName, const QJsonObject& data);
QByteArray paramReplyText(int commandId, const QJsonObject& data);

// "CmdId" and other integer fields: only an integral JSON number counts, anything else is 0.
int jsonInt(const QJsonValue& value);
// Strings: anything that is not a string reads as empty.
QString jsonString(const QJsonValue& value);

} // namespace korvelin
