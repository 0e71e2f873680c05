// Korvelin with a data.ini it cannot store: the page's keyboard and effect still work (the
// keyboard in use is kept in memory), and the reason is told once on standard error and in
// the log.
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <sys/stat.h>

using namespace testsupport;

namespace {
const QString kChangeDevice = QStringLiteral(
    R"({"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}})");
const QString kChangeEffect =
    QStringLiteral(R"({"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172,"Colour":"#c86400"}})");
} // namespace

class TestSettingsFailure : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void keyboardLitAndReasonToldOnce_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("data.ini is a folder") << "folder";
        QTest::newRow("data.ini is a FIFO") << "fifo";
    }
    void keyboardLitAndReasonToldOnce() {
        QFETCH(QString, kind);
        const QString wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(wav));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-%1.sock").arg(kind)), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable(QStringLiteral("0300000000a4")));

        TempHome home;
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
        keyboards.clearReports();
        page.send(kChangeEffect);
        QCOMPARE(page.nextText(10000),
                 QStringLiteral(R"({"Cmd":"ChangeEffect","Code":0,"ComdId":2,"message":null})"));
        // The effect found the keyboard's layout without data.ini: its keys light.
        QVERIFY(keyboards.waitForReports(10, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(page.binaries().size() >= 3, 5000);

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
};

QTEST_GUILESS_MAIN(TestSettingsFailure)
#include "tst_settingsfailure.moc"
