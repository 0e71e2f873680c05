#pragma once
// What Korvelin shows the user, reached through hooks that the composition root sets: the
// layers below never open a window themselves, and a test replaces what it must answer.
// The defaults show nothing and refuse: no pop-up, nobody to ask about an origin, and an
// update offer taken as a No.

#include <QString>
#include <functional>

namespace korvelin {

struct UiHooks {
    // One line in the pop-up at the screen's corner; it goes by itself.
    std::function<void(const QString& text)> showMessage = [](const QString&) {};
    // The same for a line that the program ends after: returns once the line has had its
    // time on screen.
    std::function<void(const QString& text)> showMessageBeforeExit = [](const QString&) {};
    // Asks the user whether the page of `origin` may connect, and returns at once; the answer
    // goes to the origin policy (setOriginAllowed, originPromptClosed). Empty: nobody can be
    // asked, and the refusal is the answer.
    std::function<void(const QString& origin)> askAboutOrigin;
    // The update offer: a Yes/No question, or (`question` false) a notice. True for Yes.
    std::function<bool(const QString& text, bool question)> offerUpdate = [](const QString&, bool) {
        return false;
    };
};

} // namespace korvelin
