// The built korvelin follows the desktop session: a mock logind on a private system bus and a
// mock screen saver on a private session bus put the PC to sleep and lock it while The
// Gurgling Stream plays on a virtual keyboard served from this test. The keys go dark and
// come back with the same effect; the page sees what it always sees.

#include "MusicWav.h"
#include "PrivateBus.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTest>
#include <unistd.h>

using namespace testsupport;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
// The id at the end, c7, ties three places together: XDG_SESSION_ID and the AddSession call in
// prepare(), and this path, on which the tests emit Lock and Unlock. Change one and korvelin would
// follow a session that the signals never reach.
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c7");
// The control interface of python-dbusmock. It sits on the mocked objects beside their real
// interfaces and takes AddSession, AddMethod and EmitSignal.
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// The Uuid is "0x" plus the serial that prepare() gives the virtual keyboard, 0300000000a4; the
// two have to stay in step for ChangeDevice to find it.
const QJsonObject kKeyboard{
    {"Uuid", "0x0300000000a4"}, {"ConnectType", "USB"}, {"Vid", "1209"}, {"Pid", "0007"}};

// A frame counts as lit when at least one of the 510 bytes from offset 8 is not zero: 509 zeros
// and a single 1 are enough. The eight bytes before them are not looked at.
bool lit(const ReceivedReport& report) {
    return report.kind == ReportKind::CableFrame && report.frame().mid(8, 510).count('\0') < 510;
}

// The opposite of lit() among cable frames only. A report of another kind is neither lit nor dark,
// so !lit(report) does not mean dark(report).
bool dark(const ReceivedReport& report) {
    return report.kind == ReportKind::CableFrame && report.frame().mid(8, 510).count('\0') == 510;
}

// The python helper for a logind that takes every call and answers none; it can still say
// PrepareForSleep, and counts the calls it holds.
const char* kSilentLogind = R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
M = "org.freedesktop.login1.Manager"
class Silent(dbus.service.Object):
    held = []
    @dbus.service.method(M, in_signature="ssss", out_signature="h", async_callbacks=("ok", "fail"))
    def Inhibit(self, what, who, why, mode, ok, fail):
        Silent.held.append(ok)
    @dbus.service.method(M, in_signature="s", out_signature="o", async_callbacks=("ok", "fail"))
    def GetSession(self, name, ok, fail):
        Silent.held.append(ok)
    @dbus.service.method(M, in_signature="u", out_signature="o", async_callbacks=("ok", "fail"))
    def GetSessionByPID(self, pid, ok, fail):
        Silent.held.append(ok)
    @dbus.service.method("test.Silent", in_signature="", out_signature="u")
    def Held(self):
        return len(Silent.held)
    @dbus.service.method("test.Silent", in_signature="b", out_signature="")
    def Sleep(self, start):
        self.PrepareForSleep(start)
    @dbus.service.signal(M, signature="b")
    def PrepareForSleep(self, start):
        pass
name = dbus.service.BusName("org.freedesktop.login1", bus)
Silent(bus, "/org/freedesktop/login1")
print("ready", flush=True)
GLib.MainLoop().run()
)";

// One desktop: the buses, the mocks, the keyboard, korvelin and its page.
struct Desk {
    // Mock is the python-dbusmock template, Silent the helper above that holds its calls, Absent a
    // running system bus on which nobody owns logind's name, and NoBus an address with no bus
    // behind it.
    enum class Logind { Mock, Silent, Absent, NoBus };

    // The order of the members matters. korvelin is built from home, so home comes first; and as
    // destruction runs backwards, the page and korvelin go before the keyboard server, the mocks
    // and the buses they use.
    TempHome home;
    PrivateBus systemBus;
    PrivateBus sessionBus;
    DbusMock logind;
    DbusMock saver;
    PythonHelper silentLogind;
    korvelin::vkbd::VirtualKeyboardServer keyboards;
    QTemporaryDir dir;
    KorvelinProcess korvelin{home};
    WsClient page;
    // The CmdId of the last request. ask() raises it before sending, so the first request of a
    // desk carries 1, and statusText(id, ...) after an ask() fits the reply just read.
    int id = 0;
    // Read by prepare() only, so a test has to set it before that call.
    bool sessionByProcess = false;
    // Qt keeps D-Bus connections by name for the whole process, so each desk needs names of its
    // own. This initialiser raises s_count and the next one reads it: the first desk gets
    // test-system-1 and test-session-1. Swapping the two lines would break the pairing.
    QString systemName = QStringLiteral("test-system-") + QString::number(++s_count);
    QString sessionName = QStringLiteral("test-session-") + QString::number(s_count);
    static inline int s_count = 0;

