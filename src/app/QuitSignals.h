#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) end the program with exit code 0
// through the quit handler (start-up's shutdown), as the tray's "关闭" does; a SIGHUP ignored from
// the start (nohup) stays ignored. The handler only writes a byte to a pipe (all it may safely do);
// the GUI thread reads it and quits. A second signal while the program winds down ends it the
// default way.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace korvelin {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    using Quit = std::function<void(int exitCode)>;
    // Without a handler the event loop is left directly.
    explicit QuitSignals(Quit quit = {}, QObject* parent = nullptr);
    ~QuitSignals() override; // the default actions come back

    bool isValid() const { return m_notifier != nullptr; }

private:
    void onSignalByte();

    QSocketNotifier* m_notifier = nullptr;
    Quit m_quit;
};

} // namespace korvelin
