#include "core/LogCategories.h"

namespace korvelin {

Q_LOGGING_CATEGORY(lcCore, "korvelin.core")
Q_LOGGING_CATEGORY(lcDevice, "korvelin.device")
Q_LOGGING_CATEGORY(lcAudio, "korvelin.audio")
Q_LOGGING_CATEGORY(lcEffects, "korvelin.effects")
Q_LOGGING_CATEGORY(lcServer, "korvelin.server")
Q_LOGGING_CATEGORY(lcApp, "korvelin.app")

} // namespace korvelin