    // The body runs before any member is destroyed, so both connections are closed while their
    // buses still run. Without this Qt would hold them beyond the desk.
    ~Desk() {
        QDBusConnection::disconnectFromBus(systemName);
        QDBusConnection::disconnectFromBus(sessionName);
    }

    // Looks the connection up by name at each call. Before prepare() has opened it, or with
    // Logind::NoBus, the result is a connection that is not connected.
    QDBusConnection system() const { return QDBusConnection(systemName); }
    QDBusConnection session() const { return QDBusConnection(sessionName); }

    // The buses and mocks of `kind`, a screen saver, the keyboard and [Session] `settings`.
    bool prepare(Logind kind, const QMap<QString, QString>& settings, QString* error) {
        // The session bus and the screen saver are there for every kind; only the system bus side
        // differs. On failure the function returns at once with the reason in *error, and the desk
        // is not fit for use.
        if (!sessionBus.start(PrivateBus::Kind::Session, error))
            return false;
        QDBusConnection::connectToBus(sessionBus.address(), sessionName);
        if (!saver.start(sessionBus.address(), false, {kSaver, kSaverPath, kSaver}, kSaver, error))
            return false;
        // The variables are set in the test's own process and outlive the desk. So each complete
        // run of prepare() sets or unsets all three, or a test would inherit the session id or bus
        // address of the one before. They must be in place before startKorvelin().
        qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address().toUtf8());
        // Without XDG_SESSION_ID korvelin asks logind for the session of its process.
        if (sessionByProcess)
            qunsetenv("XDG_SESSION_ID");
        else
            qputenv("XDG_SESSION_ID", "c7");
        // The socket named here is never created, so connecting to it fails, and systemBus is not
        // started at all.
        if (kind == Logind::NoBus) {
            qputenv("DBUS_SYSTEM_BUS_ADDRESS",
                    ("unix:path=" + home.path() + "/no-such-bus").toUtf8());
        } else {
            // Absent gets no branch of its own further down: it ends up with this bus and no
            // logind on it.
            if (!systemBus.start(PrivateBus::Kind::System, error))
                return false;
            QDBusConnection::connectToBus(systemBus.address(), systemName);
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().toUtf8());
        }
        if (kind == Logind::Mock) {
            if (!logind.start(systemBus.address(), true, {"--template", "logind"}, kLogin, error))
                return false;
            // The uid is cast to quint32 because D-Bus is strict about types: a plain int would be
            // sent as a signed "i" where the mock takes an unsigned "u". The last argument makes
            // the session the active one.
            const QDBusMessage added = call(system(), kLogin, kLoginPath, kMock, "AddSession",
                                            {"c7", "seat0", quint32(::getuid()), "owner", true});
            if (added.type() == QDBusMessage::ErrorMessage) {
                *error = added.errorMessage();
                return false;
            }
            // The template has no GetSessionByPID: every process is in c7.
            const QDBusMessage byPid =
                call(system(), kLogin, kLoginPath, kMock, "AddMethod",
                     {kManager, "GetSessionByPID", "u", "o", "ret = '" + kSessionPath + "'"});
            if (byPid.type() == QDBusMessage::ErrorMessage) {
                *error = byPid.errorMessage();
                return false;
            }
        } else if (kind == Logind::Silent) {
            // The script reads the address of the bus it has to join from its first argument.
            if (!silentLogind.start(QString::fromUtf8(kSilentLogind), {systemBus.address()})) {
                *error = QStringLiteral("the silent logind did not start");
                return false;
            }
        }
        // Written before korvelin starts, so it finds the values at its first read. The key
        // DarkWhileLocked becomes Session/DarkWhileLocked; the file is written at the latest when
        // ini goes out of scope. With an empty map nothing is written and korvelin runs on its
        // defaults.
        if (!settings.isEmpty()) {
            QSettings ini(home.settingsPath(), QSettings::IniFormat);
            for (auto it = settings.begin(); it != settings.end(); ++it)
                ini.setValue("Session/" + it.key(), it.value());
        }
        if (!keyboards.start(dir.filePath("vkbd.sock"), error))
            return false;
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
        return true;
    }

    // The page connects only if korvelin has started, on the same port. The caller sees one false
    // for either failure and prints korvelin's output to tell them apart.
    bool startKorvelin(const QString& wav) {
        const quint16 port = freeTcpPort();
        return korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav},
                              port) &&
               page.connectTo(port);
    }

    // Sends one request and takes the next text as its reply, so requests go strictly one at a
    // time: a text left unread from before would be taken for this answer.
    QString ask(const QString& cmd, const QJsonValue& data = QJsonValue::Undefined) {
        page.send(commandText(++id, cmd, data));
        return page.nextText(10000);
    }
    // The status reply of `cmd` is `code`.
    bool answers(const QString& cmd, const QJsonValue& data, int code) {
        // ask() has to run first, as it raises the id that the expected text is built from. The
        // whole reply is compared, so a wrong id or an added message fails as well as a wrong
        // code.
        const QString reply = ask(cmd, data);
        if (reply == statusText(id, cmd, code))
            return true;
        qWarning("%s: %s", qPrintable(cmd), qPrintable(reply));
        return false;
    }

    // The page picks the keyboard and The Gurgling Stream; lit keys follow.
    bool playEffect() {
        // On a fresh desk this uses up the ids 1 and 2, so the next request is number 3.
        // sleepAndResume() counts on that.
        const QString device = ask("ChangeDevice", kKeyboard);
        if (device != statusText(id, "ChangeDevice", 0)) {
            qWarning("ChangeDevice: %s", qPrintable(device));
            return false;
        }
        const QString effect = ask("ChangeEffect", QJsonObject{{"Mode", 172}});
        if (effect != statusText(id, "ChangeEffect", 0)) {
            qWarning("ChangeEffect: %s", qPrintable(effect));
            return false;
        }
        return litWithin(5000);
    }

    // Looks at every report kept since the last clearReports(), not only at new ones. To prove
    // that the keys are lit now, clear first; otherwise a frame from before a lock or a sleep
    // would pass.
    bool litWithin(int ms) {
        return QTest::qWaitFor(
            [this] {
                const QList<ReceivedReport> reports = keyboards.reports();
                return std::any_of(reports.begin(), reports.end(), lit);
            },
            ms);
    }

    // Waits up to five seconds for the reply. An error or a timeout comes back as an ErrorMessage
    // rather than as a failure, so a caller that needs the call to work must look at the type.
    static QDBusMessage call(const QDBusConnection& bus, const QString& service,
                             const QString& path, const QString& interface, const QString& method,
                             const QVariantList& args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        return QDBusConnection(bus).call(message, QDBus::Block, 5000);
    }

    // Asks the mock object at `path` to emit the signal itself, so that it comes from the service
    // korvelin listens to. `signature` has to fit `args`: "b" with one bool for PrepareForSleep,
    // empty with no arguments for Lock.
    void emitSignal(const QDBusConnection& bus, const QString& service, const QString& path,
                    const QString& interface, const QString& name, const QString& signature,
                    const QVariantList& args) {
        QVariantList boxed;
        for (const QVariant& arg : args)
            boxed << QVariant::fromValue(QDBusVariant(arg));
        call(bus, service, path, kMock, "EmitSignal", {interface, name, signature, boxed});
    }

    // As logind does it, true comes just before the sleep and false after the resume. Nothing is
    // suspended here. It needs Logind::Mock; the silent helper has its own Sleep method for this.
    void prepareForSleep(bool start) {
        emitSignal(system(), kLogin, kLoginPath, kManager, "PrepareForSleep", "b", {start});
    }

    // logind's inhibitors as "what who why mode".
    QStringList inhibitors() const {
        // Each entry is a structure of four strings and two unsigned numbers. All six are read, in
        // that order, though uid and pid are dropped. A failed call gives an empty list, just as
        // no inhibitor does.
        const QDBusMessage reply = call(system(), kLogin, kLoginPath, kManager, "ListInhibitors");
        QStringList found;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return found;
        const QDBusArgument array = reply.arguments().first().value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            QString what, who, why, mode;
            quint32 uid = 0, pid = 0;
            array.beginStructure();
            array >> what >> who >> why >> mode >> uid >> pid;
            array.endStructure();
            found << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        }
        array.endArray();
        return found;
    }

    // The keys went dark and no report follows for `quietMs`.
    bool staysDark(int quietMs) {
        // Only the last report has to be dark, so lit frames still under way when the lock or the
        // sleep came do no harm. After that the list is cleared and nothing at all may arrive, not
        // even another dark frame: korvelin has to stop sending, not send black.
        if (!QTest::qWaitFor(
                [this] {
                    const QList<ReceivedReport> reports = keyboards.reports();
                    return !reports.isEmpty() && dark(reports.last());
                },
                3000))
            return false;
        keyboards.clearReports();
        QTest::qWait(quietMs);
        return keyboards.reports().isEmpty();
    }
};

