/*
 * Keeps three sources of state in step with the lighting: logind over the system bus, the screen
 * savers over the session bus, and the settings folder. Each signal or reply stores a flag, then
 * runs updateLock() or updateInhibitor(), which work out from all the flags what should hold and
 * act only on a difference, so repeated or late events do no harm. start() subscribes first and
 * asks for the current state second. Sleep runs its own path: the inhibitor is taken ahead of time
 * while an effect runs, and let go once the keyboard is dark or the grace time is over.
 */
#include "app/SessionMonitor.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "device/HID_API.h"
#include "effects/EffectTypes.h"
#include "effects/LightingSession.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileSystemWatcher>
#include <QPointer>
#include <unistd.h>

namespace korvelin {

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Plain pointers to literals, so that the table can be constexpr; start() turns them into
// QStrings.
struct ScreenSaver {
    const char* service;
    const char* path;
    const char* interface;
};
// freedesktop, GNOME and KDE (which answers on both of its paths).
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.kde.screensaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"},
};

// Tells a bus without the service from a service that answered with an error. Callers stop asking
// logind altogether in the first case, while the second counts only for the one call.
bool serviceMissing(const QDBusError& error) {
    return error.type() == QDBusError::ServiceUnknown ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

SessionMonitor::SessionMonitor(LightingSession& session, HID_API& devices, SessionSettings settings,
                               const QDBusConnection& systemBus, const QDBusConnection& sessionBus,
                               QObject* parent)
    : QObject(parent), m_session(session), m_devices(devices), m_settings(settings),
      m_system(systemBus), m_sessionBus(sessionBus) {
    m_blankGrace.setSingleShot(true);
    m_blankGrace.setInterval(kBlankGraceMs);
    // The fallback for a blank whose callback does not come in time. Both ways end in
    // dropInhibitor(), which stops this timer, so whichever comes first settles it.
    connect(&m_blankGrace, &QTimer::timeout, this, [this] {
        note(QStringLiteral("session: the keyboard was not dark within %1 ms of sleep; the PC "
                            "sleeps all the same")
                 .arg(kBlankGraceMs));
        dropInhibitor();
    });
}

SessionMonitor::SessionMonitor(LightingSession& session, HID_API& devices, SessionSettings settings,
                               QObject* parent)
    : SessionMonitor(session, devices, settings, QDBusConnection::systemBus(),
                     QDBusConnection::sessionBus(), parent) {}

SessionMonitor::~SessionMonitor() {
    // The observer set in start() captures this object, and the session outlives it: left in
    // place, the next change of effect would call into a destroyed monitor.
    m_session.setRunningObserver({});
}

// The whole formatted text is the key. The "no logind" line, reached both from findSession() and
// from updateInhibitor(), is thus logged once, while the same failure with another error message
// gets a line of its own.
void SessionMonitor::note(const QString& text) {
    if (m_noted.contains(text))
        return;
    m_noted.insert(text);
    writeLog(text);
}

void SessionMonitor::start() {
    // Covers an effect that runs before the observer is set. It has to come before
    // updateInhibitor() below, which takes no inhibitor while m_running is false.
    m_running = m_session.runningEffectType() != kEffectNone;
    m_session.setRunningObserver([this](bool running) {
        m_running = running;
        updateInhibitor();
    });
    // A keyboard that comes back while the keys are held dark is not lit by its own.
    connect(&m_devices, &HID_API::in_device, this, [this] { m_session.keyboardReturned(); });

    m_settingsWatcher = new QFileSystemWatcher(this);
    // data.ini is replaced by a rename: its folder tells.
    if (QDir(programDataFolder()).exists())
        m_settingsWatcher->addPath(programDataFolder());
    connect(m_settingsWatcher, &QFileSystemWatcher::directoryChanged, this,
            &SessionMonitor::onSettingsChanged);

    if (m_system.isConnected()) {
        // The slots are named by string, so the compiler does not check them: a renamed slot or a
        // changed parameter list still builds, but its signal no longer arrives.
        m_system.connect(kLogin, kLoginPath, kManager, QStringLiteral("PrepareForSleep"), this,
                         SLOT(onPrepareForSleep(bool)));
        findSession(!qEnvironmentVariableIsEmpty("XDG_SESSION_ID"));
        updateInhibitor();
    } else {
        note(QStringLiteral("session: no system bus (%1); sleep and the session's lock are not "
                            "followed")
                 .arg(logSafe(m_system.lastError().message())));
    }
    if (m_sessionBus.isConnected()) {
        for (const ScreenSaver& saver : kScreenSavers) {
            const QString service = QLatin1String(saver.service);
            const QString path = QLatin1String(saver.path);
            const QString interface = QLatin1String(saver.interface);
            m_sessionBus.connect(service, path, interface, QStringLiteral("ActiveChanged"), this,
                                 SLOT(onScreenSaverActiveChanged(bool)));
            auto* watcher = new QDBusPendingCallWatcher(
                m_sessionBus.asyncCall(QDBusMessage::createMethodCall(service, path, interface,
                                                                      QStringLiteral("GetActive"))),
                this);
            connect(watcher, &QDBusPendingCallWatcher::finished, this,
                    [this](QDBusPendingCallWatcher* call) {
                        call->deleteLater();
                        const QDBusPendingReply<bool> reply = *call;
                        // All entries share m_saverActive, so only a "true" counts here. A late
                        // "false" or an error from one service must not undo what another has just
                        // reported.
                        if (!reply.isError() && reply.value())
                            onScreenSaverActiveChanged(true);
                    });
        }
    }
}

// Asks by the id at most once: a failed call with byId true repeats itself with false, and a
// failure there ends the search with a note. A missing logind ends it at once, as the second
// question would fail the same way.
void SessionMonitor::findSession(bool byId) {
    QDBusMessage call;
    if (byId) {
        call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kManager,
                                              QStringLiteral("GetSession"));
        call << qEnvironmentVariable("XDG_SESSION_ID");
    } else {
        call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kManager,
                                              QStringLiteral("GetSessionByPID"));
        // logind declares this argument as an unsigned 32-bit number; pid_t is signed and would go
        // out as another D-Bus type, which does not match the method.
        call << quint32(::getpid());
    }
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, byId](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *finished;
                if (!reply.isError()) {
                    sessionFound(reply.value().path());
                    return;
                }
                if (serviceMissing(reply.error())) {
                    m_logindGone = true;
                    note(QStringLiteral("session: no logind on the system bus; sleep and the "
                                        "session's lock are not followed"));
                    return;
                }
                if (byId) {
                    // A stale XDG_SESSION_ID (a shell carried over): ask by the process.
                    findSession(false);
                    return;
                }
                note(QStringLiteral("session: logind does not know this process's session (%1); "
                                    "its lock is not followed")
                         .arg(logSafe(reply.error().message())));
            });
}

