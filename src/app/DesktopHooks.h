#pragma once
// The UI hooks of the desktop, which start-up hands to the server and the update offer: the
// pop-up at the screen's corner, the question about an origin, and the update offer's box.

#include "core/UiHooks.h"

namespace korvelin {

class DesktopNotifier;
class OriginPolicy;

// The update offer's box: modal, titled "提示", Yes and No (the default) for a question, OK
// for a notice. True for Yes.
bool askInMessageBox(const QString& text, bool question);

// The pop-up (QMessgeDlg; before an exit the call waits out its time on screen), the origin
// question (OriginPrompt) answered into `origins`, and the update offer in a message box.
// Without a screen nobody is asked about an origin, and an update offer, which nobody could
// answer, is logged, told through `notifier` (once per offer) and taken as a No. `origins`
// and `notifier` must outlive the hooks.
UiHooks desktopHooks(OriginPolicy& origins, DesktopNotifier* notifier = nullptr);

} // namespace korvelin
