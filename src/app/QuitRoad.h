#pragma once
// Every way out of a running Korvelin ends here: the page's "quit", the tray's "关闭" (also
// through an exported menu), `korvelin --quit`, Ctrl-C, SIGTERM and SIGHUP, and a control port
// that cannot be had. Each takes the same shutdown: the steps start-up gave, in their order and
// once, then the event loop returns and the objects end in reverse as start-up's scope closes.

#include <functional>
#include <vector>

namespace korvelin {

class QuitRoad {
public:
    using Step = std::function<void()>;

    // Runs on end(), after the steps added before it.
    void addStep(Step step);
    // The first call runs the steps and leaves the event loop with `exitCode`; called before
    // the loop runs, start-up sees ended() and does not enter it. Later calls change nothing.
    void end(int exitCode);
    bool ended() const { return m_ended; }
    int exitCode() const { return m_exitCode; }

private:
    std::vector<Step> m_steps;
    bool m_ended = false;
    int m_exitCode = 0;
};

} // namespace korvelin
