#pragma once
// A headless sway session for tests of the desktop as owners run it: sway on a software
// renderer, waybar's tray as the StatusNotifierItem host and mako as the notification
// service, all on a session bus of their own. sway refuses to run as root, so a test that
// runs as root runs the session (and what it starts in it) as kOtherUid. Everything ends
// when the object goes.

#include <QByteArray>
#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace testsupport {

class SwaySession {
public:
    SwaySession();
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Whether sway, waybar, mako and dbus-daemon are installed; `why` names what is missing.
    static bool available(QString* why);

    // Starts the bus, sway, and (as asked) waybar and mako, each waited for until it serves;
    // false with the reason when one does not come up.
    bool start(bool tray, bool notifications, QString* why);

    // The user the session runs as (kOtherUid for a test that runs as root).
    uint uid() const { return m_uid; }
    // A folder of the session's user for the test's files (a home, stand-in programs).
    QString userFolder() const { return m_dir.filePath(QStringLiteral("user")); }
    QString busAddress() const { return m_busAddress; }
    // `base` with this session's bus, Wayland display and runtime folder, and Qt's Wayland
    // platform: for programs started in the session.
    QProcessEnvironment environment(QProcessEnvironment base) const;
    // Makes `process` start as the session's user in its environment (over `base`).
    void prepare(QProcess& process,
                 const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment()) const;
    // The test's own connection to the session bus.
    QDBusConnection bus() const;

    // Runs a program of the session (makoctl, grim, wtype) as its user; its standard output,
    // or an empty text with the reason in `error` when it fails.
    QByteArray run(const QString& program, const QStringList& arguments, QString* error = nullptr,
                   int ms = 10000) const;
    // What the session's programs wrote to standard error so far.
    QByteArray log() const;

private:
    bool startProgram(QProcess& process, const QString& program, const QStringList& arguments,
                      QString* why);
    bool waitForName(const QString& name, const QProcess& owner, int ms) const;

    QTemporaryDir m_dir;
    uint m_uid = 0;
    QString m_busAddress;
    QString m_waylandDisplay;
    QString m_connectionName;
    QProcess m_busDaemon;
    QProcess m_sway;
    QProcess m_waybar;
    QProcess m_mako;
};

} // namespace testsupport
