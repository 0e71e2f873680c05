#include "TestSupport.h"
#include "core/Settings.h"

#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvelin;

namespace {
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    QByteArray finish() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};
} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dataFolderFollowsGenericDataLocation() {
        testsupport::TempHome home;
        QCOMPARE(programDataFolder(), home.dataHome() + "/Korvelin_v1-0-0-5");
    }

    void openerCreatesFileButNoFolder() {
        testsupport::TempHome home;
        QVERIFY(!openIniSettings(QString()));

        const QString inMissingFolder = home.path() + "/nowhere/x.ini";
        auto missing = openIniSettings(inMissingFolder);
        QVERIFY(missing);
        QVERIFY(!QFile::exists(inMissingFolder));

        home.dataFolder();
        QVERIFY(!QFile::exists(home.settingsPath()));
        {
            auto s = openSettings();
            QVERIFY(s);
        }
        QVERIFY(QFile::exists(home.settingsPath()));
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
    }
    void storeFailuresAreToldOnceAndTheKeyboardStays() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        testsupport::TempHome home;
        const QString folder = programDataFolder();
        const QString ini = folder + "/data.ini";
        if (kind == "blocked") {
            writeFile(folder, "a file where the folder belongs"); // XDG_DATA_HOME exists
        } else {
            home.dataFolder();
            if (kind == "folder")
                QVERIFY(QDir().mkpath(ini));
            else if (kind == "fifo")
                QCOMPARE(::mkfifo(QFile::encodeName(ini).constData(), 0600), 0);
            else if (kind == "readonly") {
                if (::geteuid() == 0)
                    QSKIP("root writes read-only files");
                writeFile(ini, "[default]\n");
                QFile::setPermissions(ini, QFile::ReadOwner);
            }
        }
        resetSettingsFailureReport();
        setDeviceCodeInUse(QStringLiteral("0300000000a4"));
        StderrCapture capture;
        // Never blocks (a FIFO has no writer), answers false and says why, once.
        QVERIFY(!storeSetting(QStringLiteral("default/Load"), QStringLiteral("{}")));
        QVERIFY(!storeSetting(QStringLiteral("AudioParam/DB"), 40));
        const QString text =
            QStringLiteral(
                "Settings cannot be stored (%1); the choices of this run are kept in memory")
                .arg(reason.arg(folder));
        QCOMPARE(capture.finish(), ("korvelin: " + text + "\n").toUtf8());
        if (kind != "blocked") {
            const QByteArray log = home.readLog();
            QCOMPARE(log.count(text.toUtf8() + "   "), 1);
        }
        // The keyboard in use does not depend on reading data.ini back.
        QCOMPARE(korvelin::savedDeviceCode(), QStringLiteral("0300000000a4"));
        setDeviceCodeInUse(QString());
        QVERIFY(korvelin::savedDeviceCode().isEmpty());
        resetSettingsFailureReport();
    }

    void writesUtf8Ini() {
        testsupport::TempHome home;
        home.dataFolder();
        {
            auto s = openSettings();
            s->setValue("default/Load", QStringLiteral("{\"Cmd\":\"键盘\"}"));
        }
        QFile file(home.settingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY2(content.contains("[default]"), content.constData());
        QVERIFY2(content.contains("键盘"), content.constData());
    }

    void savedDeviceCode_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("code");
        QTest::newRow("no file") << QByteArray() << QString();
        QTest::newRow("with 0x")
            << QByteArray(
                   "[default]\nLoad=\"{\\\"Cmd\\\":\\\"ChangeDevice\\\",\\\"Data\\\":{\\\"Uuid\\\":"
                   "\\\"0x0300000000a4\\\"}}\"\n")
            << QStringLiteral("0300000000a4");
        QTest::newRow("without 0x loses two digits")
            << QByteArray(
                   "[default]\nLoad=\"{\\\"Data\\\":{\\\"Uuid\\\":\\\"0300000000a4\\\"}}\"\n")
            << QStringLiteral("00000000a4");
        QTest::newRow("two characters kept")
            << QByteArray("[default]\nLoad=\"{\\\"Data\\\":{\\\"Uuid\\\":\\\"ab\\\"}}\"\n")
            << QStringLiteral("ab");
        QTest::newRow("not json") << QByteArray("[default]\nLoad=garbage\n") << QString();
        QTest::newRow("no Data") << QByteArray("[default]\nLoad=\"{\\\"Uuid\\\":\\\"0x1\\\"}\"\n")
                                 << QString();
        QTest::newRow("Uuid a number")
            << QByteArray("[default]\nLoad=\"{\\\"Data\\\":{\\\"Uuid\\\":12}}\"\n") << QString();
    }
    void savedDeviceCode() {
        QFETCH(QByteArray, ini);
        QFETCH(QString, code);
        testsupport::TempHome home;
        home.dataFolder();
        if (!ini.isEmpty())
            writeFile(home.settingsPath(), ini);
        QCOMPARE(korvelin::savedDeviceCode(), code);
    }

    void savedDeviceCodeRoundTrip() {
        testsupport::TempHome home;
        home.dataFolder();
        {
            auto s = openSettings();
            s->setValue("default/Load",
                        QStringLiteral("{\"Cmd\":\"ChangeDevice\",\"Data\":{\"ConnectType\":1,"
                                       "\"Pid\":\"0x0007\",\"Uuid\":\"0x0300000000a4\",\"Vid\":"
                                       "\"0x1209\"}}"));
        }
        QCOMPARE(korvelin::savedDeviceCode(), QStringLiteral("0300000000a4"));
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
        QTest::newRow("all set") << QByteArray(
                                        "[AudioParam]\nMColour=false\nLabelColorMap=\"1,2,3\"\n"
                                        "SliderGain=7\nSliderSmooth=9\nDB=12\nColortyp=3\n")
                                 << false << 1 << 2 << 3 << 7 << 9 << 12 << 3;
        QTest::newRow("two numbers: red") << QByteArray("[AudioParam]\nLabelColorMap=\"10,20\"\n")
                                          << true << 255 << 0 << 0 << 0 << 0 << 30 << 4;
        QTest::newRow("300 truncated to a byte")
            << QByteArray("[AudioParam]\nLabelColorMap=\"300,0,256\"\n") << true << 44 << 0 << 0
            << 0 << 0 << 30 << 4;
        QTest::newRow("unquoted list") << QByteArray("[AudioParam]\nLabelColorMap=5, 6, 7\n")
                                       << true << 5 << 6 << 7 << 0 << 0 << 30 << 4;
        QTest::newRow("not numbers read as 0")
            << QByteArray(
                   "[AudioParam]\nLabelColorMap=\"x,,y\"\nDB=loud\nColortyp=\nSliderGain=1.5\n")
            << true << 0 << 0 << 0 << 0 << 0 << 0 << 0;
    }
    void audioParams() {
        QFETCH(QByteArray, ini);
        testsupport::TempHome home;
        home.dataFolder();
        if (!ini.isEmpty())
            writeFile(home.settingsPath(), ini);
        const AudioParams p = readAudioParams();
        QTEST(p.multiColour, "multi");
        QTEST(int(p.red), "red");
        QTEST(int(p.green), "green");
        QTEST(int(p.blue), "blue");
        QTEST(p.gain, "gain");
        QTEST(p.smoothing, "smooth");
        QTEST(p.gainValue, "db");
        QTEST(p.colourMode, "colourMode");
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
