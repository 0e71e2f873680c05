/*
 * Runs SettingsStore and the typed readers built on it against real files in a throwaway home, and
 * compares data.ini byte for byte with what should be there. A test first makes its TempHome,
 * because programDataFolder() follows it, then puts files, locks or obstacles in the data folder
 * and drives the store. A value stored can be read back from memory at once, while the file is the
 * work of a worker, so waitUntilWritten() stands between a store and a look at the disk. The
 * failure report is told once per process, not per store, so tests that expect one reset it before
 * they capture stderr.
 */
#include "TestSupport.h"
#include "core/Settings.h"

#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvelin;
using testsupport::StderrCapture;

namespace {
// The bytes are on disk once the QFile goes out of scope. A failed QVERIFY here records the
// failure but returns only from this helper, so the calling test runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A valid INI start, then a hole: made at once, whatever the size.
void makeLargeFile(const QString& path, qint64 size) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[default]\nLoad=old\n");
    QVERIFY(file.resize(size));
}

// A settings file of exactly `size` bytes that QSettings reads: a value, then a comment.
QByteArray iniOfSize(qsizetype size) {
    QByteArray bytes = "[AudioParam]\nDB=12\n;";
    // The start is 20 bytes and the closing newline one more, so a size of 100 takes 79 fillers:
    // 20 + 79 + 1. Below 21 there is no filler and the result stays at 21 bytes.
    bytes += QByteArray(size - bytes.size() - 1, 'x');
    bytes += '\n';
    return bytes;
}

// The lock QLockFile (and so QSettings) leaves: pid, application, host.
using testsupport::deadPid;
using testsupport::lockText;

