#pragma once
// Asks the user whether a web page from an unknown origin may drive Korvelin: a small
// window naming the origin with Allow and Deny. It does not wait for the answer (the
// handshake that raised the question was already refused); the answer is handed to the
// origin policy, which stores it, and the page's next attempt is let in or not.

#include <QString>

namespace korvelin {

class OriginPolicy;

// False without a screen to ask on (no GUI application, or the offscreen and minimal
// platforms): the origin then simply stays refused.
bool canAskAboutOrigins();

// Shows the question window (non-modal) and returns at once; Deny is its default. When the
// window goes, answered or not, the policy hears of it (originPromptClosed): it decides
// when to ask, one window at a time.
void askAboutOrigin(OriginPolicy& origins, const QString& origin);

} // namespace korvelin
