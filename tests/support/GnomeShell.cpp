/*
 * Runs a headless GNOME Shell as another user, on a session bus and a system bus of its own, and
 * lets a test look at it and operate it. start() has to succeed first: it lays out the user's
 * folders, starts both buses, then the shell, and waits until the desktop is ready for input.
 * After that nearly everything is JavaScript sent through eval() over one named D-Bus connection,
 * with results coming back as JSON. Queries return what the shell holds at that moment, while
 * click() and focusWindow() poll through waitFor() until the shell has caught up. The virtual
 * keyboard and pointer that start() creates are kept in the shell's `global` object for later
 * scripts.
 */
#include "GnomeShell.h"

#include "OtherUser.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Serves as the extension's folder name and as its entry in enabled-extensions. GNOME Shell also
// expects the uuid in metadata.json to equal the folder name, so all three change together.
constexpr char kExtension[] = "korvelin-tests@korvelin.invalid";
constexpr char kAppIndicator[] = "ubuntu-appindicators@ubuntu.com";

// Asks politely first and kills after five seconds. A process that was never started counts as not
// running and is left alone.
void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Replaces what the file held. Empty bytes are a success too, since 0 written equals a size of 0,
// and leave an empty file.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool copyFile(const QString& from, const QString& to) {
    QFile in(from);
    return in.open(QIODevice::ReadOnly) && writeFile(to, in.readAll());
}

// A JavaScript string literal of `text`.
QString jsString(const QString& text) {
    // The text is serialized as an array of one string and the brackets are cut off: it's becomes
    // ["it's"] and then "it's". Quotes and backslashes come out escaped, so a label or title
    // cannot end the literal early inside a script.
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

} // namespace

// Qt keeps connection names for the whole process, so a random part keeps two shells in one test
// program from sharing a connection.
GnomeShell::GnomeShell(uid_t uid, gid_t gid)
    : m_uid(uid), m_gid(gid),
      m_connection(QStringLiteral("gnome-shell-") + QUuid::createUuid().toString()) {}

// Ends things in the reverse order of their dependence: the test's own connection, the shell, then
// the buses the shell talks to.
GnomeShell::~GnomeShell() {
    QDBusConnection::disconnectFromBus(m_connection);
    endProcess(m_shell);
    endProcess(m_sessionBus);
    endProcess(m_systemBus);
}

// Writes a configuration, starts dbus-daemon with it as the shell's user and reads the address it
// prints. The run folder must already belong to that user, because the daemon creates its socket
// there.
bool GnomeShell::startBus(QProcess& daemon, bool system, QString* address, QString* why) {
    // The word names the bus type, the socket and the configuration file, which keeps the two
    // buses apart: the session bus gets run/session-bus and session.conf.
    const QString kind = system ? QStringLiteral("system") : QStringLiteral("session");
    // Anyone may talk to anyone: the test, as root, reads and calls the shell. The session bus
    // starts only the services this folder names.
    QString config =
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n<busconfig>\n  <type>%1</type>\n"
                       "  <listen>unix:path=%2/run/%1-bus</listen>\n  <auth>EXTERNAL</auth>\n")
            .arg(kind, m_dir.path());
    if (!system)
        config += QStringLiteral("  <servicedir>%1/services</servicedir>\n").arg(m_dir.path());
    config += QStringLiteral("  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n");
    const QString configPath = m_dir.filePath(kind + QStringLiteral(".conf"));
    if (!writeFile(configPath, config.toUtf8())) {
        *why = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    // Copied into locals so that the lambda, which runs in the child between fork and exec,
    // carries plain values and not `this`.
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    daemon.setChildProcessModifier([uid, gid] { becomeUser(uid, gid); });
    // It complains that it may not raise its file limit, which is of no concern here.
    daemon.setStandardErrorFile(QProcess::nullDevice());
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    // The daemon prints its address on standard output, which is how the test learns that it is
    // up. qWaitFor keeps processing events, so the line can arrive during the wait.
    if (!daemon.waitForStarted(5000) ||
        !QTest::qWaitFor([&] { return daemon.canReadLine(); }, 5000)) {
        *why = QStringLiteral("the %1 bus does not start").arg(kind);
        return false;
    }
    *address = QString::fromUtf8(daemon.readLine()).trimmed();
    return !address->isEmpty();
}