// Subscribes before it reads LockedHint, so a lock that falls between the two steps still arrives
// as a signal. If the read fails, the flag stays as it is and the signals alone drive it.
void SessionMonitor::sessionFound(const QString& path) {
    m_sessionPath = path;
    m_system.connect(kLogin, path, kSessionInterface, QStringLiteral("Lock"), this, SLOT(onLock()));
    m_system.connect(kLogin, path, kSessionInterface, QStringLiteral("Unlock"), this,
                     SLOT(onUnlock()));
    m_system.connect(kLogin, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                     SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    QDBusMessage get =
        QDBusMessage::createMethodCall(kLogin, path, kProperties, QStringLiteral("Get"));
    get << kSessionInterface << QStringLiteral("LockedHint");
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                if (reply.isError())
                    return;
                m_logindLocked = reply.value().variant().toBool();
                updateLock();
            });
}

void SessionMonitor::updateInhibitor() {
    const bool wanted = m_system.isConnected() && !m_logindGone && m_running && !m_asleep &&
                        m_settings.darkWhileAsleep();
    if (!wanted) {
        // While the grace timer runs, a blank is on its way out and the inhibitor must stay,
        // although m_asleep already makes it unwanted. The blank's callback or the timer lets go
        // of it then.
        if (!m_blankGrace.isActive())
            dropInhibitor();
        return;
    }
    if (m_inhibitor.isValid() || m_inhibitPending)
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogin, kLoginPath, kManager, QStringLiteral("Inhibit"));
    // The "delay" mode only postpones sleep until the descriptor is closed or logind's own time
    // limit is reached; it does not forbid it.
    call << QStringLiteral("sleep") << QStringLiteral("Korvelin")
         << QStringLiteral("Turning the keyboard lighting off") << QStringLiteral("delay");
    m_inhibitPending = true;
    // Tells the current call from one given up. Example: call 1 is pending, dropInhibitor() raises
    // the count to 2, and the next request is number 3. Reply 1 then differs from 3 and is dropped
    // before it can clear the pending flag that belongs to call 3.
    const quint64 number = ++m_inhibitCall;
    auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, number](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                if (number != m_inhibitCall)
                    return; // given up meanwhile; the descriptor closes with the reply
                m_inhibitPending = false;
                if (reply.isError()) {
                    if (serviceMissing(reply.error())) {
                        m_logindGone = true;
                        note(QStringLiteral("session: no logind on the system bus; sleep and "
                                            "the session's lock are not followed"));
                    } else {
                        note(QStringLiteral("session: logind refused the sleep inhibitor (%1)")
                                 .arg(logSafe(reply.error().message())));
                    }
                    return;
                }
                m_inhibitor = reply.value();
                // The effect may have stopped or the setting changed while the call was under way,
                // and updateInhibitor() did nothing about a lock it did not yet have.
                updateInhibitor(); // still wanted?
            });
}

