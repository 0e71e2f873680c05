#pragma once
// The lighting follows the desktop session: dark while the PC sleeps or the session is locked,
// the same effect again after resume and unlock. Sleep comes from logind (PrepareForSleep,
// with a delay inhibitor held while an effect runs, so the blank goes out before the PC
// sleeps); lock from logind (Lock, Unlock, LockedHint of this process's session) and from
// the screen saver on the session bus. [Session] DarkWhileAsleep and DarkWhileLocked in
// data.ini switch either off.
//
// Threads: the GUI thread. Every D-Bus call is asynchronous: a logind that does not answer
// holds nothing up.

#include "core/Settings.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>

class HID_API;
class QDBusPendingCallWatcher;
class QFileSystemWatcher;

namespace korvelin {

class LightingSession;

class SessionMonitor : public QObject {
    Q_OBJECT
public:
    // The blank gets this long to leave before the inhibitor goes all the same.
    static constexpr int kBlankGraceMs = 1000;

    // Follows `system` (logind) and `session` (the screen saver); a bus that is not connected
    // is left out. `session`, `devices` and the settings' store must outlive the monitor.
    SessionMonitor(LightingSession& session, HID_API& devices, SessionSettings settings,
                   const QDBusConnection& systemBus, const QDBusConnection& sessionBus,
                   QObject* parent = nullptr);
    // On the process's own buses.
    SessionMonitor(LightingSession& session, HID_API& devices, SessionSettings settings,
                   QObject* parent = nullptr);
    ~SessionMonitor() override;

    // Subscribes and asks for the session's state; the answers come later.
    void start();

    bool holdsInhibitor() const { return m_inhibitor.isValid(); }

private Q_SLOTS:
    void onPrepareForSleep(bool start);
    void onLock();
    void onUnlock();
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                    const QStringList& invalidated);
    void onScreenSaverActiveChanged(bool active);

private:
    // Says `text` once per run.
    void note(const QString& text);
    // By XDG_SESSION_ID, else by this process.
    void findSession(bool byId);
    void sessionFound(const QString& path);
    // Takes or lets go of the inhibitor as the state asks.
    void updateInhibitor();
    void dropInhibitor();
    // Dark or lit as the lock state and DarkWhileLocked ask.
    void updateLock();
    void onSettingsChanged();

    LightingSession& m_session;
    HID_API& m_devices;
    SessionSettings m_settings;
    QDBusConnection m_system;
    QDBusConnection m_sessionBus;
    QDBusUnixFileDescriptor m_inhibitor;
    // A reply of an Inhibit asked for before this was counted on is dropped.
    quint64 m_inhibitCall = 0;
    bool m_inhibitPending = false;
    bool m_logindGone = false;
    bool m_running = false;
    bool m_asleep = false;
    bool m_darkAsleep = false;
    bool m_logindLocked = false;
    bool m_saverActive = false;
    bool m_darkLocked = false;
    QString m_sessionPath;
    QTimer m_blankGrace;
    QFileSystemWatcher* m_settingsWatcher = nullptr;
    QSet<QString> m_noted;
};

} // namespace korvelin