// A shell that has ended makes the condition false without calling `ready`, so no script is sent
// to a process that is gone.
bool GnomeShell::waitFor(const std::function<bool()>& ready, int ms) const {
    return QTest::qWaitFor([&] { return m_shell.state() == QProcess::Running && ready(); }, ms);
}

// Each stage returns false with a reason in `why`. Processes already started by then are left for
// the destructor to end.
bool GnomeShell::start(bool appIndicator, QString* why) {
    if (::geteuid() != 0) {
        *why = QStringLiteral("starts GNOME Shell as another user in a mount namespace: needs "
                              "root");
        return false;
    }
    // What has to be installed is checked before anything is created, so a missing package gives a
    // plain reason and not a late timeout.
    for (const char* program : {"gnome-shell", "gjs", "dbus-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            *why = QStringLiteral("needs %1 (tools/install-deps.sh installs it)")
                       .arg(QString::fromLatin1(program));
            return false;
        }
    }
    const QString notifications =
        QStringLiteral("/usr/share/dbus-1/services/org.gnome.Shell.Notifications.service");
    const QString indicator =
        QStringLiteral("/usr/share/gnome-shell/extensions/") + QString::fromLatin1(kAppIndicator);
    if (!QFile::exists(notifications) || (appIndicator && !QDir(indicator).exists())) {
        *why = QStringLiteral("needs gnome-shell%1 (tools/install-deps.sh installs it)")
                   .arg(appIndicator ? QStringLiteral(" and gnome-shell-extension-appindicator")
                                     : QString());
        return false;
    }
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    // The user's home and runtime folder; the test's folder is only passed through.
    const QString root = m_dir.path();
    const QString extensionDir =
        home() + QStringLiteral("/.local/share/gnome-shell/extensions/") + kExtension;
    const QString settingsDir = home() + QStringLiteral("/.config/glib-2.0/settings");
    const QString source = QStringLiteral(KORVELIN_SOURCE_DIR "/tests/support/shell-extension/");
    // The ids are quoted and joined by commas because they land between the brackets of a list of
    // strings in the keyfile.
    QString enabled = QStringLiteral("'%1'").arg(QString::fromLatin1(kExtension));
    if (appIndicator)
        enabled += QStringLiteral(", '%1'").arg(QString::fromLatin1(kAppIndicator));
    // The keyfile settings backend reads this; the welcome tour would cover the screen.
    const QByteArray keyfile = "[org/gnome/shell]\nenabled-extensions=[" + enabled.toUtf8() +
                               "]\ndisable-user-extensions=false\n"
                               "welcome-dialog-last-shown-version='999'\n";
    // The chain stops at the first failure, so folders come before the files put into them. The
    // lock-warning file needs no folder of its own, as extensionDir lies below
    // .local/share/gnome-shell.
    if (!QDir().mkpath(extensionDir) || !QDir().mkpath(settingsDir) ||
        !QDir().mkpath(root + QStringLiteral("/run")) ||
        !QDir().mkpath(root + QStringLiteral("/services")) ||
        !copyFile(source + QStringLiteral("metadata.json"),
                  extensionDir + QStringLiteral("/metadata.json")) ||
        !copyFile(source + QStringLiteral("extension.js"),
                  extensionDir + QStringLiteral("/extension.js")) ||
        !writeFile(settingsDir + QStringLiteral("/keyfile"), keyfile) ||
        // Its note that there is no screen lock without GDM has been shown before.
        !writeFile(home() + QStringLiteral("/.local/share/gnome-shell/lock-warning-shown"), {}) ||
        !copyFile(notifications,
                  root + QStringLiteral("/services/org.gnome.Shell.Notifications.service"))) {
        *why = QStringLiteral("cannot set up the user's folders");
        return false;
    }
    // The shell starts an input method daemon that leaves its process group and outlives it;
    // the session has none (keys go straight to the windows), and nothing is left behind.
    const QString bin = root + QStringLiteral("/bin");
    if (!QDir().mkpath(bin) ||
        !writeFile(bin + QStringLiteral("/ibus-daemon"),
                   QByteArrayLiteral("#!/bin/sh\nexit 0\n")) ||
        ::chmod((bin + QStringLiteral("/ibus-daemon")).toLocal8Bit().constData(), 0755) != 0) {
        *why = QStringLiteral("cannot write the session's programs");
        return false;
    }
    ::chmod(bin.toLocal8Bit().constData(), 0755);
    ::chmod(root.toLocal8Bit().constData(), 0711);
    ::chmod((root + QStringLiteral("/run")).toLocal8Bit().constData(), 0700);
    // Runs after the files above are written, as they are created by root, and before the buses
    // start, as these need to write into run. Only these two trees change hands; services and bin
    // stay with root and are merely read by the user.
    for (const QString& path : {home(), root + QStringLiteral("/run")}) {
        if (::chown(path.toLocal8Bit().constData(), m_uid, m_gid) != 0) {
            *why = QStringLiteral("cannot give %1 to the user").arg(path);
            return false;
        }
        // The iterator does not yield the starting folder, hence the separate chown above. Without
        // the Hidden flag it would pass over .config and .local, and the shell could not write
        // there.
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // lchown changes a symbolic link itself and leaves its target alone.
            if (::lchown(it.next().toLocal8Bit().constData(), m_uid, m_gid) != 0) {
                *why = QStringLiteral("cannot give %1 to the user").arg(it.filePath());
                return false;
            }
        }
    }
    // Both addresses have to be filled in before the environment below is put together. The reason
    // for a failure is set by startBus.
    if (!startBus(m_sessionBus, false, &m_sessionAddress, why) ||
        !startBus(m_systemBus, true, &m_systemAddress, why))
        return false;

    // Built from nothing, not from the test's own environment, so that no display, bus or settings
    // of the calling session reach the shell. Only PATH is carried over.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home());
    // A uid without an entry in the user database just leaves USER unset.
    if (const passwd* user = ::getpwuid(m_uid))
        env.insert(QStringLiteral("USER"), QString::fromLocal8Bit(user->pw_name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    // Makes GSettings read the keyfile written above under XDG_CONFIG_HOME. With another backend
    // the extensions would not be enabled.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_sessionAddress);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemAddress);
    m_shell.setProcessEnvironment(env);
    // Errors and ordinary output go into one stream, so log() has both.
    m_shell.setProcessChannelMode(QProcess::MergedChannels);
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    // The order matters: unshare and mount need root, so they come before becomeUser. Making the
    // mounts private keeps the tmpfs below from spreading to the machine's own /run. A child that
    // fails at either step exits before it becomes gnome-shell.
    m_shell.setChildProcessModifier([uid, gid] {
        // Where systemd booted the machine but no logind serves this session, the shell
        // would wait for one: it sees no /run/systemd.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(125);
        // An empty tmpfs is laid over the folder only where it exists, as there is nothing to hide
        // otherwise.
        struct stat st;
        if (::stat("/run/systemd", &st) == 0 &&
            ::mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0)
            ::_exit(125);
        becomeUser(uid, gid);
    });
    // The single monitor is virtual and 1280 by 800, which bounds the stage coordinates that
    // click() and screenshot() work with.
    m_shell.start(QStringLiteral("gnome-shell"),
                  {QStringLiteral("--headless"), QStringLiteral("--wayland"),
                   QStringLiteral("--no-x11"), QStringLiteral("--virtual-monitor"),
                   QStringLiteral("1280x800")});
    if (!m_shell.waitForStarted(5000)) {
        *why = QStringLiteral("gnome-shell does not start: ") + m_shell.errorString();
        return false;
    }
    // Opened under m_connection, the name by which eval() and screenshot() look the connection up
    // again. `owned` uses this same connection.
    QDBusConnection bus = QDBusConnection::connectToBus(m_sessionAddress, m_connection);
    const auto owned = [&bus](const char* name) {
        return bus.interface()->isServiceRegistered(QString::fromLatin1(name)).value();
    };
    // Eval answers once the test extension is on, which the shell does when it has started.
    const bool ready =
        bus.isConnected() &&
        waitFor([&] { return eval(QStringLiteral("true")) == QJsonValue(true); }, 30000) &&
        waitFor([&] { return owned("org.freedesktop.Notifications"); }, 15000) &&
        (!appIndicator || waitFor([&] { return owned("org.kde.StatusNotifierWatcher"); }, 15000));
    // The shell opens on its overview, where keys go to its search; the desktop shows once
    // it is left.
    const auto onDesktop = [&] {
        // Asked again in every round before the state is checked, so it does no harm if an early
        // call comes while the shell is still starting.
        eval(QStringLiteral("imports.ui.main.overview.hide()"));
        return eval(QStringLiteral("!imports.ui.main.layoutManager._startingUp && "
                                   "!imports.ui.main.overview.visible && "
                                   "imports.ui.main.actionMode === imports.gi.Shell.ActionMode."
                                   "NORMAL")) == QJsonValue(true);
    };
    // The shell's own keyboard and pointer, made ahead: a device's first events while the
    // seat still takes it in are lost.
    const bool devices =
        eval(QStringLiteral("(() => { const { Clutter } = imports.gi;"
                            " const seat = Clutter.get_default_backend().get_default_seat();"
                            " global.korvelinTestKeyboard = seat.create_virtual_device("
                            "Clutter.InputDeviceType.KEYBOARD_DEVICE);"
                            " global.korvelinTestPointer = seat.create_virtual_device("
                            "Clutter.InputDeviceType.POINTER_DEVICE);"
                            " return true; })()")) == QJsonValue(true);
    // The shell's note of unsafe mode leaves the list to what the tests bring.
    const auto ownNotesGone = [&] {
        // False until the note has arrived, and only then are all sources destroyed. Clearing the
        // tray too soon would let the note turn up later among the notifications a test reads.
        return eval(QStringLiteral(
                   "(() => { const tray = imports.ui.main.messageTray;"
                   " const all = tray.getSources().flatMap(s => s.notifications);"
                   " if (!all.some(n => n.title === 'System was put in unsafe mode')) return false;"
                   " tray.getSources().forEach(s => s.destroy()); return true; })()")) ==
               QJsonValue(true);
    };
    // Leaving the overview and clearing the note are tried only once the shell answers. The reason
    // carries the shell's whole output, since a failed start often shows its cause only there.
    if (!ready || !waitFor(onDesktop, 15000) || !devices || !waitFor(ownNotesGone, 10000)) {
        *why = QStringLiteral("GNOME Shell did not come up:\n") + QString::fromUtf8(log());
        return false;
    }
    return true;
}

// Turns `base` into the environment of a program that is to run in this session, leaving the
// caller's copy as it was. wayland-0 is the first socket name a compositor takes in a fresh
// runtime folder.
QProcessEnvironment GnomeShell::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    base.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    base.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    base.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_sessionAddress);
    base.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemAddress);
    // Without DISPLAY a program cannot fall back to an X11 display of the calling session.
    base.remove(QStringLiteral("DISPLAY"));
    return base;
}

