#pragma once
// One logging category per component, so that QT_LOGGING_RULES can silence or open each
// component on its own ("korvelin.device.debug=true"). Debug lines are off unless opened
// that way, so a normal start prints only the start-up lines. Log.txt (writeLog) is separate
// and unaffected.

#include <QLoggingCategory>

namespace korvelin {

Q_DECLARE_LOGGING_CATEGORY(lcCore)
Q_DECLARE_LOGGING_CATEGORY(lcDevice)
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
Q_DECLARE_LOGGING_CATEGORY(lcEffects)
Q_DECLARE_LOGGING_CATEGORY(lcServer)
Q_DECLARE_LOGGING_CATEGORY(lcApp)

} // namespace korvelin