// In the form inhibitors() builds, compared in full. The mode "delay" makes logind hold the sleep
// back for a short while, until the lock is released or its time is up; "block" would forbid the
// sleep.
const QString kInhibitor = QStringLiteral("sleep|Korvelin|Turning the keyboard lighting off|delay");

} // namespace

// Every test, and every row of a data-driven one, builds its own Desk, so buses, settings and
// keyboard start fresh. Only the music file is shared.
class TestSessionEvents : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_wav;

private Q_SLOTS:
    // A skip in initTestCase() skips the whole class, so without python-dbusmock no test here runs
    // or fails.
    void initTestCase() {
        QString why;
        if (!dbusMockAvailable(&why))
            QSKIP(qPrintable(why));
        m_wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(m_wav));
    }

    // Sleep: the blank reaches the keyboard before the inhibitor goes; nothing while asleep;
    // the same effect after resume, with the inhibitor taken again.
    void sleepAndResume_data() {
        // An empty darkWhileAsleep means that the key is left out of data.ini, which tests the
        // default; it has to behave like "true".
        QTest::addColumn<QString>("darkWhileAsleep");
        QTest::addColumn<bool>("darkens");
        QTest::newRow("default") << QString() << true;
        QTest::newRow("on") << "true" << true;
        QTest::newRow("off") << "false" << false;
    }
    void sleepAndResume() {
        QFETCH(QString, darkWhileAsleep);
        QFETCH(bool, darkens);
        Desk desk;
        QString error;
        QMap<QString, QString> settings;
        if (!darkWhileAsleep.isEmpty())
            settings.insert("DarkWhileAsleep", darkWhileAsleep);
        QVERIFY2(desk.prepare(Desk::Logind::Mock, settings, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        // With no effect playing there is nothing to darken, so no inhibitor is held yet.
        QCOMPARE(desk.inhibitors(), QStringList());
        QVERIFY(desk.playEffect());
        // Request number 3, after the two of playEffect(). The reply is kept for the comparison
        // after the resume.
        QString prams = desk.ask("Prams");

        // With the setting off no inhibitor may be taken. The half second gives a wrong one time
        // to appear, as an immediate look would prove nothing. The reports are cleared after the
        // sleep signal, so the lit frame comes from the time asleep.
        if (!darkens) {
            QTest::qWait(500);
            QCOMPARE(desk.inhibitors(), QStringList());
            desk.prepareForSleep(true);
            desk.keyboards.clearReports();
            QVERIFY(desk.litWithin(2000));
            desk.prepareForSleep(false);
            return;
        }

        QVERIFY(
            QTest::qWaitFor([&] { return desk.inhibitors() == QStringList{kInhibitor}; }, 5000));
        desk.keyboards.clearReports();
        desk.prepareForSleep(true);
        // Once the inhibitor is gone the dark frame must be there already.
        QVERIFY(QTest::qWaitFor([&] { return desk.inhibitors().isEmpty(); }, 3000));
        // Copied as soon as the inhibitor is seen gone. On a real PC the sleep may go ahead from
        // that moment, so a dark frame sent later could be lost and the keys would stay lit.
        const QList<ReceivedReport> beforeRelease = desk.keyboards.reports();
        QVERIFY(!beforeRelease.isEmpty());
        QVERIFY(dark(beforeRelease.last()));
        desk.keyboards.clearReports();
        QTest::qWait(1000);
        QCOMPARE(desk.keyboards.reports().size(), 0);

        desk.prepareForSleep(false);
        QVERIFY(desk.litWithin(2000));
        QVERIFY(
            QTest::qWaitFor([&] { return desk.inhibitors() == QStringList{kInhibitor}; }, 3000));
        // The reply must equal the first one except for its CmdId: the ids so far were 1, 2 and 3,
        // so this one is 4, and "CmdId":3 is replaced by "CmdId":4 in the kept text.
        const QString pramsAfter = desk.ask("Prams");
        QCOMPARE(pramsAfter, prams.replace(QStringLiteral("\"CmdId\":3"),
                                           QStringLiteral("\"CmdId\":%1").arg(desk.id)));
    }

    // Lock and unlock by logind's signals, its LockedHint and the screen saver.
    void lockAndUnlock_data() {
        QTest::addColumn<QString>("via");
        QTest::addColumn<QString>("darkWhileAsleep");
        QTest::addColumn<QString>("darkWhileLocked");
        QTest::addColumn<bool>("darkens");
        QTest::addColumn<bool>("byProcess");
        QTest::newRow("signals") << "signals" << QString() << QString() << true << false;
        QTest::newRow("signals, session by process")
            << "signals" << QString() << QString() << true << true;
        QTest::newRow("LockedHint") << "hint" << QString() << QString() << true << false;
        QTest::newRow("screen saver") << "saver" << QString() << QString() << true << false;
        // The two settings are separate: turning off the darkening for sleep must not turn off the
        // one for the lock.
        QTest::newRow("signals, DarkWhileAsleep off")
            << "signals" << QStringLiteral("false") << QString() << true << false;
        QTest::newRow("signals, DarkWhileLocked off")
            << "signals" << QString() << QStringLiteral("false") << false << false;
        QTest::newRow("screen saver, DarkWhileLocked off")
            << "saver" << QString() << QStringLiteral("false") << false << false;
    }
    void lockAndUnlock() {
        QFETCH(QString, via);
        QFETCH(QString, darkWhileAsleep);
        QFETCH(QString, darkWhileLocked);
        QFETCH(bool, darkens);
        QFETCH(bool, byProcess);
        Desk desk;
        desk.sessionByProcess = byProcess;
        QString error;
        QMap<QString, QString> settings;
        if (!darkWhileAsleep.isEmpty())
            settings.insert("DarkWhileAsleep", darkWhileAsleep);
        if (!darkWhileLocked.isEmpty())
            settings.insert("DarkWhileLocked", darkWhileLocked);
        QVERIFY2(desk.prepare(Desk::Logind::Mock, settings, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        QVERIFY(desk.playEffect());

        // One lock state, told in three ways: the session's Lock and Unlock signals, its
        // LockedHint set on the mock, or ActiveChanged from the screen saver. The last one travels
        // on the session bus, the others on the system bus.
        const auto setLocked = [&](bool locked) {
            if (via == "signals")
                desk.emitSignal(desk.system(), kLogin, kSessionPath,
                                "org.freedesktop.login1.Session", locked ? "Lock" : "Unlock", "",
                                {});
            else if (via == "hint")
                Desk::call(desk.system(), kLogin, kSessionPath, "org.freedesktop.login1.Session",
                           "SetLockedHint", {locked});
            else
                desk.emitSignal(desk.session(), kSaver, kSaverPath, kSaver, "ActiveChanged", "b",
                                {locked});
        };
        setLocked(true);
        if (darkens) {
            QVERIFY(desk.staysDark(1000));
        } else {
            // Gives the lock time to arrive before the reports are cleared, so the lit frames that
            // follow were sent by a korvelin that knew of it.
            QTest::qWait(300);
            desk.keyboards.clearReports();
            QVERIFY(desk.litWithin(2000));
        }
        desk.keyboards.clearReports();
        setLocked(false);
        QVERIFY(desk.litWithin(2000));
        // The page's effect is the one it chose.
        const QString reply = desk.ask("GetSupportedEffects");
        QVERIFY2(reply.contains("\"BackCurrent\":172"), qPrintable(reply));
    }

    // DarkWhileLocked follows data.ini while korvelin runs: turned off while locked, the
    // keys light; on again, they go dark.
    void darkWhileLockedFollowsTheFile() {
        Desk desk;
        QString error;
        QVERIFY2(desk.prepare(Desk::Logind::Mock, {}, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        QVERIFY(desk.playEffect());
        desk.emitSignal(desk.system(), kLogin, kSessionPath, "org.freedesktop.login1.Session",
                        "Lock", "", {});
        QVERIFY(desk.staysDark(300));
        // ini lives only inside the lambda, so the change is in the file when the call returns. No
        // lock signal is sent again: the session stays locked throughout and only the setting
        // changes.
        const auto setDarkWhileLocked = [&](const char* value) {
            QSettings ini(desk.home.settingsPath(), QSettings::IniFormat);
            ini.setValue("Session/DarkWhileLocked", value);
        };
        setDarkWhileLocked("false");
        // staysDark() has just cleared the reports and seen none arrive, so a lit frame found here
        // follows from the change.
        QVERIFY(desk.litWithin(3000));
        setDarkWhileLocked("true");
        QVERIFY(desk.staysDark(300));
    }

    // A keyboard that comes back while the session is locked stays dark until the unlock.
    void keyboardReturnsWhileLocked() {
        Desk desk;
        QString error;
        QVERIFY2(desk.prepare(Desk::Logind::Mock, {}, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        QVERIFY(desk.playEffect());
        desk.emitSignal(desk.system(), kLogin, kSessionPath, "org.freedesktop.login1.Session",
                        "Lock", "", {});
        QVERIFY(desk.staysDark(300));
        QVERIFY(desk.keyboards.unplug(0));
        QTest::qWait(500);
        desk.keyboards.clearReports();
        QVERIFY(desk.keyboards.plug(0));
        QTest::qWait(1500);
        // staysDark() would be too strict here, as a dark frame sent to the returned keyboard is
        // allowed, and so is no report at all. Only a lit frame fails.
        for (const ReceivedReport& report : desk.keyboards.reports())
            QVERIFY(!lit(report));
        desk.keyboards.clearReports();
        desk.emitSignal(desk.system(), kLogin, kSessionPath, "org.freedesktop.login1.Session",
                        "Unlock", "", {});
        QVERIFY(desk.litWithin(2000));
    }

    // Without logind (or without a system bus) the lighting is as before, and the log says so
    // once however often an effect starts.
    void withoutLogind_data() {
        // The enum travels through the table as an int, which QTest can store without registering
        // a type, and is cast back in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("no logind") << int(Desk::Logind::Absent)
                                   << "session: no logind on the system bus; sleep and the "
                                      "session's lock are not followed";
        QTest::newRow("no system bus") << int(Desk::Logind::NoBus) << "session: no system bus (";
    }
    void withoutLogind() {
        QFETCH(int, kind);
        QFETCH(QString, logLine);
        Desk desk;
        QString error;
        QVERIFY2(desk.prepare(Desk::Logind(kind), {}, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        QVERIFY(desk.playEffect());
        // Together with playEffect() an effect is started four times, each a chance to log the
        // missing logind again. The list ends with 172, the effect the test began with.
        for (int mode : {180, 428, 172}) {
            QVERIFY(desk.answers("ChangeEffect", QJsonObject{{"Mode", mode}}, 0));
        }
        desk.keyboards.clearReports();
        QVERIFY(desk.litWithin(2000));
        QTest::qWait(300);
        QCOMPARE(desk.home.readLog().count(logLine.toUtf8()), 1);
        // No other line with "session:" may be there either, so a second complaint in different
        // words would fail too.
        QCOMPARE(desk.home.readLog().count("session:"), 1);
    }

    // A logind that takes the calls and never answers holds up neither the start nor the
    // frames; its PrepareForSleep still darkens the keys.
    void silentLogind() {
        Desk desk;
        QString error;
        QVERIFY2(desk.prepare(Desk::Logind::Silent, {}, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        QVERIFY(desk.playEffect());
        // Its session lookup and the inhibitor are asked for and left waiting.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Held is answered at once, unlike the calls it counts. Two means that both
                // requests are still open when the effect changes below have to go through.
                const QDBusMessage held =
                    Desk::call(desk.system(), kLogin, kLoginPath, "test.Silent", "Held");
                return !held.arguments().isEmpty() && held.arguments().first().toUInt() == 2;
            },
            3000));
        QVERIFY(desk.answers("ChangeEffect", QJsonObject{{"Mode", 428}}, 0));
        QVERIFY(desk.answers("ChangeEffect", QJsonObject{{"Mode", 172}}, 0));
        desk.keyboards.clearReports();
        QVERIFY(desk.litWithin(2000));

        Desk::call(desk.system(), kLogin, kLoginPath, "test.Silent", "Sleep", {true});
        QVERIFY(desk.staysDark(700));
        Desk::call(desk.system(), kLogin, kLoginPath, "test.Silent", "Sleep", {false});
        QVERIFY(desk.litWithin(2000));
    }

    // RestoreAtStart: the next start lights the keyboard with the effect of the last run,
    // without a page; the page then hears what it hears on any start.
    void restoreAtStart_data() {
        // "default" leaves the key out of data.ini and has to behave like "false".
        QTest::addColumn<QString>("restore");
        QTest::addColumn<bool>("lights");
        QTest::newRow("on") << "true" << true;
        QTest::newRow("off") << "false" << false;
        QTest::newRow("default") << QString() << false;
    }
    void restoreAtStart() {
        QFETCH(QString, restore);
        QFETCH(bool, lights);
        Desk desk;
        QString error;
        QVERIFY2(desk.prepare(Desk::Logind::Mock, {}, &error), qPrintable(error));
        QVERIFY2(desk.startKorvelin(m_wav), desk.korvelin.allOutput().constData());
        QVERIFY(desk.playEffect());
        // Ended as at log-out, with the page still open.
        desk.korvelin.process().terminate();
        QVERIFY(desk.korvelin.waitForExit());
        // Written only after the first korvelin has ended, so the file is not changed by both at
        // once.
        if (!restore.isEmpty()) {
            QSettings ini(desk.home.settingsPath(), QSettings::IniFormat);
            ini.setValue("Session/RestoreAtStart", restore);
        }
        desk.keyboards.clearReports();

        // A second process on the same home and the same keyboard server: what it knows of the
        // last run comes from the files in that home.
        KorvelinProcess again(desk.home);
        const quint16 port = freeTcpPort();
        QVERIFY2(again.start({"--hid-emulator", desk.keyboards.socketPath(), "--audio-file", m_wav},
                             port),
                 again.allOutput().constData());
        if (lights) {
            QVERIFY(desk.litWithin(5000));
            // A page that comes and goes without choosing leaves it alone.
            {
                WsClient visitor;
                QVERIFY(visitor.connectTo(port));
            }
            // Time for korvelin to notice that the visitor has gone. The reports are cleared only
            // then, so the lit frames come from after the visit.
            QTest::qWait(500);
            desk.keyboards.clearReports();
            QVERIFY(desk.litWithin(2000));
            // Unplugged and back: lit again, and still not the page's keyboard (below).
            QVERIFY(desk.keyboards.unplug(0));
            QTest::qWait(300);
            QVERIFY(desk.keyboards.plug(0));
            desk.keyboards.clearReports();
            QVERIFY(desk.litWithin(3000));
        } else {
            // Without the setting the keyboard is left alone: not one report, dark ones included,
            // may reach it.
            QTest::qWait(1500);
            QCOMPARE(desk.keyboards.reports().size(), 0);
        }

        // The page of the new run, on the desk's page helpers.
        QVERIFY(desk.page.connectTo(port));
        // Texts kept from the first run would be taken for replies, and ids going on from there
        // would not fit the numbers written out below. From here the requests count 1, 2, 3, then
        // ChangeDevice as 4 and GetSupportedEffects as 5.
        desk.page.texts().clear();
        desk.id = 0;
        QCOMPARE(desk.ask("GetSupportedEffects"),
                 statusText(1, "GetSupportedEffects", 2,
                            QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式")));
        // The effect commands see no keyboard before the page has chosen one, lit or not.
        QCOMPARE(desk.ask("ChangeEffect", QJsonObject{{"Mode", 172}}),
                 statusText(2, "ChangeEffect", 9,
                            QStringLiteral("WebSocketServer_Parse row:104 未发现设备")));
        QCOMPARE(desk.ask("ChangeParam", QJsonObject{{"Mode", 428}, {"Db", 40}}),
                 statusText(3, "ChangeParam", 9,
                            QStringLiteral("WebSocketServer_Parse row:142 未发现设备")));
        QVERIFY(desk.answers("ChangeDevice", kKeyboard, 0));
        // Choosing the keyboard keeps the restored effect, so BackCurrent is 172 when it was lit
        // at the start and 180 when it was not.
        QCOMPARE(
            desk.ask("GetSupportedEffects"),
            QStringLiteral(
                R"({"Cmd":"GetSupportedEffects","CmdId":5,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":%1},"Message":null})")
                .arg(lights ? 172 : 180));
        QVERIFY(desk.answers("ChangeEffect", QJsonObject{{"Mode", 172}}, 0));
        desk.keyboards.clearReports();
        QVERIFY(desk.litWithin(3000));
    }
};

// Runs on a QCoreApplication, so the tests need no display but still have the event loop that
// qWait() and qWaitFor() turn.
QTEST_GUILESS_MAIN(TestSessionEvents)
#include "tst_sessionevents.moc"