// Keeps three outcomes apart: Undefined when the call or the script failed, Null when the script
// gave no value, and otherwise the value. A comparison with QJsonValue(true) therefore also fails
// on an error.
QJsonValue GnomeShell::eval(const QString& script, QString* error) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
        QStringLiteral("org.gnome.Shell"), QStringLiteral("Eval"));
    call << script;
    // Blocks the test for at most ten seconds.
    const QDBusMessage reply = QDBusConnection(m_connection).call(call, QDBus::Block, 10000);
    const QList<QVariant> args = reply.arguments();
    // Eval replies with a success flag and a text. A script that throws still gets a normal reply,
    // with the flag false and the message in the text, while a D-Bus failure has its message in
    // the reply itself.
    if (reply.type() != QDBusMessage::ReplyMessage || args.size() != 2 || !args[0].toBool()) {
        if (error)
            *error = reply.type() == QDBusMessage::ReplyMessage ? args.value(1).toString()
                                                                : reply.errorMessage();
        return QJsonValue::Undefined;
    }
    const QString text = args[1].toString();
    if (text.isEmpty())
        return QJsonValue::Null;
    // The value wrapped, so that a bare string or number parses too.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text.toUtf8() + "]");
    // Text that does not parse leaves an empty array, whose first value is Undefined, the same as
    // after a failed call.
    return doc.array().first();
}

