#pragma once

#include "core/Version.h"

#include <QString>

namespace korvelin {

// Names the data folder and the instance guard: "Korvelin_v" and the version parts joined
// by "-" ("Korvelin_v1-0-0-5").
inline const QString kAppName =
    QStringLiteral("Korvelin_v" KORVELIN_VERSION_MAJOR_TEXT "-" KORVELIN_VERSION_MINOR_TEXT
                   "-" KORVELIN_VERSION_PATCH_TEXT "-" KORVELIN_VERSION_TWEAK_TEXT);
inline const QString kVersionText = QStringLiteral(KORVELIN_VERSION_TEXT);
inline constexpr quint16 kDefaultPort = 5170;
inline const QString kTrayIconPath = QStringLiteral(":/imgs/Connect.png");

// Static builds need the resource collection registered by hand.
void initResources();

} // namespace korvelin
