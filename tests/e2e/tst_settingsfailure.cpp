// Korvelin with a data folder that misbehaves: a data.ini it cannot store, a stale lock, a
// huge or broken data.ini, a FIFO where it writes. The page is served all the same (ping and
// the commands answered, the keyboard in use kept in memory) and the reason is told once on
// standard error and in the log.
#include "MusicWav.h"
#include "TestSupport.h"
#include "app/UrlSchemeRegistration.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {
// The commands are raw JSON text so that the stored copy can be compared with what was sent. CmdId
// 1 here and 2 in the next one come back as ComdId in the replies below.
const QString kChangeDevice = QStringLiteral(
    R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}})");
const QString kChangeEffect =
    QStringLiteral(R"({"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172,"Colour":"#c86400"}})");
// Replies are compared as whole strings, so member order, spelling and the null message all count.
const QString kDeviceReply =
    QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})");
const QString kEffectReply =
    QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":2,"message":null})");
// Single quotes make this no JSON: it can only be compared as text.
const QString kPong = QStringLiteral("{'Cmd':'pong'}");

// Fills 8192 bytes from a 32-bit xorshift generator with a fixed seed, so each call returns the
// same bytes and a moved file can be checked against a second call. The size stays far below the 1
// MiB limit told in the "large" row, which leaves the content as the reason for refusal.
QByteArray binaryGarbage() {
    QByteArray bytes;
    // The seed must not be zero: shifts and xors would then give zero for ever.
    quint32 x = 88172645u;
    for (int i = 0; i < 8192; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top byte of each state is kept, so every byte value can occur, zero and control
        // characters included.
        bytes += char(x >> 24);
    }
    return bytes;
}

// The marker sets a file that cannot be opened apart from an empty one and shows up in the message
// of a failed comparison.
QByteArray readFileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Parsing and writing again drops spaces and sorts the members by name, so in kChangeDevice the
// Data members come out as ConnectType, Pid, Uuid, Vid. The stored text is expected in that form,
// not in the order sent.
QString compact(const QString& json) {
    return QString::fromUtf8(QJsonDocument::fromJson(json.toUtf8()).toJson(QJsonDocument::Compact));
}
} // namespace