// A failed script also yields an empty array, so an empty result alone does not prove that there
// are no notifications. The same holds for windows() and topBar().
QJsonArray GnomeShell::notifications() const {
    return eval(QStringLiteral(
                    "imports.ui.main.messageTray.getSources().flatMap(s => s.notifications.map("
                    "n => ({source: s.title, title: n.title, body: n.bannerBodyText, "
                    "actions: n.actions.map(a => a.label)})))"))
        .toArray();
}

// Looks only at the banner on screen, not at notifications waiting in the list. The lookup gives a
// null or undefined actor while there is no such button, and click() keeps trying, so this may be
// called before the banner appears.
bool GnomeShell::pressNotificationButton(const QString& label) const {
    return click(QStringLiteral("(() => { const banner = imports.ui.main.messageTray._banner;"
                                " const box = banner && banner._buttonBox;"
                                " return box && box.get_children().find(b => b.label === %1); })()")
                     .arg(jsString(label)));
}

// `actor` is a JavaScript expression, evaluated anew in each round, so it can name something that
// is not there yet. It gives up after ten seconds.
bool GnomeShell::click(const QString& actor) const {
    // The actor at its place on the stage, clicked with a pointer of the shell's own seat: the
    // road of a real click, through the shell's picking and the actor's own handling.
    const QString find = QStringLiteral("(() => { const actor = %1;"
                                        " if (!actor || !actor.mapped) return null;"
                                        " const [x, y] = actor.get_transformed_position();"
                                        " const [w, h] = actor.get_transformed_size();"
                                        " return [x + w / 2, y + h / 2]; })()")
                             .arg(actor);
    // Where it stays: a menu that opens slides in first.
    QJsonArray where;
    // Two equal readings in a row mean that the actor rests. With nothing, then [640, -20], [640,
    // 30] and [640, 30], the fourth round succeeds.
    QJsonArray before;
    if (!waitFor(
            [&] {
                before = where;
                where = eval(find).toArray();
                // The size is checked as well because two empty readings, from an actor that is
                // missing or not mapped, are also equal.
                if (where.size() == 2 && where == before)
                    return true;
                // Gives an animation time to move on; readings taken at once could fall within one
                // frame and look like rest.
                QTest::qWait(100);
                return false;
            },
            10000))
        return false;
    // The pointer moves to the centre before the button goes down: an actor at (100, 0) of size 40
    // by 30 is clicked at (120, 15). Times are in microseconds, so press and release follow at one
    // and two milliseconds.
    const QString click = QStringLiteral("(() => { const { Clutter, GLib } = imports.gi;"
                                         " const pointer = global.korvelinTestPointer;"
                                         " const t = GLib.get_monotonic_time();"
                                         " pointer.notify_absolute_motion(t, %1, %2);"
                                         " pointer.notify_button(t + 1000, Clutter.BUTTON_PRIMARY, "
                                         "Clutter.ButtonState.PRESSED);"
                                         " pointer.notify_button(t + 2000, Clutter.BUTTON_PRIMARY, "
                                         "Clutter.ButtonState.RELEASED);"
                                         " return true; })()")
                              .arg(where[0].toDouble())
                              .arg(where[1].toDouble());
    // True says that the events were handed in, not that the actor has acted on them.
    return eval(click) == QJsonValue(true);
}

