#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed) end the event loop with exit
// code 0, as the tray's "关闭" does; a SIGHUP ignored from the start (nohup) stays ignored.
// The handler only writes a byte to a pipe (all it may safely do); the GUI thread reads it
// and quits. A second signal while the program winds down ends it the default way.

#include <QObject>

class QSocketNotifier;

namespace korvelin {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override; // the default actions come back

    bool isValid() const { return m_notifier != nullptr; }

private:
    void onSignalByte();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace korvelin