void SessionMonitor::dropInhibitor() {
    m_blankGrace.stop();
    if (m_inhibitPending) {
        m_inhibitPending = false;
        ++m_inhibitCall;
    }
    // The last copy of the descriptor closes it, which releases the lock.
    m_inhibitor = QDBusUnixFileDescriptor();
}

// logind sends true before sleep and false after resume; a repeated value is ignored. m_darkAsleep
// records whether this sleep really took a hold, so resume releases exactly that, even if
// DarkWhileAsleep was switched in between. After resume the inhibitor is taken again for the next
// sleep.
void SessionMonitor::onPrepareForSleep(bool start) {
    if (start == m_asleep)
        return;
    m_asleep = start;
    if (!start) {
        m_blankGrace.stop();
        if (m_darkAsleep) {
            m_darkAsleep = false;
            m_session.releaseDark(LightingSession::Asleep);
        }
        updateInhibitor();
        return;
    }
    // Nothing has to go dark, so the PC is not kept waiting for a blank.
    if (!m_settings.darkWhileAsleep() || !m_running) {
        dropInhibitor();
        return;
    }
    m_darkAsleep = true;
    m_blankGrace.start();
    QPointer<SessionMonitor> self(this);
    // The callback goes through the application object because the monitor may be gone by then;
    // the QPointer is looked at only once back on the GUI thread.
    m_session.holdDark(LightingSession::Asleep, [self] {
        // On the draw thread: the release is the GUI thread's.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                // After a quick resume the inhibitor held is already meant for the next sleep, and
                // a late callback must not drop it.
                if (self && self->m_asleep)
                    self->dropInhibitor();
            },
            Qt::QueuedConnection);
    });
}

void SessionMonitor::onLock() {
    m_logindLocked = true;
    updateLock();
}

void SessionMonitor::onUnlock() {
    m_logindLocked = false;
    updateLock();
}

void SessionMonitor::onSessionPropertiesChanged(const QString& interface,
                                                const QVariantMap& changed, const QStringList&) {
    if (interface != kSessionInterface)
        return;
    // The signal carries only the properties that changed: without LockedHint in it, the lock
    // state stays as it was.
    const auto it = changed.constFind(QStringLiteral("LockedHint"));
    if (it == changed.constEnd())
        return;
    m_logindLocked = it.value().toBool();
    updateLock();
}

void SessionMonitor::onScreenSaverActiveChanged(bool active) {
    m_saverActive = active;
    updateLock();
}

// Either source is enough for dark, and both must be clear for light. Example: with logind locked
// and the saver active, Unlock alone changes nothing; the lighting returns when the saver also
// reports false. Comparing with m_darkLocked keeps each holdDark() paired with one releaseDark().
void SessionMonitor::updateLock() {
    const bool dark = (m_logindLocked || m_saverActive) && m_settings.darkWhileLocked();
    if (dark == m_darkLocked)
        return;
    m_darkLocked = dark;
    if (dark)
        m_session.holdDark(LightingSession::Locked);
    else
        m_session.releaseDark(LightingSession::Locked);
}

// Runs for any change in the data folder, not just data.ini, which is harmless as both calls act
// only on a difference. Switching DarkWhileLocked off during a lock lights the keyboard at once.
void SessionMonitor::onSettingsChanged() {
    updateLock();
    updateInhibitor();
}

} // namespace korvelin