QJsonArray GnomeShell::windows() const {
    return eval(QStringLiteral(
                    "global.get_window_actors().map(a => a.meta_window).map(w => ({title: "
                    "w.get_title(), wayland: w.get_client_type() === "
                    "imports.gi.Meta.WindowClientType.WAYLAND, focus: w.has_focus()}))"))
        .toArray();
}

// Takes the first window whose title matches exactly. pressKeys() types into whatever has the
// focus, so this comes before it.
bool GnomeShell::focusWindow(const QString& title) const {
    const QString script =
        QStringLiteral("(() => { const w = global.get_window_actors().map(a => a.meta_window)"
                       ".find(w => w.get_title() === %1);"
                       " if (!w) return false; w.activate(global.get_current_time());"
                       " return true; })()")
            .arg(jsString(title));
    // Activation is only a request and the focus follows later, hence the wait of up to five
    // seconds for the window to report it.
    return eval(script) == QJsonValue(true) &&
           waitFor(
               [&] {
                   for (const QJsonValue& w : windows())
                       if (w[QStringLiteral("title")] == title &&
                           w[QStringLiteral("focus")] == true)
                           return true;
                   return false;
               },
               5000);
}

// Each key is pressed and released before the next, so this types sequences and cannot hold a
// modifier. An unknown name returns false, but the keys before it have been sent by then.
bool GnomeShell::pressKeys(const QStringList& keys) const {
    QString names;
    // {"Tab", "Return"} becomes "Tab","Return", and the comma at the end is allowed in a
    // JavaScript array. In the script each name is looked up as a Clutter constant, here KEY_Tab
    // and KEY_Return.
    for (const QString& key : keys)
        names += jsString(key) + QLatin1Char(',');
    // The time grows by a millisecond per event, which keeps them in order: the first key goes
    // down at t + 1000 and up at t + 2000, the second down at t + 3000.
    const QString script =
        QStringLiteral("(() => { const { Clutter, GLib } = imports.gi;"
                       " const keyboard = global.korvelinTestKeyboard;"
                       " let t = GLib.get_monotonic_time();"
                       " for (const name of [%1]) {"
                       "  const sym = Clutter[`KEY_${name}`];"
                       "  if (sym === undefined) return false;"
                       "  keyboard.notify_keyval(t += 1000, sym, Clutter.KeyState.PRESSED);"
                       "  keyboard.notify_keyval(t += 1000, sym, Clutter.KeyState.RELEASED); }"
                       " return true; })()")
            .arg(names);
    return eval(script) == QJsonValue(true);
}

