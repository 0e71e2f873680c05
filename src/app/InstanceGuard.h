#pragma once

#include <QString>
#include <memory>

class QLocalServer;

namespace korvelin {

// The single-instance guard: a local server whose name tells a later copy that this one
// runs. A later copy's connection attempt alone decides, so nothing is ever read from a
// connection: each is closed as soon as it is accepted, and no peer can make it hold data.
class InstanceGuard {
public:
    InstanceGuard();
    ~InstanceGuard(); // gives the name up
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // True when this process may run; the guard then owns `path` (a full socket path) until it
    // is destroyed. False when a live server answers there, or when the socket cannot be made
    // (problem() then says why).
    bool take(const QString& path);
    bool isHeld() const { return m_server != nullptr; }
    // Why the last take() failed other than by meeting a live server; empty otherwise.
    QString problem() const { return m_problem; }

private:
    std::unique_ptr<QLocalServer> m_server;
    QString m_problem;
};

} // namespace korvelin
