#pragma once
// What a "ChangeDevice" asks for, checked as the page is answered: the page's commands and the
// restore at start (which reads the last one back from "default/Load") read it the same way.

#include "effects/LightingSession.h"

#include <QJsonValue>
#include <QString>

namespace korvelin {

struct DeviceRequestCheck {
    // 0 when the request names a keyboard; else the status code and text the page gets.
    int code = 0;
    QString text;
    KeyboardRequest keyboard;
};

// Checks the "Data" of a "ChangeDevice" request in the page's order: "Uuid" (every "0x"
// removed, 12 characters, not all zero, with a built-in layout file), "ConnectType",
// "Vid" and "Pid" (hexadecimal text; 0 when not a number).
DeviceRequestCheck checkDeviceRequest(const QJsonValue& data);

// The same for a whole request stored as compact JSON text ("default/Load").
DeviceRequestCheck checkStoredDeviceRequest(const QString& json);

} // namespace korvelin