// Moves the modification time back from now. ReadWrite without Truncate keeps the content, which
// matters for locks whose text is read as well as their age.
void setAge(const QString& path, int seconds) {
    const QDateTime then = QDateTime::currentDateTime().addSecs(-seconds);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(then, QFileDevice::FileModificationTime));
}
} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table for the test of
// the same name, which then runs once per row and fetches its columns by name. Nothing is kept in
// members, so a row depends on an earlier one only through process-wide state such as the failure
// report.
class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The owner's settings are parsed in memory: nothing of them lands in the temporary
    // folder, and after the end nothing but data.ini is left in the data folder.
    void settingsAreCopiedNowhere() {
        testsupport::TempHome home;
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QByteArray oldTemp = qgetenv("TMPDIR");
        // Qt takes its temporary folder from TMPDIR, so a copy made through QTemporaryFile or
        // QTemporaryDir would show up in this empty folder. The folder itself was made before the
        // change and lies in the usual place.
        qputenv("TMPDIR", temp.path().toUtf8());
        // Runs also when a failed check returns early, so that later tests do not inherit a TMPDIR
        // that is deleted with this test.
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", oldTemp); });
        // QFile makes no folders: without this the write below would fail.
        QDir().mkpath(programDataFolder());
        // The quotes matter: unquoted, QSettings would read a, b as a list of two strings.
        writeFile(home.settingsPath(), "[Custom]\nname=\"a, b\"\ntext=键盘\n");
        {
            // The inner scope ends the store before the data folder is listed, since a running
            // store may keep a work folder there.
            SettingsStore store(programDataFolder());
            QCOMPARE(store.value(QStringLiteral("Custom/name")).toString(), QStringLiteral("a, b"));
            QCOMPARE(store.value(QStringLiteral("Custom/text")).toString(), QStringLiteral("键盘"));
            store.store(QStringLiteral("AudioParam/DefaultAudio"), 172);
            QVERIFY(store.waitUntilWritten());
            QCOMPARE(
                QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                QStringList());
        }
        QCOMPARE(QDir(programDataFolder())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("data.ini")});
        // The new section goes in front of [Custom], in alphabetical order, and the owner's text
        // keeps its quotes and its plain UTF-8.
        QCOMPARE(readFile(home.settingsPath()),
                 QByteArray("[AudioParam]\nDefaultAudio=172\n\n[Custom]\nname=\"a, b\"\n"
                            "text=键盘\n"));
    }

    // A large file is read by the worker and its values are moved into memory of their own
    // (see compactValues): each kind of value reads as it does from a small file, and a
    // write keeps the file's text.
    void largeFileReadsAndWritesAsASmallOne_data() {
        QTest::addColumn<int>("padding"); // bytes of other keys after [Custom]
        QTest::newRow("small") << 0;
        QTest::newRow("large") << 600 * 1024;
    }
    void largeFileReadsAndWritesAsASmallOne() {
        QFETCH(int, padding);
        testsupport::TempHome home;
        QDir().mkpath(programDataFolder());
        // The file holds the escapes \0 and \x1 as text, which QSettings turns into the bytes 0
        // and 1. Sections and keys are in alphabetical order already, so a write that sorts them
        // gives the same text back.
        QByteArray ini = "[Custom]\nbytes=@ByteArray(\\0\\x1)\nlist=a, b\nname=\"a, b\"\n"
                         "rect=@Rect(1 2 3 4)\ntext=键盘\n";
        if (padding > 0)
            ini += "\n[Other]\n";
        // Lines are added until the whole text reaches padding bytes, 614400 for the large row;
        // with a padding of 0 none is added. Number 100 gives "key000100=value 100". Six digits
        // make the alphabetical order of the keys the order of their numbers, so the text compared
        // after the write holds for sorted keys too.
        for (int n = 0; ini.size() < padding; ++n)
            ini += QByteArray::number(n).rightJustified(6, '0').prepend("key") + "=value " +
                   QByteArray::number(n) + "\n";
        writeFile(home.settingsPath(), ini);
        SettingsStore store(programDataFolder());
        store.value(QStringLiteral("Custom/name")); // a large file: the worker reads it
        // Nothing was stored, so this only waits for the worker to finish reading; without it the
        // large row could look for values that have not arrived yet.
        QVERIFY(store.waitUntilWritten());
        // The length is given because the first byte is zero and would end a C string at once.
        QCOMPARE(store.value(QStringLiteral("Custom/bytes")).toByteArray(), QByteArray("\0\1", 2));
        QCOMPARE(store.value(QStringLiteral("Custom/list")).toStringList(),
                 (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(store.value(QStringLiteral("Custom/name")).toString(), QStringLiteral("a, b"));
        QCOMPARE(store.value(QStringLiteral("Custom/rect")).toRect(), QRect(1, 2, 3, 4));
        QCOMPARE(store.value(QStringLiteral("Custom/text")).toString(), QStringLiteral("键盘"));
        if (padding > 0)
            QCOMPARE(store.value(QStringLiteral("Other/key000100")).toString(),
                     QStringLiteral("value 100"));

        store.store(QStringLiteral("AudioParam/DefaultAudio"), 172);
        QVERIFY(store.waitUntilWritten());
        // The new section and one blank line come first, and the rest is the text as it was,
        // padding included.
        QCOMPARE(readFile(home.settingsPath()), "[AudioParam]\nDefaultAudio=172\n\n" + ini);
        // Read once more after the write, since writing must not cost the store the values it had
        // read.
        QCOMPARE(store.value(QStringLiteral("Custom/rect")).toRect(), QRect(1, 2, 3, 4));
        QCOMPARE(store.value(QStringLiteral("AudioParam/DefaultAudio")).toInt(), 172);
    }

    // Files of the same size read one after the other are each read for what they hold.
    void sameSizedFilesReadAnew() {
        testsupport::TempHome home;
        QDir().mkpath(programDataFolder());
        // DB runs from 10 to 19 twice, so the file is 19 bytes long in every round, and rounds may
        // follow within one tick of the file clock. A cache that trusts path, size and time would
        // hand back the value of the round before.
        for (int i = 0; i < 20; ++i) {
            writeFile(home.settingsPath(),
                      QByteArray("[AudioParam]\nDB=") + QByteArray::number(10 + i % 10) + "\n");
            SettingsStore store(programDataFolder());
            QCOMPARE(store.value(QStringLiteral("AudioParam/DB")).toInt(), 10 + i % 10);
        }
    }

    void dataFolderFollowsGenericDataLocation() {
        testsupport::TempHome home;
        // The name is spelled out on purpose: under another folder name, settings stored so far
        // would no longer be found.
        QCOMPARE(programDataFolder(), home.dataHome() + "/Korvelin_v1-0-0-5");
    }

    void openerCreatesFileButNoFolderAndReadingCreatesNothing() {
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        // An empty path gives no settings object at all, while a path in a missing folder, below,
        // gives one that simply has no file behind it.
        QVERIFY(!openIniSettings(QString()));

        const QString inMissingFolder = home.path() + "/nowhere/x.ini";
        auto missing = openIniSettings(inMissingFolder);
        QVERIFY(missing);
        QVERIFY(!QFile::exists(inMissingFolder));

        // data.ini comes with the first value stored, and its folder with it.
        QVERIFY(!store.value(QStringLiteral("default/Load")).isValid());
        // Asking for a value must leave no trace on disk, even though the store knows where its
        // file would be.
        QVERIFY(!QFile::exists(home.settingsPath()));
        store.store(QStringLiteral("default/Load"), QStringLiteral("{}"));
        QVERIFY(store.waitUntilWritten());
        QCOMPARE(home.storedSetting(QStringLiteral("default/Load")).toString(),
                 QStringLiteral("{}"));
    }

    void storeFailuresAreToldOnceAndTheKeyboardStays_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason"); // %1: the data folder
        QTest::newRow("data.ini is a folder") << "folder"
                                              << "%1/data.ini is not a regular file";
        QTest::newRow("data.ini is a FIFO") << "fifo"
                                            << "%1/data.ini is not a regular file";
        QTest::newRow("data folder cannot be made") << "blocked"
                                                    << "the data folder %1 cannot be created";
        QTest::newRow("data.ini read-only") << "readonly"
                                            << "%1/data.ini cannot be written";
        QTest::newRow("data.ini of 50 MiB") << "large"
                                            << "%1/data.ini is larger than 1 MiB";
        QTest::newRow("data.ini.lock is a FIFO") << "lockfifo"
                                                 << "%1/data.ini.lock is not a regular file";
    }
    void storeFailuresAreToldOnceAndTheKeyboardStays() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        const QString folder = programDataFolder();
        const QString ini = folder + "/data.ini";
        if (kind == "blocked") {
            // A plain file under the folder's name makes creating the folder fail. It also leaves
            // no place for Log.txt, which is why the log is not checked for this row below.
            writeFile(folder, "a file where the folder belongs"); // XDG_DATA_HOME exists
        } else {
            // Called for its effect: the folder has to exist before an obstacle can be put into
            // it.
            home.dataFolder();
            if (kind == "folder")
                QVERIFY(QDir().mkpath(ini));
            else if (kind == "fifo")
                QCOMPARE(::mkfifo(QFile::encodeName(ini).constData(), 0600), 0);
            else if (kind == "large")
                makeLargeFile(ini, 50 * 1024 * 1024);
            else if (kind == "lockfifo")
                QVERIFY(testsupport::makeFifo(ini + ".lock"));
            else if (kind == "readonly") {
                // Root is not held back by permission bits, so the write would succeed and the row
                // would prove nothing.
                if (::geteuid() == 0)
                    QSKIP("root writes read-only files");
                writeFile(ini, "[default]\n");
                QFile::setPermissions(ini, QFile::ReadOwner);
            }
        }
        // The report of an earlier row would otherwise silence this one, and the capture would
        // stay empty.
        resetSettingsFailureReport();
        StderrCapture capture;
        // Never blocks (a FIFO has no writer), fails and says why, once.
        store.store(QStringLiteral("default/Load"), QStringLiteral("{}"));
        QVERIFY(!store.waitUntilWritten());
        // A second failure with another key: it must return false again but add no second line.
        store.store(QStringLiteral("AudioParam/DB"), 40);
        QVERIFY(!store.waitUntilWritten());
        const QString text =
            QStringLiteral(
                "Settings cannot be stored (%1); the choices of this run are kept in memory")
                .arg(reason.arg(folder));
        // The whole of stderr is compared, so a repeated report or a stray Qt warning fails the
        // test as well.
        QCOMPARE(capture.finish(), ("korvelin: " + text + "\n").toUtf8());
        if (kind != "blocked") {
            const QByteArray log = home.readLog();
            // The blanks that follow the message in the log are part of the search, so a longer
            // message that starts with the same words is not counted.
            QCOMPARE(log.count(text.toUtf8() + "   "), 1);
        }
        // What was set stays for this run, and the file stays as it was.
        QCOMPARE(store.value(QStringLiteral("AudioParam/DB")).toInt(), 40);
        if (kind == "large")
            QCOMPARE(QFileInfo(ini).size(), qint64(50 * 1024 * 1024));
        resetSettingsFailureReport();
    }

    // A lock left by a copy that is gone never holds a write up: it is taken over at once.
    void staleLockIsTakenOver_data() {
        QTest::addColumn<QByteArray>("lock");
        QTest::addColumn<int>("ageSeconds");
        // The first four rows have age 0: the lock file is fresh, and its content alone must show
        // that nobody holds it. The last two hold a pid that cannot be ruled out, and only their
        // age of 3600 seconds gives them away.
        QTest::newRow("empty (killed while taking it)") << QByteArray() << 0;
        QTest::newRow("pid of a process that is gone") << lockText(deadPid()) << 0;
        QTest::newRow("not a lock") << QByteArray("\x01\x02 garbage") << 0;
        QTest::newRow("this process's pid") << lockText(QCoreApplication::applicationPid()) << 0;
        // A live pid, but far older than any write: a reused pid, or a hung writer.
        QTest::newRow("live pid, an hour old") << lockText(::getppid()) << 3600;
        // A pid from another host says nothing about processes here, so age is the only evidence
        // there is.
        QTest::newRow("another machine's, an hour old")
            << lockText(::getppid(), "elsewhere.example") << 3600;
    }
    void staleLockIsTakenOver() {
        QFETCH(QByteArray, lock);
        QFETCH(int, ageSeconds);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        const QString lockPath = home.settingsPath() + ".lock";
        writeFile(lockPath, lock);
        // Comes after writeFile, because writing sets the modification time to now.
        if (ageSeconds > 0)
            setAge(lockPath, ageSeconds);
        resetSettingsFailureReport();
        StderrCapture capture;
        // Both values go in with one call, so one write must bring both to the file; the sections
        // come out sorted, [AudioParam] before [default].
        store.store({{QStringLiteral("default/Load"), QStringLiteral("{}")},
                     {QStringLiteral("AudioParam/DB"), 40}});
        QVERIFY(store.waitUntilWritten());
        // Taking over a stale lock is ordinary work and is not reported.
        QCOMPARE(capture.finish(), QByteArray());
        QCOMPARE(readFile(home.settingsPath()), QByteArray("[AudioParam]\nDB=40\n\n"
                                                           "[default]\nLoad={}\n"));
        // The stale lock is gone, and so is the one the store took for its own write.
        QVERIFY(!QFile::exists(lockPath));
    }

    // A lock a live program holds puts the write off; the value is there for this run, and
    // reaches the file once the lock is gone.
    void liveLockPutsTheWriteOff_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("this machine") << QSysInfo::machineHostName().toUtf8();
        // The pid cannot be checked from here, and the lock is too young to be given up, so it has
        // to be respected.
        QTest::newRow("another machine, fresh") << QByteArray("elsewhere.example");
    }
    void liveLockPutsTheWriteOff() {
        QFETCH(QByteArray, host);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        writeFile(home.settingsPath(), "[AudioParam]\nDB=12\n");
        QProcess holder;
        // A child process supplies a pid that is alive and is not our own; a lock with our own pid
        // would count as stale, as staleLockIsTakenOver shows. Sixty seconds outlast the checks
        // made while the lock is held.
        holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(holder.waitForStarted(5000));
        const QString lockPath = home.settingsPath() + ".lock";
        writeFile(lockPath, lockText(holder.processId(), host));
        resetSettingsFailureReport();
        StderrCapture capture;

        store.store(QStringLiteral("AudioParam/DB"), 40);
        QVERIFY(!store.waitUntilWritten()); // tried, and put off
        QCOMPARE(store.value(QStringLiteral("AudioParam/DB")).toInt(), 40);
        QCOMPARE(readFile(home.settingsPath()), QByteArray("[AudioParam]\nDB=12\n"));
        // The lock of a live holder must be left in place, byte for byte.
        QCOMPARE(readFile(lockPath), lockText(holder.processId(), host));

        // The holder is done: it removes its lock, and the write put off lands.
        QFile::remove(lockPath);
        // Killed only after its lock is gone. The other way round, the lock would for a moment
        // belong to a dead process, and the store could take it over instead of waiting for its
        // release.
        holder.kill();
        holder.waitForFinished(5000);
        // There is no further call to the store: the worker has to try again by itself, and the
        // check polls for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(home.settingsPath()),
                                  QByteArray("[AudioParam]\nDB=40\n"), 10000);
        // The capture spans the whole wait, so a write that is merely put off must not be told as
        // a failure.
        QCOMPARE(capture.finish(), QByteArray());
        QVERIFY(!QFile::exists(lockPath));
    }

    void sizeLimit_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("read");
        // The limit is inclusive: a file of exactly kSettingsSizeLimit bytes is read, and one byte
        // more is refused.
        QTest::newRow("1 MiB: read") << qint64(kSettingsSizeLimit) << true;
        QTest::newRow("1 MiB and a byte: refused") << qint64(kSettingsSizeLimit + 1) << false;
    }
    void sizeLimit() {
        QFETCH(qint64, size);
        QFETCH(bool, read);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        const QByteArray ini = iniOfSize(size);
        writeFile(home.settingsPath(), ini);
        resetSettingsFailureReport();
        StderrCapture capture;
        // A file this large is read by the worker; meanwhile nothing stands.
        QVERIFY(!store.value(QStringLiteral("AudioParam/DB")).isValid());
        // True in both rows: the call waits for the read to end, and with no value waiting to be
        // stored a refused file is not a failed write.
        QVERIFY(store.waitUntilWritten());
        QCOMPARE(store.value(QStringLiteral("AudioParam/DB")).toString(),
                 read ? QStringLiteral("12") : QString());
        // 30 is the value audioParams() gives when DB is absent, so a refused file looks like a
        // missing one to the readers.
        QCOMPARE(EffectChoiceSettings(store).audioParams().gainValue, read ? 12 : 30);
        const QByteArray told =
            "korvelin: Settings cannot be stored (" + home.settingsPath().toUtf8() +
            " is larger than 1 MiB); the choices of this run are kept in memory\n";
        QCOMPARE(capture.finish(), read ? QByteArray() : told);
        // A file that is too large stays where it is; unlike an unreadable one it is not moved
        // aside.
        QCOMPARE(readFile(home.settingsPath()), ini);
        resetSettingsFailureReport();
    }

    // A file that reads badly is kept as it was, moved aside (0600, the newest three kept),
    // and a new one holds what Korvelin keeps (what it read before, and what it set).
    void unreadableFileIsMovedAside_data() {
        QTest::addColumn<QByteArray>("garbage");
        QTest::addColumn<bool>("readBefore"); // a good file was read earlier in the run
        QTest::addColumn<QString>("reason");  // %1: data.ini
        QTest::addColumn<QByteArray>("after");
        QByteArray binary;
        quint32 x = 2463534242u;
        // A xorshift generator with a fixed start gives the same 4096 bytes in every run, taking
        // the low byte of each step. The start must not be 0, from which the shifts and XORs would
        // yield nothing but zeros.
        for (int i = 0; i < 4096; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            binary += char(x & 0xff);
        }
        // Makes sure of at least one zero byte, whatever the generator gives.
        binary[100] = '\0';
        const QByteArray text = "this is\nnot a settings file\n[broken\n";
        QTest::newRow("binary from the start")
            << binary << false << "%1 holds binary data" << QByteArray("[default]\nLoad={}\n");
        // DB=12 is no longer in any file when the new one is written; it can only come from what
        // the store read earlier and still holds in memory.
        QTest::newRow("binary after a good read")
            << binary << true << "%1 holds binary data"
            << QByteArray("[AudioParam]\nDB=12\n\n[default]\nLoad={}\n");
        QTest::newRow("text but no INI")
            << text << false << "%1 is not in INI format" << QByteArray("[default]\nLoad={}\n");
    }
    void unreadableFileIsMovedAside() {
        QFETCH(QByteArray, garbage);
        QFETCH(bool, readBefore);
        QFETCH(QString, reason);
        QFETCH(QByteArray, after);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        if (readBefore) {
            writeFile(home.settingsPath(), "[AudioParam]\nDB=12\n");
            // This is what makes the store read the good file; without it the store would first
            // meet the garbage.
            QCOMPARE(store.value(QStringLiteral("AudioParam/DB")).toString(), QStringLiteral("12"));
        }
        QFile::remove(home.settingsPath()); // a new file: nothing can take it for the old one
        writeFile(home.settingsPath(), garbage);
        // Three moved aside by earlier runs: the oldest goes.
        const QString aside = home.settingsPath() + ".unreadable-";
        for (const char* stamp : {"20200101-000001", "20200101-000002", "20200102-000000"})
            writeFile(aside + stamp, stamp);
        resetSettingsFailureReport();
        StderrCapture capture;
        // Nothing of the garbage is taken for a setting.
        QCOMPARE(EffectChoiceSettings(store).audioParams().gainValue, readBefore ? 12 : 30);
        store.store(QStringLiteral("default/Load"), QStringLiteral("{}"));
        QVERIFY(store.waitUntilWritten());
        // The stamps have a fixed width and start with the date, so order by name is order by age.
        // Three old files and the new one make four, the one ending in 000001 is dropped, and the
        // file just moved comes last, at index 2.
        const QStringList moved =
            QDir(programDataFolder())
                .entryList({QStringLiteral("data.ini.unreadable-*")}, QDir::Files, QDir::Name);
        // A wrong count ends the test here, before moved[2] is used.
        QCOMPARE(moved.size(), 3);
        QCOMPARE(moved.mid(0, 2),
                 (QStringList{QStringLiteral("data.ini.unreadable-20200101-000002"),
                              QStringLiteral("data.ini.unreadable-20200102-000000")}));
        const QString movedTo = programDataFolder() + "/" + moved[2];
        QVERIFY2(QRegularExpression(QStringLiteral("^data\\.ini\\.unreadable-\\d{8}-\\d{6}$"))
                     .match(moved[2])
                     .hasMatch(),
                 qPrintable(moved[2]));
        QCOMPARE(readFile(movedTo), garbage);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(movedTo).constData(), &info), 0);
        // The mask drops the file type bits. writeFile left the mode to the umask, so 0600 has to
        // come from the move.
        QCOMPARE(info.st_mode & 0777, 0600u);
        // Both parts go into one arg() call, which replaces %1 and %2 in a single pass; a percent
        // sign in a path is then not taken for a place marker.
        const QString text =
            QStringLiteral("Settings could not be read (%1); the file was moved to %2 and a new "
                           "one was started with the settings Korvelin keeps")
                .arg(reason.arg(home.settingsPath()), movedTo);
        QCOMPARE(capture.finish(), ("korvelin: " + text + "\n").toUtf8());
        QCOMPARE(home.readLog().count(text.toUtf8() + "   "), 1);
        // Starting a new file settles the matter, so the same event must not be told as a failure
        // to store too.
        QVERIFY(!home.readLog().contains("cannot be stored"));
        QCOMPARE(readFile(home.settingsPath()), after);
        resetSettingsFailureReport();
    }

    // What a killed Korvelin left is removed at start and named in one log line; what a live
    // process may still be using stays.
    void leftoversOfADeadRunAreRemovedAtStart() {
        testsupport::TempHome home;
        const QString folder = home.dataFolder();
        QProcess live;
        live.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(live.waitForStarted(5000));
        // Stops the child on an early return as well, when a check fails.
        const auto stop = qScopeGuard([&] {
            live.kill();
            live.waitForFinished(5000);
        });
        // The pid in the folder's name decides its fate: this one belongs to a process that is
        // gone, the next to the running child.
        const QString deadWork = QStringLiteral(".korvelin-work-%1-Ab12Cd").arg(deadPid());
        const QString liveWork = QStringLiteral(".korvelin-work-%1-Xy34Zw").arg(live.processId());
        QVERIFY(QDir(folder).mkdir(deadWork));
        QVERIFY(QDir(folder).mkdir(liveWork));
        writeFile(folder + "/" + deadWork + "/3.ini", "[Custom]\nkeep=yes\n");
        writeFile(folder + "/" + liveWork + "/1.ini", "[Custom]\nkeep=yes\n");
        // Named like the new file QSaveFile writes beside its target, with a dot and six
        // characters; the value is cut short as if the writer died halfway.
        writeFile(folder + "/data.ini.Qw3rT9", "[Custom]\nkeep=ye");
        writeFile(folder + "/data.ini.lock", lockText(deadPid()));
        writeFile(folder + "/data.ini", "[Custom]\nkeep=yes\n");
        writeFile(folder + "/data.ini.bak", "not Korvelin's"); // not QSaveFile's pattern

        SettingsStore store(folder);
        const QStringList removed = store.removeLeftovers();
        // The result names the lock first, then the work folder, then the unfinished file, and the
        // log line below lists them in the same order.
        QCOMPARE(removed, (QStringList{QStringLiteral("data.ini.lock"), deadWork,
                                       QStringLiteral("data.ini.Qw3rT9")}));
        // Hidden is needed to see the work folder, whose name starts with a dot. Sorting goes by
        // character code: the dot, then the capital L, then the small d. Log.txt is there because
        // the removal was logged.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                        QDir::Name),
                 (QStringList{liveWork, QStringLiteral("Log.txt"), QStringLiteral("data.ini"),
                              QStringLiteral("data.ini.bak")}));
        QCOMPARE(home.readLog().count("Removed what an earlier run left in " + folder.toUtf8() +
                                      ": data.ini.lock, " + deadWork.toUtf8() +
                                      ", data.ini.Qw3rT9   "),
                 1);

        // Under a lock a live program holds, only what was made before it was taken goes.
        writeFile(folder + "/data.ini.Old111", "x");
        setAge(folder + "/data.ini.Old111", 60);
        writeFile(folder + "/data.ini.lock", lockText(live.processId()));
        // The ages decide: data.ini.Old111 is 60 seconds old and the lock 10, so the file predates
        // the lock and goes. data.ini.New222 is made now, after the lock, and may be what the
        // holder is writing.
        setAge(folder + "/data.ini.lock", 10);
        writeFile(folder + "/data.ini.New222", "x");
        QCOMPARE(store.removeLeftovers(), QStringList{QStringLiteral("data.ini.Old111")});
        QVERIFY(QFile::exists(folder + "/data.ini.New222"));
        QVERIFY(QFile::exists(folder + "/data.ini.lock"));
    }

    // With the data folder's file system full, data.ini stays byte for byte (the owner's keys
    // too), the failure is told once, and the values reach it by themselves once space returns.
    void fullDiskKeepsTheFileAndWritesWhenSpaceReturns() {
        testsupport::TempHome home;
        const QString folder = home.dataFolder();
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        QProcess mount;
        // The small file system is mounted over the data folder, which dataFolder() made
        // beforehand, so that filling it touches nothing else.
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=64k,mode=0700"), QStringLiteral("tmpfs"), folder});
        // A mount that does not start, hangs, crashes or is refused, as in many containers, skips
        // the test instead of failing it.
        if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit ||
            mount.exitCode() != 0)
            QSKIP(qPrintable("a tmpfs cannot be mounted here: " +
                             QString::fromLocal8Bit(mount.readAllStandardError()).trimmed()));
        // Declared after home and before the store, so it runs when the store is gone and before
        // the temporary home is cleared away. The -l detaches the folder even if something still
        // has it open.
        const auto unmount = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
        });
        const QByteArray before = "[AudioParam]\nDefaultAudio=1\n\n[Custom]\nkeep=yes\n";
        writeFile(folder + "/data.ini", before);
        {
            // Fill what is left.
            QFile filler(folder + "/filler");
            // Unbuffered, so the result of write() tells whether the space was there; a buffer
            // would accept bytes the disk has no room for.
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size()) {
            }
            // Whole blocks stop at the first short write; single bytes then use up whatever a
            // block no longer fitted into.
            while (filler.write(block.left(1)) == 1) {
            }
        }
        resetSettingsFailureReport();
        StderrCapture capture;
        SettingsStore store(folder);
        QCOMPARE(store.value(QStringLiteral("Custom/keep")).toString(), QStringLiteral("yes"));
        // Twenty failures in a row, with 100 to 119: a single damaged or truncated data.ini in any
        // round would show.
        for (int i = 0; i < 20; ++i) {
            store.store(QStringLiteral("AudioParam/DefaultAudio"), 100 + i);
            QVERIFY(!store.waitUntilWritten());
            QCOMPARE(readFile(folder + "/data.ini"), before);
        }
        // Memory holds the latest value, 119, although none of the twenty reached the file.
        QCOMPARE(store.value(QStringLiteral("AudioParam/DefaultAudio")).toInt(), 119);
        const QByteArray told = capture.finish();
        QCOMPARE(told.count("korvelin: Settings cannot be stored ("), 1);
        // The reason between the brackets comes from the failed step and is left open; only the
        // start and the end of the line are fixed.
        QVERIFY2(told.endsWith("); the choices of this run are kept in memory\n"),
                 told.constData());
        // No new file of data.ini is left; this run's work folder holds nothing.
        QStringList left = QDir(folder).entryList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        // value(0) gives an empty string for an empty list, so the check below fails with a
        // message instead of reading past the end. The dot sorts the work folder to the front.
        const QString work = left.value(0);
        QVERIFY2(work.startsWith(QStringLiteral(".korvelin-work-%1-").arg(::getpid())),
                 qPrintable(left.join(u' ')));
        QCOMPARE(QDir(folder + "/" + work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
        left.removeFirst();
        QCOMPARE(left, (QStringList{QStringLiteral("Log.txt"), QStringLiteral("data.ini"),
                                    QStringLiteral("filler")}));

        // No new store: the worker tries again by itself.
        QVERIFY(QFile::remove(folder + "/filler"));
        // Only the last value is written: the file goes from 1 straight to 119, with the owner's
        // section unchanged.
        QTRY_COMPARE_WITH_TIMEOUT(
            readFile(folder + "/data.ini"),
            QByteArray("[AudioParam]\nDefaultAudio=119\n\n[Custom]\nkeep=yes\n"), 8000);
        QVERIFY(store.waitUntilWritten());
        resetSettingsFailureReport();
    }

    void writesUtf8Ini() {
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        store.store("default/Load", QStringLiteral("{\"Cmd\":\"键盘\"}"));
        QVERIFY(store.waitUntilWritten());
        QFile file(home.settingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The raw bytes are searched, not a value read back, because QSettings would also read the
        // characters from \x escapes. The file itself has to show them as UTF-8.
        const QByteArray content = file.readAll();
        QVERIFY2(content.contains("[default]"), content.constData());
        QVERIFY2(content.contains("键盘"), content.constData());
    }

    // The page's command as the file keeps it: quoted, its quotes escaped.
    void quotedJsonIsReadAsItsText_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("load");
        // An empty ini means that the test writes no file at all, not that it writes an empty one.
        QTest::newRow("no file") << QByteArray() << QString();
        // In the file each inner quote is written as \" and the whole is in quotes. The outer pair
        // is needed because the JSON contains a comma, at which QSettings would otherwise split it
        // into a list.
        QTest::newRow("quoted, escaped quotes")
            << QByteArray("[default]\nLoad=\"{\\\"Cmd\\\":\\\"ChangeDevice\\\",\\\"Data\\\":{"
                          "\\\"Uuid\\\":\\\"0x0300000000a4\\\"}}\"\n")
            << QStringLiteral("{\"Cmd\":\"ChangeDevice\",\"Data\":{\"Uuid\":\"0x0300000000a4\"}}");
        QTest::newRow("plain") << QByteArray("[default]\nLoad=garbage\n")
                               << QStringLiteral("garbage");
    }
    void quotedJsonIsReadAsItsText() {
        QFETCH(QByteArray, ini);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        if (!ini.isEmpty())
            writeFile(home.settingsPath(), ini);
        QTEST(DeviceChoiceSettings(store).load(), "load");
    }

    // One write per choice: what the page asked for, and what worked, together.
    void deviceChoiceIsOneWrite() {
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        const DeviceChoiceSettings choice(store);
        // std::nullopt for what worked leaves Load out of the file; only the request is noted, as
        // LoadTemp. Having no comma, the text is written without outer quotes, its inner ones
        // escaped.
        choice.storeChoice(QStringLiteral("{\"Cmd\":\"ChangeDevice\"}"), std::nullopt);
        QVERIFY(store.waitUntilWritten());
        QCOMPARE(readFile(home.settingsPath()),
                 QByteArray("[default]\nLoadTemp={\\\"Cmd\\\":\\\"ChangeDevice\\\"}\n"));
        // An empty request clears LoadTemp but keeps its key, in the same write that sets Load.
        // load() then returns what worked, not what was asked for.
        choice.storeChoice(QString(), QStringLiteral("{}"));
        QVERIFY(store.waitUntilWritten());
        QCOMPARE(readFile(home.settingsPath()), QByteArray("[default]\nLoad={}\nLoadTemp=\n"));
        QCOMPARE(choice.load(), QStringLiteral("{}"));
    }

    void sessionAndOpenRgbDefaults_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("restore");
        QTest::addColumn<bool>("asleep");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("openRgb");
        QTest::addColumn<int>("port");
        QTest::newRow("no file") << QByteArray() << false << true << true << false << 6742;
        // Every value here is the opposite of its default or differs from it, so a reader that
        // ignored the file would fail.
        QTest::newRow("all set") << QByteArray(
                                        "[Session]\nRestoreAtStart=true\nDarkWhileAsleep=false\n"
                                        "DarkWhileLocked=false\n[OpenRGB]\nServer=true\n"
                                        "Port=6800\n")
                                 << true << false << false << true << 6800;
        // 70000 is above 65535, the highest port there is, and gives the default just as text that
        // is no number does in the next row.
        QTest::newRow("port not a port") << QByteArray("[OpenRGB]\nServer=false\nPort=70000\n")
                                         << false << true << true << false << 6742;
        QTest::newRow("port not a number")
            << QByteArray("[OpenRGB]\nPort=x\n") << false << true << true << false << 6742;
    }
    void sessionAndOpenRgbDefaults() {
        QFETCH(QByteArray, ini);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        if (!ini.isEmpty())
            writeFile(home.settingsPath(), ini);
        const SessionSettings session(store);
        QTEST(session.restoreAtStart(), "restore");
        QTEST(session.darkWhileAsleep(), "asleep");
        QTEST(session.darkWhileLocked(), "locked");
        const OpenRgbSettings openRgb(store);
        QTEST(openRgb.server(), "openRgb");
        QTEST(openRgb.port(), "port");
    }

    void audioParams_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("multi");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::addColumn<int>("gain");
        QTest::addColumn<int>("smooth");
        QTest::addColumn<int>("db");
        QTest::addColumn<int>("colourMode");
        QTest::newRow("no file: defaults")
            << QByteArray() << true << 255 << 0 << 0 << 0 << 0 << 30 << 4;
        // No value equals its default, so a key that is read under a wrong name shows up.
        QTest::newRow("all set") << QByteArray(
                                        "[AudioParam]\nMColour=false\nLabelColorMap=\"1,2,3\"\n"
                                        "SliderGain=7\nSliderSmooth=9\nDB=12\nColortyp=3\n")
                                 << false << 1 << 2 << 3 << 7 << 9 << 12 << 3;
        // With fewer than three numbers the list is dropped as a whole: the result is the default
        // red, not 10, 20, 0.
        QTest::newRow("two numbers: red") << QByteArray("[AudioParam]\nLabelColorMap=\"10,20\"\n")
                                          << true << 255 << 0 << 0 << 0 << 0 << 30 << 4;
        // Only the low byte of a number is kept, without clamping: 300 - 256 = 44, and 256 becomes
        // 0.
        QTest::newRow("300 truncated to a byte")
            << QByteArray("[AudioParam]\nLabelColorMap=\"300,0,256\"\n") << true << 44 << 0 << 0
            << 0 << 0 << 30 << 4;
        // Without quotes QSettings hands over a string list instead of one string; both forms must
        // give the same colour, the blanks ignored.
        QTest::newRow("unquoted list") << QByteArray("[AudioParam]\nLabelColorMap=5, 6, 7\n")
                                       << true << 5 << 6 << 7 << 0 << 0 << 30 << 4;
        // A key that is present but holds no whole number counts as 0, not as its default: DB is 0
        // instead of 30, Colortyp 0 instead of 4, and 1.5 is not cut to 1. The list "x,,y" has its
        // three parts, so it is accepted, as 0, 0, 0.
        QTest::newRow("not numbers read as 0")
            << QByteArray(
                   "[AudioParam]\nLabelColorMap=\"x,,y\"\nDB=loud\nColortyp=\nSliderGain=1.5\n")
            << true << 0 << 0 << 0 << 0 << 0 << 0 << 0;
    }
    void audioParams() {
        QFETCH(QByteArray, ini);
        testsupport::TempHome home;
        SettingsStore store(programDataFolder());
        home.dataFolder();
        if (!ini.isEmpty())
            writeFile(home.settingsPath(), ini);
        const AudioParams p = EffectChoiceSettings(store).audioParams();
        QTEST(p.multiColour, "multi");
        // The cast gives the int that the column holds, since QTEST compares equal types, and
        // prints a number when it fails.
        QTEST(int(p.red), "red");
        QTEST(int(p.green), "green");
        QTEST(int(p.blue), "blue");
        QTEST(p.gain, "gain");
        QTEST(p.smoothing, "smooth");
        // Two different gains: gainValue comes from the key DB, while gain above comes from
        // SliderGain.
        QTEST(p.gainValue, "db");
        QTEST(p.colourMode, "colourMode");
    }
};

// The guiless main makes a QCoreApplication only, so the tests need no display. The moc include
// after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
