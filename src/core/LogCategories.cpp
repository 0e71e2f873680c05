/*
 * Defines the category objects; with QtInfoMsg as the lowest level, info, warning and critical
 * messages are on by default.
 */
#include "core/LogCategories.h"

namespace korvelin {

Q_LOGGING_CATEGORY(lcCore, "korvelin.core", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDevice, "korvelin.device", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudio, "korvelin.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEffects, "korvelin.effects", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServer, "korvelin.server", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApp, "korvelin.app", QtInfoMsg)

} // namespace korvelin
