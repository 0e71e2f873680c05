#pragma once

#include <functional>

// The pauses an effect makes inside its own frames (its frame pacing). They run on the draw
// thread; tests replace the sleeper so that frame-by-frame checks do not wait for real.
class EffectPacing {
public:
    using Sleeper = std::function<void(int ms)>;

    // Sleeps `ms` milliseconds, or hands them to the test's sleeper.
    void pause(int ms) const;
    // An empty sleeper restores the real sleep. Set it before the effect draws.
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }

private:
    Sleeper m_sleeper;
};
