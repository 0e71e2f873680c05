#pragma once
// One logging category per component, for diagnostics on standard error
// (QT_LOGGING_RULES="korvelin.audio.debug=true"). The log file is written by writeLog alone.

#include <QLoggingCategory>

namespace korvelin {

Q_DECLARE_LOGGING_CATEGORY(lcCore)
Q_DECLARE_LOGGING_CATEGORY(lcDevice)
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
Q_DECLARE_LOGGING_CATEGORY(lcEffects)
Q_DECLARE_LOGGING_CATEGORY(lcServer)
Q_DECLARE_LOGGING_CATEGORY(lcApp)

} // namespace korvelin
