#pragma once
// A headless GNOME Shell on Wayland, as an ordinary user runs it: the user's own session bus
// (which starts the shell's notification service), a private bus in place of the system bus,
// and /run/systemd hidden in a mount namespace, so that the shell looks for no logind. A test
// extension switches on the shell's unsafe mode: org.gnome.Shell.Eval then reads what the
// shell shows (its notification list, its top bar, its windows) and acts as the owner would.
// Needs root (to change user and mount); everything ends when the object goes.

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <sys/types.h>

namespace testsupport {

class TempHome;

class GnomeShell {
public:
    // The shell and its buses run as `uid`/`gid`.
    GnomeShell(uid_t uid, gid_t gid);
    ~GnomeShell();
    GnomeShell(const GnomeShell&) = delete;
    GnomeShell& operator=(const GnomeShell&) = delete;

    // Starts the shell, with the AppIndicator extension as its tray or without any tray, and
    // waits until it answers Eval and its notification service (and the tray's watcher) is on
    // the bus. False, with the reason, when it cannot be run here.
    bool start(bool appIndicator, QString* why);

    // For a program of the same user in this session: its bus, runtime folder and Wayland
    // display, the Qt Wayland platform, and no X display.
    QProcessEnvironment environment(QProcessEnvironment base) const;
    QString sessionBus() const { return m_sessionAddress; }
    // The test's own connection to the session's bus.
    QDBusConnection bus() const { return QDBusConnection(m_connection); }
    QString home() const { return m_dir.filePath(QStringLiteral("home")); }

    // Runs `script` in the shell; its value as JSON (undefined: null). Sets `error` (when
    // given) and returns undefined when the script throws or the call fails.
    QJsonValue eval(const QString& script, QString* error = nullptr) const;

    // The notifications of the shell's list: {"source", "title", "body", "actions": [labels]}.
    QJsonArray notifications() const;
    // Clicks, with the shell's own pointer, the button `label` of the notification banner on
    // screen; false when no banner shows such a button.
    bool pressNotificationButton(const QString& label) const;
    // Clicks, with the shell's own pointer, the middle of the actor that the JavaScript
    // expression `actor` names, once it is on screen (waiting for it); false when it is not.
    bool click(const QString& actor) const;
    // The windows on screen: {"title", "wayland" (a Wayland client), "focus" (has the focus)}.
    QJsonArray windows() const;
    // Gives the focus to the window titled `title`; false when there is none.
    bool focusWindow(const QString& title) const;
    // Types X key symbol names ("Tab", "space", "Return") with the shell's own keyboard, into
    // the window that has the focus.
    bool pressKeys(const QStringList& keys) const;
    // The top bar's indicators: {"name" (its place in the panel), "accessible", "visible"}.
    QJsonArray topBar() const;

    // What the screen shows in `area`, as a PNG file at `path` (a copy made by the test);
    // false when the shell took none.
    bool screenshot(const QRect& area, const QString& path) const;

    // Korvelin's folders of `home`, and its base, given to the shell's user.
    bool giveToUser(const TempHome& home) const;

    // What the shell printed so far.
    QByteArray log() const;

private:
    bool startBus(QProcess& daemon, bool system, QString* address, QString* why);
    bool waitFor(const std::function<bool()>& ready, int ms) const;

    uid_t m_uid;
    gid_t m_gid;
    QTemporaryDir m_dir;
    QProcess m_sessionBus;
    QProcess m_systemBus;
    QProcess m_shell;
    QString m_sessionAddress;
    QString m_systemAddress;
    QString m_connection;
    mutable QByteArray m_log;
};

} // namespace testsupport
