#pragma once

#include <QString>

namespace korvelin {

inline const QString kAppName = QStringLiteral("Korvelin_v1-0-0-5");
inline const QString kVersionText = QStringLiteral("1.0.0.5");
inline constexpr quint16 kDefaultPort = 5170;
inline const QString kTrayIconPath = QStringLiteral(":/imgs/Connect.png");

// The control port chosen on the command line; every user of the port reads it here.
quint16 controlPort();
void setControlPort(quint16 port);

// Static builds need the resource collection registered by hand.
void initResources();

// Ends the process at once (the page's "quit"): the event loop never returns.
[[noreturn]] void terminateProcess(int exitCode);

} // namespace korvelin
