// Where this user's local sockets live: $XDG_RUNTIME_DIR, else a folder of Korvelin's own in
// the temp folder that must be the user's alone, else one below the data folder; and who is
// at the other end of a socket.
#include "TestSupport.h"
#include "app/UserSocketFolder.h"
#include "core/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

namespace {
// The permission bits of whatever is at the path itself: lstat does not follow a link, and 07777
// keeps the setuid, setgid and sticky bits as well. A path that cannot be examined gives 0xffff,
// which no real result can equal, since 07777 is 0x0fff.
uint modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0xffff;
}

// The umask cuts the mode given to mkdir, so chmod sets it again exactly: under umask 022, 0770
// would come out as 0750. Fails if something is already at the path, or if its parent is missing.
bool makeFolder(const QString& path, uint mode) {
    return ::mkdir(QFile::encodeName(path).constData(), mode) == 0 &&
           ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // Keeps the pointer, not a copy of the name, so the name must outlive the guard, as a string
    // literal does.
    explicit EnvGuard(const char* name) : m_name(name), m_old(qgetenv(name)) {}
    ~EnvGuard() {
        // A null array means the variable was not set, an empty one that it was set to nothing.
        // Testing isEmpty() here would turn the second state into the first.
        if (m_old.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, m_old);
    }

private:
    const char* m_name;
    QByteArray m_old;
};

// Ends the error of a row where no folder is left to use. A folder refused while a later one still
// serves is reported in the note instead, without this advice.
const QString kAsked = QStringLiteral(
    "; it must be a folder of this user's own with mode 0700: remove it, or set XDG_RUNTIME_DIR");
} // namespace