// An item without an accessible name gets an empty string, so the field is present for every
// entry.
QJsonArray GnomeShell::topBar() const {
    return eval(QStringLiteral(
                    "Object.entries(imports.ui.main.panel.statusArea).map(([name, item]) => "
                    "({name, accessible: item.accessible_name || '', visible: "
                    "item.container.visible}))"))
        .toArray();
}

bool GnomeShell::screenshot(const QRect& area, const QString& path) const {
    // The shell writes it as its user, into its home.
    const QString own = home() + QStringLiteral("/screenshot.png");
    // Removed first so that a picture from an earlier call cannot be taken for the new one.
    QFile::remove(own);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Shell.Screenshot"), QStringLiteral("/org/gnome/Shell/Screenshot"),
        QStringLiteral("org.gnome.Shell.Screenshot"), QStringLiteral("ScreenshotArea"));
    // The false turns off the flash that the shell would otherwise show over the area.
    call << area.x() << area.y() << area.width() << area.height() << false << own;
    const QDBusMessage reply = QDBusConnection(m_connection).call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || !reply.arguments().value(0).toBool())
        return false;
    // QFile::copy does not overwrite, so an existing target has to go first.
    QFile::remove(path);
    return QFile::copy(own, path);
}

bool GnomeShell::giveToUser(const TempHome& home) const {
    // The qualification is needed: inside the class the member of the same name hides the free
    // function.
    return testsupport::giveToUser(home, m_uid, m_gid);
}

// readAll empties the process's buffer, so the output is gathered in m_log and each call returns
// everything since the start. Reading changes the QProcess, hence the cast in a const method.
QByteArray GnomeShell::log() const {
    m_log += const_cast<QProcess&>(m_shell).readAll();
    return m_log;
}

} // namespace testsupport
