// The built korvelin playing a WAV file into The Gurgling Stream: the keyboard (served from
// this test, or korvelin's own virtual keyboard) and the page receive the frames; the effect
// commands answer with their codes and texts.
#include "MusicWav.h"
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace testsupport;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;

namespace {

QString command(int id, const QString& cmd, const QJsonValue& data = QJsonValue::Undefined) {
    QJsonObject r{{"Cmd", cmd}, {"CmdId", id}};
    if (!data.isUndefined())
        r.insert("Data", data);
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}
QString status(int id, const QString& cmd, int code, const QString& message = {}) {
    QJsonObject r{{"ComdId", id}, {"Code", code}, {"Cmd", cmd}};
    r.insert("message", message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(message));
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}
const QJsonObject kKeyboardA{
    {"Uuid", "0x0300000000a4"}, {"ConnectType", "USB"}, {"Vid", "1209"}, {"Pid", "0007"}};

// A korvelin with a page connected.
struct Session {
    TempHome home;
    KorvelinProcess korvelin{home};
    WsClient page;
    int id = 0;

    bool start(const QStringList& arguments) {
        const quint16 port = freeTcpPort();
        return korvelin.start(arguments, port) && page.connectTo(port);
    }
    QString ask(const QString& cmd, const QJsonValue& data = QJsonValue::Undefined) {
        page.send(command(++id, cmd, data));
        return page.nextText(10000);
    }
};

} // namespace

class TestSoundToKeys : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_wav;

private Q_SLOTS:
    void initTestCase() {
        m_wav = m_dir.filePath(QStringLiteral("music.wav"));
        QVERIFY(musicwav::writeMusic(m_wav));
    }

    // Keyboard served from this test: it sees every report korvelin writes.
    void musicLightsTheKeyboardAndThePage() {
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd.sock")), &error),
                 qPrintable(error));
        keyboards.addKeyboard(korvelin::vkbd::KeyboardSpec::cable("0300000000a4"));
        Session s;
        QVERIFY2(s.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", m_wav}),
                 s.korvelin.allOutput().constData());

        {
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, status(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("GetSupportedEffects");
            QCOMPARE(
                reply,
                QStringLiteral(
                    R"({"Cmd":"GetSupportedEffects","CmdId":%1,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":180},"Message":null})")
                    .arg(s.id));
        }
        keyboards.clearReports();
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, status(s.id, "ChangeEffect", 0));
        }

        QElapsedTimer clock;
        clock.start();
        QVERIFY(keyboards.waitForReports(20, 10000));
        QTest::qWait(500);
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 180}});
            QCOMPARE(reply, status(s.id, "ChangeEffect", 0));
        }
        const qint64 window = clock.elapsed();
        QTest::qWait(300);

        const QList<ReceivedReport> reports = keyboards.reports();
        int lit = 0;
        for (const ReceivedReport& report : reports) {
            QCOMPARE(report.kind, ReportKind::CableFrame);
            QCOMPARE(report.raw.first().left(8), QByteArray::fromHex("060800000100"
                                                                     "7a01"));
            lit += report.frame().mid(8).count('\0') < 510 ? 1 : 0;
        }
        QVERIFY(lit > 10);

        const QList<QByteArray> frames = s.page.binaries();
        QVERIFY(frames.size() > 5);
        QVERIFY2(frames.size() <= window / 31 + 3,
                 qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames.size()).arg(window)));
        for (const QByteArray& frame : frames)
            QCOMPARE(frame.size(), 520);

        // No effect: no more reports and no more frames.
        const qsizetype reportCount = keyboards.reports().size();
        const qsizetype frameCount = s.page.binaries().size();
        QTest::qWait(300);
        QCOMPARE(keyboards.reports().size(), reportCount);
        QCOMPARE(s.page.binaries().size(), frameCount);
        {
            const QString reply = s.ask("Prams");
            QCOMPARE(
                reply,
                QStringLiteral(
                    R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Mode":180,"message":null}})")
                    .arg(s.id));
        }
    }

    // Korvelin's own virtual keyboard: what a new user tries without the hardware.
    void builtInVirtualKeyboard() {
        Session s;
        QVERIFY2(s.start({"--virtual-keyboard", "0300000000a4", "--audio-file", m_wav}),
                 s.korvelin.allOutput().constData());
        {
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, status(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply =
                s.ask("ChangeEffect", QJsonObject{{"Mode", 172}, {"Colour", "#c86400"}});
            QCOMPARE(reply, status(s.id, "ChangeEffect", 0));
        }
        QTRY_VERIFY_WITH_TIMEOUT(s.page.binaries().size() >= 5, 10000);
        // The fixed colour and its highlighted top only.
        for (const QByteArray& frame : s.page.binaries()) {
            QCOMPARE(frame.size(), 520);
            for (int at = 8; at + 2 < 519; at += 3) {
                const QByteArray key = frame.mid(at, 3);
                QVERIFY(key == QByteArray(3, '\0') || key == QByteArray::fromHex("c86400") ||
                        key == QByteArray::fromHex("ff8200"));
            }
        }
        {
            const QString reply = s.ask("Prams");
            QCOMPARE(
                reply,
                QStringLiteral(
                    R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Colour":"Mix","Mode":172,"Speed":40,"message":null}})")
                    .arg(s.id));
        }
    }

    void effectCommandCodes() {
        Session s;
        QVERIFY(s.start({"--virtual-keyboard", "0300000000a4", "--audio-file", m_wav}));
        {
            const QString reply = s.ask("GetSupportedEffects");
            QCOMPARE(reply, status(s.id, "GetSupportedEffects", 2,
                                   "未初始化 hid 对象 无法获取 律动效果模式"));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply,
                     status(s.id, "ChangeEffect", 9, "WebSocketServer_Parse row:104 未发现设备"));
        }
        {
            const QString reply = s.ask("ChangeParam", QJsonObject{{"Mode", 428}});
            QCOMPARE(reply,
                     status(s.id, "ChangeParam", 9, "WebSocketServer_Parse row:142 未发现设备"));
        }
        {
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, status(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 174}});
            QCOMPARE(reply, status(s.id, "ChangeEffect", 10,
                                   "WebSocketServer_Parse row:124 不支持的灯效模式"));
        }
        {
            const QString reply = s.ask("ChangeParam");
            QCOMPARE(reply, status(s.id, "ChangeParam", 6,
                                   "WebSocketServer_Parse row:152 输入josn 参数[data]异常"));
        }
        {
            const QString reply = s.ask("ChangeParam", QJsonObject{{"Mode", 169}, {"Db", 20}});
            QCOMPARE(reply, status(s.id, "ChangeParam", 0));
        }
    }

    // No sound server to capture from.
    void withoutSound() {
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/korvelin-test");
        Session s;
        const bool started = s.start({"--virtual-keyboard", "0300000000a4"});
        qputenv("PULSE_SERVER", saved);
        if (saved.isNull())
            qunsetenv("PULSE_SERVER");
        QVERIFY(started);
        {
            const QString reply = s.ask("ChangeParam", QJsonObject{{"Mode", 428}});
            QCOMPARE(reply, status(s.id, "ChangeParam", 8,
                                   "WebSocketServer_Parse row:138 未发现音频设备"));
        }
        {
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, status(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, status(s.id, "ChangeEffect", 8,
                                   "WebSocketServer_Parse row:107 未发现音频设备"));
        }
    }
};

QTEST_MAIN(TestSoundToKeys)
#include "tst_soundtokeys.moc"