class TestUserSocketFolder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The folder chosen for each state of $XDG_RUNTIME_DIR, of the folder of Korvelin's own
    // in the temp folder and of the one below the data folder. <tmp> is TMPDIR, <own> the
    // folder <tmp>/korvelin-<uid>, <data> the folder "sockets" in the data folder.
    void choice_data() {
        QTest::addColumn<QString>("runtime"); // how XDG_RUNTIME_DIR is set up
        QTest::addColumn<QString>("own");     // what is at <own> beforehand
        QTest::addColumn<QString>("data");    // what is at <data> beforehand
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("error");
        // The error is a QString, unlike the other columns, because some rows build it by adding
        // kAsked.
        auto row = [](const char* tag, const char* runtime, const char* own, const char* data,
                      const char* path, const char* note, const QString& error) {
            QTest::newRow(tag) << QString(runtime) << QString(own) << QString(data) << QString(path)
                               << QString(note) << error;
        };
        row("runtime dir", "0700", "nothing", "nothing", "<run>", "", "");
        row("no runtime dir: own folder made", "unset", "nothing", "nothing", "<own>", "", "");
        row("empty runtime dir variable", "empty", "nothing", "nothing", "<own>", "", "");
        row("own folder already there", "unset", "0700", "nothing", "<own>", "", "");
        row("runtime dir open to others", "0755", "nothing", "nothing", "<own>",
            "XDG_RUNTIME_DIR <run> has mode 0755, not 0700", "");
        row("runtime dir a link", "link", "nothing", "nothing", "<own>",
            "XDG_RUNTIME_DIR <run> is a symbolic link", "");
        row("runtime dir relative", "relative", "nothing", "nothing", "<own>",
            "XDG_RUNTIME_DIR run is not an absolute path", "");
        row("runtime dir missing", "missing", "nothing", "nothing", "<own>",
            "XDG_RUNTIME_DIR <run> cannot be examined: No such file or directory", "");
        // Whatever is in the way in the shared temp folder, someone else's doing or not, the
        // sockets go below the data folder.
        row("own folder open to others", "unset", "0755", "nothing", "<data>",
            "the socket folder <own> has mode 0755, not 0700", "");
        row("own folder group-writable", "unset", "0770", "nothing", "<data>",
            "the socket folder <own> has mode 0770, not 0700", "");
        row("own folder a link to a private folder", "unset", "link", "nothing", "<data>",
            "the socket folder <own> is a symbolic link", "");
        row("own folder a file", "unset", "file", "nothing", "<data>",
            "the socket folder <own> is not a folder", "");
        // The expected text spells the uid out, while choice() gives the folder to kOtherUid, so
        // the two must stay the same number.
        row("own folder made first by another user", "unset", "other user", "nothing", "<data>",
            "the socket folder <own> is owned by uid 65534", "");
        row("bad runtime dir and bad own folder", "0755", "0755", "nothing", "<data>",
            "XDG_RUNTIME_DIR <run> has mode 0755, not 0700; the socket folder <own> has mode "
            "0755, not 0700",
            "");
        row("temp folder missing", "unset", "no temp", "nothing", "<data>",
            "the socket folder <own> cannot be made: No such file or directory", "");
        // The one folder that is mended rather than refused: it starts as 0755 and is still chosen
        // without an error, and choice() then requires it to be 0700.
        row("data sockets folder open to others", "unset", "0755", "0755", "<data>",
            "the socket folder <own> has mode 0755, not 0700", "");
        // With the last candidate refused too, the path is empty, and the note still tells why the
        // earlier one was passed over.
        row("data sockets folder a link", "unset", "0755", "link", "",
            "the socket folder <own> has mode 0755, not 0700",
            "the socket folder <data> is a symbolic link" + kAsked);
        row("data sockets folder of another user", "unset", "0755", "other user", "",
            "the socket folder <own> has mode 0755, not 0700",
            "the socket folder <data> is owned by uid 65534" + kAsked);
    }
    void choice() {
        QFETCH(QString, runtime);
        QFETCH(QString, own);
        QFETCH(QString, data);
        // These stand before the first qputenv, so that they hold the old values and put them back
        // on every way out, including the early returns inside QVERIFY and QSKIP.
        EnvGuard runtimeVar("XDG_RUNTIME_DIR"), tmpVar("TMPDIR"), dataVar("XDG_DATA_HOME");
        QTemporaryDir dir;
        const QString base = dir.path();
        const QString run = base + "/run";
        // The folder no-temp is never made, so making <own> inside it fails with "No such file or
        // directory".
        const QString tmp = own == "no temp" ? base + "/no-temp" : base + "/tmp";
        const QString ownPath = tmp + "/korvelin-" + QString::number(::getuid());
        QVERIFY(makeFolder(base + "/tmp", 01777));
        // The target of the links has the very mode that is asked for, so a link can be refused
        // only for being a link.
        QVERIFY(makeFolder(base + "/private", 0700));
        qputenv("TMPDIR", tmp.toLocal8Bit());
        qputenv("XDG_DATA_HOME", (base + "/share").toLocal8Bit());
        const QString dataPath = programDataFolder() + "/sockets";
        // Stops before anything is made below the data folder unless that folder has moved into
        // the temporary one, which keeps the test off the user's real data.
        QVERIFY(dataPath.startsWith(base + "/share/"));

        if (runtime == "unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else if (runtime == "empty") {
            qputenv("XDG_RUNTIME_DIR", "");
        } else if (runtime == "relative") {
            qputenv("XDG_RUNTIME_DIR", "run");
        } else {
            // For "missing" nothing is made, yet the variable still names the path. Any other
            // value left here is an octal mode: "0755" read in base 8 is 0755.
            if (runtime == "link")
                QVERIFY(QFile::link(base + "/private", run));
            else if (runtime != "missing")
                QVERIFY(makeFolder(run, runtime.toUInt(nullptr, 8)));
            qputenv("XDG_RUNTIME_DIR", run.toLocal8Bit());
        }

        // A failed QVERIFY in here returns from the lambda only, so the caller has to check
        // currentTestFailed() afterwards.
        const auto prepare = [&](const QString& what, const QString& at) {
            if (what == "link") {
                QVERIFY(QFile::link(base + "/private", at));
            } else if (what == "file") {
                QFile file(at);
                QVERIFY(file.open(QIODevice::WriteOnly));
            } else if (what == "other user") {
                QVERIFY(makeFolder(at, 0700));
                QCOMPARE(::chown(QFile::encodeName(at).constData(), kOtherUid, kOtherUid), 0);
            } else if (what != "nothing" && what != "no temp") {
                QVERIFY(makeFolder(at, what.toUInt(nullptr, 8)));
            }
        };
        if ((own == "other user" || data == "other user") && ::getuid() != 0)
            QSKIP("needs root to give a folder to another user");
        prepare(own, ownPath);
        // Makes the parent but not the "sockets" folder itself: prepare() creates one level at a
        // time, and "nothing" must leave that place empty.
        QVERIFY(QDir().mkpath(QFileInfo(dataPath).path()));
        prepare(data, dataPath);
        if (QTest::currentTestFailed())
            return;
        const uint ownModeBefore = modeOf(ownPath);

        // No umask may tighten the mode the folder is made with.
        const mode_t oldMask = ::umask(0);
        // Under umask 0 a folder made with wider bits keeps them and fails the 0700 check below; a
        // umask of 077 would hide the mistake.
        const SocketFolder folder = userSocketFolder();
        ::umask(oldMask);

        // The temporary folder has a new name in each run, so the rows hold placeholders. The text
        // is taken by value because replace() changes it in place.
        auto expand = [&](QString text) {
            return text.replace("<run>", run).replace("<own>", ownPath).replace("<data>", dataPath);
        };
        QFETCH(QString, path);
        QFETCH(QString, note);
        QFETCH(QString, error);
        QCOMPARE(folder.path, expand(path));
        QCOMPARE(folder.note, expand(note));
        QCOMPARE(folder.error, expand(error));
        if (folder.path == ownPath || folder.path == dataPath)
            QCOMPARE(modeOf(folder.path), uint(0700));
        if (folder.path != ownPath && own != "nothing" && own != "no temp") {
            // A refused folder is left as it was, and a link is not followed.
            QCOMPARE(modeOf(ownPath), ownModeBefore);
            QCOMPARE(modeOf(base + "/private"), uint(0700));
        }
    }

    // A Unix socket address holds about a hundred bytes, 108 on Linux. The first path has 41
    // characters; the second has 91 + 1 + 26 = 118 and must be refused, not cut short.
    void socketPathMustFitTheAddress() {
        QString error;
        QCOMPARE(socketPathIn("/run/user/1000", "Korvelin_v1-0-0-5_Instance", &error),
                 QStringLiteral("/run/user/1000/Korvelin_v1-0-0-5_Instance"));
        QVERIFY(error.isEmpty());
        const QString deep = "/" + QString(90, 'd');
        QCOMPARE(socketPathIn(deep, "Korvelin_v1-0-0-5_Instance", &error), QString());
        QCOMPARE(error, deep + "/Korvelin_v1-0-0-5_Instance is too long for a local socket");
    }

    // Both ends belong to this process, so the peer's uid is our own. The connection completes in
    // the listen queue, without the server accepting it.
    void peerOfThisUser() {
        QTemporaryDir dir;
        QLocalServer server;
        QVERIFY(server.listen(dir.filePath("s")));
        QLocalSocket client;
        client.connectToServer(dir.filePath("s"));
        QVERIFY(client.waitForConnected(2000));
        // Starts as an unlikely uid, so a call that reports success without filling it in is
        // noticed.
        uint uid = 12345;
        QVERIFY(localPeerUid(client.socketDescriptor(), &uid));
        QCOMPARE(uid, uint(::getuid()));
        QVERIFY(!localPeerUid(-1, &uid));
    }

    void peerOfAnotherUser() {
        QString why;
        const QStringList prefix = otherUserPrefix(&why);
        if (prefix.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        // QTemporaryDir makes its folder for the owner alone; the other user must be able to enter
        // it and create the socket there.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        const QString path = dir.filePath("s");
        PythonHelper other;
        // "ready" is printed only after listen(), and flushed because output to a pipe is
        // buffered. The sleep keeps the socket open while the test connects.
        QVERIFY(other.start("import socket,sys,time\n"
                            "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
                            "print('ready', flush=True); time.sleep(60)\n",
                            {path}, prefix));
        QLocalSocket client;
        client.connectToServer(path);
        QVERIFY(client.waitForConnected(2000));
        uint uid = 0;
        QVERIFY(localPeerUid(client.socketDescriptor(), &uid));
        QCOMPARE(uid, kOtherUid);
    }
};

QTEST_GUILESS_MAIN(TestUserSocketFolder)
#include "tst_usersocketfolder.moc"