// Each row starts a real korvelin process with a new temporary home, spoils one file in it
// beforehand, talks to it as the page would, then ends it and reads what it told. m_dir lasts for
// the whole run and holds only the WAV file and the sockets.
class TestSettingsFailure : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void keyboardLitAndReasonToldOnce_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("data.ini is a folder") << "folder";
        QTest::newRow("data.ini is a FIFO") << "fifo";
    }
    // The order matters: the keyboard server must listen and data.ini must be spoilt before
    // korvelin starts, and the output is read only after it has ended, so that a reason told again
    // at shutdown would be counted too.
    void keyboardLitAndReasonToldOnce() {
        QFETCH(QString, kind);
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        // Declared before the process object, so it is destroyed after it, also when a failed
        // check returns early.
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-%1.sock").arg(kind)), &error),
                 qPrintable(error));
        // The name is the page's Uuid without its 0x.
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        TempHome home;
        // mkfifo below makes no parent folders, so the data folder has to be there first.
        home.dataFolder();
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(home.settingsPath()));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(home.settingsPath()).constData(), 0600), 0);

        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(
            korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav}, port),
            korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(kChangeDevice);
        QCOMPARE(page.nextText(10000),
                 QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})"));
        // Forgets the reports seen so far, so that the ten awaited below come after this point and
        // not from the device command.
        keyboards.clearReports();
        page.send(kChangeEffect);
        QCOMPARE(page.nextText(10000),
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":2,"message":null})"));
        // The effect found the keyboard's layout without data.ini: its keys light.
        QVERIFY(keyboards.waitForReports(10, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(page.binaries().size() >= 3, 5000);

        // The bare text is shared by two checks: standard error puts "korvelin: " before it and a
        // line end after it, the log three spaces after it. A count of exactly 1 fails both when
        // it is missing and when it is repeated.
        const QByteArray text =
            "Settings cannot be stored (" + home.settingsPath().toUtf8() +
            " is not a regular file); the choices of this run are kept in memory";
        page.socket().close();
        QVERIFY(page.waitForDisconnected());
        korvelin.process().terminate();
        korvelin.waitForExit();
        QCOMPARE(korvelin.allOutput().count("korvelin: " + text + "\n"), 1);
        QCOMPARE(home.readLog().count(text + "   "), 1);
    }

    // Whatever data.ini or its lock is, the page is answered: ping at once and each command
    // with its reply, and what is true is told once.
    void pageServedWhateverTheSettingsFileIs_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("told"); // %1: data.ini; empty: nothing
        // Only the "large" row is false: there the file must stay as it is.
        QTest::addColumn<bool>("stored");  // data.ini ends up holding the page's choices
        QTest::newRow("empty lock left by a killed copy") << "emptylock" << QString() << true;
        QTest::newRow("lock of a killed copy's pid") << "deadlock" << QString() << true;
        QTest::newRow("lock a live program holds a while") << "livelock" << QString() << true;
        QTest::newRow("data.ini of 50 MiB")
            << "large"
            << "Settings cannot be stored (%1 is larger than 1 MiB); the choices of this run are "
               "kept in memory"
            << false;
        // The told text stops at the dash because the rest of the new file name is known only
        // after the run. One arg() call replaces both %1.
        QTest::newRow("data.ini of binary garbage")
            << "garbage"
            << "Settings could not be read (%1 holds binary data); the file was moved to "
               "%1.unreadable-"
            << true;
    }
    // Follows one course for all rows: prepare the file or lock, start, exchange commands and
    // pings, check what was stored, end the process, then check what was told. The kind picks the
    // preparation; told and stored pick the checks.
    void pageServedWhateverTheSettingsFileIs() {
        QFETCH(QString, kind);
        QFETCH(QString, told);
        QFETCH(bool, stored);
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-%1.sock").arg(kind)), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        TempHome home;
        home.dataFolder();
        const QString ini = home.settingsPath();
        QProcess holder;
        if (kind == "emptylock") {
            // A lock file of no bytes, which names no pid at all.
            QVERIFY(writeFile(ini + ".lock", {}));
        } else if (kind == "deadlock") {
            QVERIFY(writeFile(ini + ".lock", lockText(deadPid())));
        } else if (kind == "livelock") {
            holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
            // processId() is 0 until the program runs, so the lock text may be written only after
            // this wait.
            QVERIFY(holder.waitForStarted(5000));
            QVERIFY(writeFile(ini + ".lock", lockText(holder.processId())));
        } else if (kind == "large") {
            // Sparse: made at once.
            QFile file(ini);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The file begins as ordinary settings and is then stretched to 52428800 bytes. It is
            // closed at the end of this branch, before korvelin starts.
            file.write("[default]\nLoad=old\n");
            QVERIFY(file.resize(50 * 1024 * 1024));
        } else if (kind == "garbage") {
            QVERIFY(writeFile(ini, binaryGarbage()));
        }

        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        QVERIFY2(
            korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav}, port),
            korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        // Ping is answered as it comes, the command when its turn comes: both arrive.
        page.send(kChangeDevice);
        page.send(QStringLiteral("ping"));
        // The two answers may come in either order, so they are sorted before comparing: the
        // second character is a double quote in the device reply and a single quote in the pong,
        // and the double quote sorts first.
        QStringList texts{page.nextText(10000), page.nextText(10000)};
        texts.sort();
        QCOMPARE(texts, (QStringList{kDeviceReply, kPong}));
        keyboards.clearReports();
        page.send(kChangeEffect);
        QCOMPARE(page.nextText(10000), kEffectReply);
        page.send(QStringLiteral("ping"));
        QCOMPARE(page.nextText(10000), kPong);
        QVERIFY(keyboards.waitForReports(10, 10000));

        if (kind == "livelock") {
            // Put off while the lock is held; done once its holder lets go.
            QVERIFY(!QFile::exists(ini));
            // The sleep process knows nothing of the lock, so the test removes the file itself and
            // then ends the process that the lock named.
            QFile::remove(ini + ".lock");
            holder.kill();
            holder.waitForFinished(5000);
        }
        // The writes follow the replies.
        if (stored) {
            // Polled, since the reply does not wait for the write. This value belongs to the later
            // of the two commands; once it is there, the values of the earlier one are compared
            // without waiting.
            QTRY_COMPARE_WITH_TIMEOUT(home.storedSetting("AudioParam/DefaultAudio").toString(),
                                      QStringLiteral("172"), 10000);
            QCOMPARE(home.storedSetting("default/Load").toString(), compact(kChangeDevice));
            // A missing key passes as well as an empty value, since both read back as an empty
            // string.
            QCOMPARE(home.storedSetting("default/LoadTemp").toString(), QString());
        } else {
            QCOMPARE(QFileInfo(ini).size(), qint64(50 * 1024 * 1024));
        }

        page.socket().close();
        QVERIFY(page.waitForDisconnected());
        korvelin.process().terminate();
        QVERIFY(korvelin.waitForExit());
        const QByteArray output = korvelin.allOutput();
        if (told.isEmpty()) {
            // "Settings c" is the shared beginning of "Settings cannot be stored" and "Settings
            // could not be read", so one search rules out both.
            QVERIFY2(!output.contains("Settings c"), output.constData());
        } else if (kind == "garbage") {
            // Kept as it was, under a name of its own.
            const QStringList moved =
                QDir(home.dataFolder()).entryList({QStringLiteral("data.ini.unreadable-*")});
            QCOMPARE(moved.size(), 1);
            QCOMPARE(readFileBytes(home.dataFolder() + "/" + moved[0]), binaryGarbage());
            // "data.ini.unreadable-" has 20 characters, so mid(20) leaves just the part chosen at
            // run time, which completes the told text.
            const QByteArray text = told.arg(ini).toUtf8() + moved[0].mid(20).toUtf8() +
                                    " and a new one was started with the settings Korvelin keeps";
            QCOMPARE(output.count("korvelin: " + text + "\n"), 1);
            QCOMPARE(home.readLog().count(text + "   "), 1);
        } else {
            const QByteArray text = told.arg(ini).toUtf8();
            QCOMPARE(output.count("korvelin: " + text + "\n"), 1);
            QCOMPARE(home.readLog().count(text + "   "), 1);
        }
        // Holds for every row: a lock planted by the test must be gone after the end, just as one
        // korvelin made itself.
        QVERIFY(!QFile::exists(ini + ".lock"));
        // The page's leaving chose no effect; written before the end at the latest.
        if (stored)
            QCOMPARE(home.storedSetting("AudioParam/DefaultAudio").toString(),
                     QStringLiteral("180"));
    }

    // A FIFO where Korvelin writes never blocks it (opening one for writing waits for a
    // reader, writing into a full one waits for ever): refused, told, and the page served.
    void fifoWhereKorvelinWrites_data() {
        QTest::addColumn<QString>("where"); // below the temporary home
        QTest::addColumn<QString>("told");  // %1: the FIFO
        QTest::newRow("URL record log.tet") << "data/Korvelin_v1-0-0-5/log.tet"
                                            << "The URL record cannot be written (%1 is not a "
                                               "regular file); the URL is handled "
                                               "all the same";
        QTest::newRow("Log.txt") << "data/Korvelin_v1-0-0-5/Log.txt"
                                 << "the log cannot be written (%1 is not a regular file); its "
                                    "lines are lost";
        QTest::newRow("data.ini.lock")
            << "data/Korvelin_v1-0-0-5/data.ini.lock"
            << "Settings cannot be stored (%1 is not a regular file); the choices of this run "
               "are kept in memory";
        QTest::newRow("exepath.txt") << "data/QelSoftware/exepath.txt"
                                     << "The program path cannot be recorded (%1 is not a "
                                        "regular file)";
        QTest::newRow("mimeapps.list")
            << "config/mimeapps.list"
            << "The URL scheme cannot be registered (%1 is not a regular file)";
        QTest::newRow("URL scheme desktop entry")
            << "data/applications/korvelin-qelpc-tovix.desktop"
            << "The URL scheme cannot be registered (%1 is not a regular file)";
    }
    // Puts a FIFO at one path that korvelin writes to, then expects the usual answers, a normal
    // end and one told line. Nothing reads from the FIFO, so a blocking open for writing would
    // show as a missing reply or exit.
    void fifoWhereKorvelinWrites() {
        QFETCH(QString, where);
        QFETCH(QString, told);
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-fifo.sock")), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        // The scheme is not registered at all for a program where other users may write
        // (a checkout in /tmp): there is nothing to refuse then.
        if (told.startsWith(QLatin1String("The URL scheme"))) {
            // An empty answer lets the row run; any other text becomes part of the skip message.
            const QString unsafe = korvelin::unsafeProgramPlace(
                korvelin::programPathEntries(QStringLiteral(KORVELIN_BIN)), ::getuid());
            if (!unsafe.isEmpty())
                QSKIP(qPrintable("korvelin lies in an unsafe place: " + unsafe));
        }

        TempHome home;
        home.dataFolder();
        const QString fifo = home.path() + "/" + where;
        // Some rows lie outside the data folder, such as config/ or data/applications/, so the
        // parent is made for each.
        QVERIFY(QDir().mkpath(QFileInfo(fifo).absolutePath()));
        QVERIFY(makeFifo(fifo));

        KorvelinProcess korvelin(home);
        const quint16 port = freeTcpPort();
        // The link is passed in every row; it gives the log.tet row a URL to record.
        QVERIFY2(korvelin.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav,
                                 "qelpc-tovix://open?device=0x0300000000a4"},
                                port),
                 korvelin.allOutput().constData());
        WsClient page;
        QVERIFY(page.connectTo(port));
        page.send(QStringLiteral("ping"));
        QCOMPARE(page.nextText(10000), kPong);
        page.send(kChangeDevice);
        QCOMPARE(page.nextText(10000), kDeviceReply);

        page.socket().close();
        QVERIFY(page.waitForDisconnected());
        korvelin.process().terminate();
        QVERIFY(korvelin.waitForExit());
        const QByteArray output = korvelin.allOutput();
        // Only the output is searched here, not the log: in the Log.txt row the log is itself the
        // FIFO.
        QCOMPARE(output.count("korvelin: " + told.arg(fifo).toUtf8() + "\n"), 1);
        QVERIFY(QFileInfo::exists(fifo) && !QFileInfo(fifo).isFile()); // left alone
    }
};

// Runs with a QCoreApplication, so this test program needs no display.
QTEST_GUILESS_MAIN(TestSettingsFailure)
#include "tst_settingsfailure.moc"
