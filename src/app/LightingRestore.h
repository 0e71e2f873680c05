#pragma once
// [Session] RestoreAtStart=true: the keyboard and effect in use when Korvelin last ended
// ("default/Load" and "AudioParam/DefaultAudio" of data.ini) light again at start, without a
// page, once that keyboard is there. The page's own choices stay unmade: its first
// "ChangeDevice" takes the first-connection path as on any start, and nothing it is told
// differs from a session in which that effect runs.
//
// Threads: the GUI thread.

#include "core/Settings.h"

#include <QObject>
#include <QString>

namespace korvelin {

class LightingSession;

class LightingRestore : public QObject {
    Q_OBJECT
public:
    // `session` and the settings' store must outlive this object.
    LightingRestore(LightingSession& session, SessionSettings sessionSettings,
                    DeviceChoiceSettings deviceChoice, EffectChoiceSettings effectChoice,
                    QObject* parent = nullptr);

    // Reads the settings; lights at once when the keyboard is there, else on its arrival.
    void start();
    // Waiting for the keyboard to arrive.
    bool pending() const { return m_pending; }

private:
    void keyboardArrived();
    void restored();

    LightingSession& m_session;
    SessionSettings m_sessionSettings;
    DeviceChoiceSettings m_deviceChoice;
    EffectChoiceSettings m_effectChoice;
    QString m_code;
    int m_effect = 0;
    bool m_pending = false;
};

} // namespace korvelin
