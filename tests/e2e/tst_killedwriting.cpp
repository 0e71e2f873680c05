// korvelin killed outright (SIGKILL) while it writes data.ini, round after round: nothing is
// left in the temporary folder, the data folder holds at most the killed write's own
// leftovers (the next start removes them), and no key is lost, the owner's or Korvelin's.
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTest>
#include <csignal>

using namespace testsupport;

namespace {
// The Uuid is the virtual keyboard's id 0300000000a4 with 0x in front. CmdId 1 returns in the
// reply under the key ComdId, and replies are compared as whole texts, so spelling and key order
// count.
const QString kChangeDevice = QStringLiteral(
    R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}})");
const QString kDeviceReply =
    QStringLiteral(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":1,"message":null})");

QString changeEffect(int id, int mode) {
    return QStringLiteral(
               R"({"Cmd":"ChangeEffect","CmdId":%1,"Data":{"Mode":%2,"Colour":"#c86400"}})")
        .arg(id)
        .arg(mode);
}

// What data.ini holds, read from a copy (QSettings caches a parse per path).
QString storedIn(const QString& ini, const QString& scratch, const QString& key) {
    // QFile::copy refuses to overwrite, so the copy of the previous check has to go first.
    QFile::remove(scratch);
    // The text returned for a missing file equals no expected value, so the check of Custom/keep
    // that opens each group of reads fails on it.
    if (!QFile::copy(ini, scratch))
        return QStringLiteral("<no data.ini>");
    return QSettings(scratch, QSettings::IniFormat).value(key).toString();
}

// data.ini itself does not match, because the prefix ends in a dot: "data.ini.x1" counts,
// "data.ini" and "data.ini.lock" do not. The lock is exempt here because a killed process cannot
// remove it; the check after the final start names it separately.
bool isKorvelinLeftover(const QString& name) {
    return name.startsWith(QLatin1String(".korvelin-work-")) ||
           (name.startsWith(QLatin1String("data.ini.")) && name != QLatin1String("data.ini.lock"));
}
} // namespace

class TestKilledWriting : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // One home folder and one keyboard server serve every round, so each start meets whatever the
    // previous kill left. Were leftovers not removed at start, they would pile up and break the
    // limit of one per round.
    void twentyKillsLoseNothingAndLeaveNothing() {
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd.sock")), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        TempHome home;
        const QString folder = home.dataFolder();
        const QString ini = home.settingsPath();
        {
            // The block closes the file before the first korvelin starts, which puts the owner's
            // key on disk in time.
            QFile owner(ini);
            QVERIFY(owner.open(QIODevice::WriteOnly));
            owner.write("[Custom]\nkeep=yes\n");
        }
        // A temporary folder of its own, so that anything left in it is Korvelin's.
        const QString temp = home.path() + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(temp));
        QProcessEnvironment env = home.environment();
        // TMPDIR moves the temporary folder of the child process only; the test's own temporary
        // files stay elsewhere.
        env.insert(QStringLiteral("TMPDIR"), temp);
        const QString scratch = m_dir.filePath(QStringLiteral("copy.ini"));
        const int modes[] = {170, 171, 172, 173};

        for (int round = 0; round < 20; ++round) {
            QProcess korvelin;
            korvelin.setProcessEnvironment(env);
            korvelin.setProcessChannelMode(QProcess::MergedChannels);
            const quint16 port = freeTcpPort();
            korvelin.start(QStringLiteral(KORVELIN_BIN),
                           {"--hid-emulator", keyboards.socketPath(), "--audio-file", wav, "--port",
                            QString::number(port)});
            QVERIFY(korvelin.waitForStarted(5000));
            WsClient page;
            // The port opens some time after the process starts, so connecting is retried with 200
            // ms a try for up to 15 s.
            QVERIFY2(QTest::qWaitFor([&] { return page.connectTo(port, 200); }, 15000),
                     korvelin.readAll().constData());
            page.send(kChangeDevice);
            QCOMPARE(page.nextText(10000), kDeviceReply);
            // A burst of stores, each answered before the next goes out; the kill comes at a
            // random moment within the writes they start.
            for (int i = 0; i < 4; ++i) {
                // The start shifts by one each round: round 0 sends 170 to 173, round 1 sends 171,
                // 172, 173, 170. A round never begins with the mode the last one ended on, so each
                // request asks for a change.
                page.send(changeEffect(10 + i, modes[(round + i) % 4]));
                QCOMPARE(
                    page.nextText(10000),
                    QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":%1,"message":null})")
                        .arg(10 + i));
            }
            // Waits 0 to 29 ms, so over the rounds the kill falls at different stages of the
            // writing.
            QTest::qWait(int(QRandomGenerator::global()->bounded(30)));
            // SIGKILL cannot be caught, so no cleanup code of korvelin runs.
            QCOMPARE(::kill(pid_t(korvelin.processId()), SIGKILL), 0);
            QVERIFY(korvelin.waitForFinished(5000));
            // CrashExit shows that the signal ended the process and that it had not exited by
            // itself before.
            QCOMPARE(korvelin.exitStatus(), QProcess::CrashExit);

            const QString at = QStringLiteral("round %1").arg(round);
            QVERIFY2(QDir(temp)
                         .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                    QDir::System)
                         .isEmpty(),
                     qPrintable(at));
            QStringList temporary;
            for (const QString& name : QDir(folder).entryList(
                     QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                if (isKorvelinLeftover(name))
                    temporary << name;
            QVERIFY2(temporary.size() <= 1, qPrintable(at + ": " + temporary.join(' ')));
            QCOMPARE(storedIn(ini, scratch, QStringLiteral("Custom/keep")), QStringLiteral("yes"));
            QCOMPARE(storedIn(ini, scratch, QStringLiteral("default/Load")).isEmpty(), false);
            // Which of the four stores reached the file last depends on the moment of the kill, so
            // each of the modes is accepted; an empty or torn value is not.
            const QString mode = storedIn(ini, scratch, QStringLiteral("AudioParam/DefaultAudio"));
            QVERIFY2(QStringList({"170", "171", "172", "173"}).contains(mode),
                     qPrintable(at + ": " + mode));
        }

        // The next start removes what the last kill left; the values stand.
        KorvelinProcess last(home);
        QVERIFY2(last.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", wav},
                            freeTcpPort()),
                 last.allOutput().constData());
        // Unlike the kills above, SIGTERM lets korvelin end in order: exit code 0 is expected, and
        // the lock file must be gone too.
        last.process().terminate();
        QVERIFY(last.waitForExit());
        QCOMPARE(last.exitCode(), 0);
        for (const QString& name :
             QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            QVERIFY2(!isKorvelinLeftover(name) && name != QLatin1String("data.ini.lock"),
                     qPrintable(name));
        QCOMPARE(storedIn(ini, scratch, QStringLiteral("Custom/keep")), QStringLiteral("yes"));
        QCOMPARE(storedIn(ini, scratch, QStringLiteral("default/Load")).isEmpty(), false);
    }
};

QTEST_MAIN(TestKilledWriting)
#include "tst_killedwriting.moc"
