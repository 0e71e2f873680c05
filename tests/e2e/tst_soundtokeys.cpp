// The built korvelin playing a WAV file into The Gurgling Stream: the keyboard (served from
// this test, or korvelin's own virtual keyboard) and the page receive the frames; the effect
// commands answer with their codes and texts.
#include "MusicWav.h"
#include "TestSupport.h"
#include "WavWriter.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QSettings>
#include <QtEndian>
#include <cmath>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace testsupport;
using korvelin::vkbd::ReceivedReport;
using korvelin::vkbd::ReportKind;

namespace {

// The cable identity of the keyboard; the wireless row copies it and changes ConnectType and Pid.
const QJsonObject kKeyboardA{
    {"Uuid", "0x0300000000a4"}, {"ConnectType", "USB"}, {"Vid", "1209"}, {"Pid", "0007"}};

// A korvelin with a page connected.
struct Session {
    // Declared before korvelin, which is built from it, and therefore destroyed after it. The page
    // goes first of the three.
    TempHome home;
    KorvelinProcess korvelin{home};
    WsClient page;
    // Number of the last command sent, so the first command has 1. Tests read it to build the
    // expected reply.
    int id = 0;

    // The page connects only if the process started; false does not tell which of the two failed,
    // so callers print the process output.
    bool start(const QStringList& arguments) {
        const quint16 port = freeTcpPort();
        return korvelin.start(arguments, port) && page.connectTo(port);
    }
    // Raises the id, sends the command and returns the next text the page gets, whatever it
    // answers. Callers keep the result in a variable before they use s.id: within one expression
    // the order of evaluation could pair the reply with the previous number.
    QString ask(const QString& cmd, const QJsonValue& data = QJsonValue::Undefined) {
        page.send(commandText(++id, cmd, data));
        return page.nextText(10000);
    }
};

// Three seconds of a loud 120 Hz tone whose level swells, as 32-bit float stereo.
bool writeBassTone(const QString& path) {
    constexpr int rate = 48000;
    QByteArray data;
    for (int i = 0; i < 3 * rate; ++i) {
        const double t = double(i) / rate;
        // The level swings between 0.3 and 0.9, 1.5 times a second, so the sample stays within -1
        // to 1 and is never clipped.
        const float sample =
            float((0.6 + 0.3 * std::sin(2 * M_PI * 1.5 * t)) * std::sin(2 * M_PI * 120.0 * t));
        char bytes[4];
        qToLittleEndian<float>(sample, bytes);
        // The same four bytes go to the left and the right channel: 8 bytes for each of the 144000
        // sample frames, 1152000 in all.
        data.append(bytes, 4).append(bytes, 4);
    }
    return writeFile(path, wavFile(WavSpec{3, 2, rate, 32}, data));
}

// Key offsets of 0300000000a4 by key column (Key_Columns lists rows, each left to right).
QList<QList<int>> keysByColumn() {
    // Turns the rows of the layout file into columns. With rows "1,2" and "0,3" the result is {1}
    // and {2,3}: an entry of 0 keeps its place in the row but adds no key.
    QSettings layout(
        QStringLiteral(KORVELIN_SOURCE_DIR "/resources/Audion_Configs/0300000000a4.ini"),
        QSettings::IniFormat);
    QList<QList<int>> columns;
    // A file that cannot be read gives 0 rows and so an empty list, which the caller's check for
    // 18 columns catches.
    const int rows = layout.value(QStringLiteral("Key_Columns/Index_numble")).toInt();
    for (int r = 1; r <= rows; ++r) {
        const QVariant entry = layout.value(QStringLiteral("Key_Columns/RowButton_%1").arg(r));
        // QSettings splits a value at unquoted commas into a string list, but returns a single
        // entry or a quoted value as one string; both forms are taken.
        const QStringList keys = entry.typeId() == QMetaType::QStringList
                                     ? entry.toStringList()
                                     : entry.toString().split(QLatin1Char(','));
        for (int k = 0; k < keys.size(); ++k) {
            // k rises by one at a time, so a longer row needs at most one new column at each step.
            if (columns.size() <= k)
                columns.append(QList<int>());
            if (keys[k].toInt() > 0)
                columns[k].append(keys[k].toInt());
        }
    }
    return columns;
}

// A key counts as lit when its three colour bytes add up to more than 20: 7,7,7 is lit, 6,7,7 is
// not. The casts matter because a plain char may be signed, and fe would then count as -2. The
// offset must leave three bytes in the frame.
bool keyLit(const QByteArray& frame, int offset) {
    return quint8(frame[offset]) + quint8(frame[offset + 1]) + quint8(frame[offset + 2]) > 20;
}

} // namespace

// Each test starts its own korvelin through a Session and compares three things: the replies to
// commands, the reports a keyboard server in the test receives, and the binary frames the page
// receives. Tests that use korvelin's own virtual keyboard have only the page's side to look at.
class TestSoundToKeys : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Written once before the tests and only read by them.
    QString m_wav;

private Q_SLOTS:
    // Qt Test calls this once, before the first test; if it fails, none of the tests run.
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
            QCOMPARE(reply, statusText(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("GetSupportedEffects");
            QCOMPARE(
                reply,
                QStringLiteral(
                    R"({"Cmd":"GetSupportedEffects","CmdId":%1,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":180},"Message":null})")
                    .arg(s.id));
        }
        // Drops what choosing the device may have sent, so that every report checked below belongs
        // to the effect.
        keyboards.clearReports();
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, statusText(s.id, "ChangeEffect", 0));
        }

        // Started after the effect's reply, so a few frames may already be on their way; the
        // allowance of 3 in the frame count below covers them.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(keyboards.waitForReports(20, 10000));
        QTest::qWait(500);
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 180}});
            QCOMPARE(reply, statusText(s.id, "ChangeEffect", 0));
        }
        const qint64 window = clock.elapsed();
        // Lets reports and frames still under way arrive before they are counted.
        QTest::qWait(300);

        const QList<ReceivedReport> reports = keyboards.reports();
        int lit = 0;
        for (const ReceivedReport& report : reports) {
            QCOMPARE(report.kind, ReportKind::CableFrame);
            // Every report, not just the first, must be a cable frame with these eight bytes in
            // front.
            QCOMPARE(report.raw.first().left(8), QByteArray::fromHex("060800000100"
                                                                     "7a01"));
            // Skips the eight leading bytes. In a 520-byte frame 512 remain, so fewer than 510
            // zeros means at least three bytes that are not zero.
            lit += report.frame().mid(8).count('\0') < 510 ? 1 : 0;
        }
        QVERIFY(lit > 10);

        const QList<QByteArray> frames = s.page.binaries();
        QVERIFY(frames.size() > 5);
        // An upper limit of about one frame per 31 ms: a window of 620 ms allows 620 / 31 + 3 = 23
        // frames.
        QVERIFY2(frames.size() <= window / 31 + 3,
                 qPrintable(QStringLiteral("%1 frames in %2 ms").arg(frames.size()).arg(window)));
        for (const QByteArray& frame : frames)
            QCOMPARE(frame.size(), 520);

        // No effect: no more reports and no more frames.
        const qsizetype reportCount = keyboards.reports().size();
        // Both counts are taken after the wait above; any growth in the next 300 ms means that the
        // effect still runs.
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

    // The spectrum effect on a bass tone: the bass columns light, a colour mode from the page
    // recolours the keys, and "Prams" gives the page's values back.
    void spectrumShowsTheBass_data() {
        QTest::addColumn<QString>("connectType");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<int>("kind");
        QTest::newRow("cable") << "USB"
                               << "0007" << int(ReportKind::CableFrame);
        QTest::newRow("wireless") << "Wireless"
                                  << "0008" << int(ReportKind::ColourGroups);
    }
    // Both rows play the same tone; the row decides which keyboard is served, how the page names
    // it and which kind of report is expected. The colours are judged by the page's frames, which
    // have the same layout for both.
    void spectrumShowsTheBass() {
        QFETCH(QString, connectType);
        QFETCH(QString, pid);
        QFETCH(int, kind);
        const QString tone = m_dir.filePath(QStringLiteral("bass.wav"));
        QVERIFY(writeBassTone(tone));
        korvelin::vkbd::VirtualKeyboardServer keyboards;
        QString error;
        QVERIFY2(keyboards.start(m_dir.filePath(QStringLiteral("vkbd-spectrum.sock")), &error),
                 qPrintable(error));
        // The keyboard served must match the ConnectType and Pid that the page sends below.
        keyboards.addKeyboard(kind == int(ReportKind::CableFrame)
                                  ? korvelin::vkbd::KeyboardSpec::cable("0300000000a4")
                                  : korvelin::vkbd::KeyboardSpec::wireless("0300000000a4"));
        Session s;
        QVERIFY2(s.start({"--hid-emulator", keyboards.socketPath(), "--audio-file", tone}),
                 s.korvelin.allOutput().constData());
        QJsonObject keyboard = kKeyboardA;
        keyboard["ConnectType"] = connectType;
        keyboard["Pid"] = pid;
        QString reply = s.ask("ChangeDevice", keyboard);
        QCOMPARE(reply, statusText(s.id, "ChangeDevice", 0));
        reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 428}});
        QCOMPARE(reply, statusText(s.id, "ChangeEffect", 0));

        // Lit keys by key column over two seconds of frames (the page's copies).
        const QList<QList<int>> columns = keysByColumn();
        // Also guards the fixed indexes 0 to 17 used below: a wrong count ends the test here.
        QCOMPARE(columns.size(), 18);
        QTest::qWait(2000);
        // Counts a key once for every frame in which it is lit, so one key lit in 40 frames adds
        // 40.
        QList<int> litByColumn(columns.size(), 0);
        for (const QByteArray& frame : s.page.binaries()) {
            QCOMPARE(frame.size(), 520);
            for (int k = 0; k < columns.size(); ++k) {
                for (int key : columns[k])
                    litByColumn[k] += keyLit(frame, key) ? 1 : 0;
            }
        }
        // The three leftmost columns against the three rightmost. With treble at 100, a bass of
        // 201 passes and 200 does not; the limit of 20 keeps a nearly dark keyboard from passing
        // when treble is 0.
        const int bass = litByColumn[0] + litByColumn[1] + litByColumn[2];
        const int treble = litByColumn[15] + litByColumn[16] + litByColumn[17];
        QVERIFY2(
            bass > 20 && bass > 2 * treble,
            qPrintable(QStringLiteral("lit keys by column: %1")
                           .arg(QString::fromLatin1(QJsonDocument(QJsonArray::fromVariantList([&] {
                                                        // fromVariantList() needs a QVariantList, so the
                                                        // counts are copied into one for the failure
                                                        // message.
                                                        QVariantList l;
                                                        for (int n : litByColumn)
                                                            l << n;
                                                        return l;
                                                    }()))
                                                        .toJson(QJsonDocument::Compact)))));
        for (const ReceivedReport& report : keyboards.reports()) {
            // The row's own kind is not the only one allowed: cable frames and wireless blanks
            // pass in both rows. The loop would also pass with no reports, hence the check after
            // it.
            QVERIFY(report.kind == ReportKind(kind) || report.kind == ReportKind::CableFrame ||
                    report.kind == ReportKind::WirelessBlank);
        }
        QVERIFY(!keyboards.reports().isEmpty());

        // Colour mode 10: every lit key green.
        reply = s.ask("ChangeParam", QJsonObject{{"Mode", 428}, {"Db", 600}, {"ColorTyp", 10}});
        QCOMPARE(reply, statusText(s.id, "ChangeParam", 0));
        QTest::qWait(300); // frames drawn before the change may still arrive
        // Cleared only after the wait, so that every frame examined below was received with the
        // new colour mode in force.
        s.page.binaries().clear();
        QTRY_VERIFY_WITH_TIMEOUT(s.page.binaries().size() >= 10, 5000);
        int green = 0;
        for (const QByteArray& frame : s.page.binaries()) {
            for (const QList<int>& column : columns) {
                for (int key : column) {
                    // Dark keys are left out; a lit one must have exactly this green, at whatever
                    // moment of the music it was drawn.
                    if (!keyLit(frame, key))
                        continue;
                    QCOMPARE(frame.mid(key, 3).toHex(), QByteArray("00fe00"));
                    ++green;
                }
            }
        }
        // Without a single lit key the loops above would have compared nothing.
        QVERIFY(green > 0);
        // What data.ini holds (nothing: the defaults), not what the page sent.
        reply = s.ask("Prams");
        QCOMPARE(
            reply,
            QStringLiteral(
                R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"ColorTyp":4,"Db":30,"Mode":428,"Speed":40,"message":null}})")
                .arg(s.id));
    }

    // Korvelin's own virtual keyboard: what a new user tries without the hardware.
    void builtInVirtualKeyboard() {
        // No keyboard server in this test: korvelin is told by an argument to provide the
        // keyboard, and only the page's frames can be checked.
        Session s;
        QVERIFY2(s.start({"--virtual-keyboard", "0300000000a4", "--audio-file", m_wav}),
                 s.korvelin.allOutput().constData());
        {
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, statusText(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply =
                s.ask("ChangeEffect", QJsonObject{{"Mode", 172}, {"Colour", "#c86400"}});
            QCOMPARE(reply, statusText(s.id, "ChangeEffect", 0));
        }
        QTRY_VERIFY_WITH_TIMEOUT(s.page.binaries().size() >= 5, 10000);
        // The fixed colour and its highlighted top only.
        for (const QByteArray& frame : s.page.binaries()) {
            QCOMPARE(frame.size(), 520);
            // Walks the frame in steps of three from byte 8. The last start is 515, since 518 + 2
            // is not below 519, which makes 170 triples; bytes 518 and 519 are not looked at.
            for (int at = 8; at + 2 < 519; at += 3) {
                const QByteArray key = frame.mid(at, 3);
                // Three values are allowed: dark, the colour sent (200,100,0) and the brighter top
                // (255,130,0). A blend of them would fail.
                QVERIFY(key == QByteArray(3, '\0') || key == QByteArray::fromHex("c86400") ||
                        key == QByteArray::fromHex("ff8200"));
            }
        }
        {
            const QString reply = s.ask("Prams");
            // As in the spectrum test, the reply does not repeat what was sent: Colour is "Mix",
            // not #c86400.
            QCOMPARE(
                reply,
                QStringLiteral(
                    R"({"Cmd":"Prams","CmdId":%1,"data":{"Code":0,"Colour":"Mix","Mode":172,"Speed":40,"message":null}})")
                    .arg(s.id));
        }
    }

    // The order of the commands is the test: the first three must come before ChangeDevice,
    // because their codes 2, 9 and 9 depend on no device being chosen. The later ones show what is
    // still refused once there is one.
    void effectCommandCodes() {
        Session s;
        QVERIFY(s.start({"--virtual-keyboard", "0300000000a4", "--audio-file", m_wav}));
        {
            const QString reply = s.ask("GetSupportedEffects");
            QCOMPARE(reply, statusText(s.id, "GetSupportedEffects", 2,
                                       "未初始化 hid 对象 无法获取 律动效果模式"));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, statusText(s.id, "ChangeEffect", 9,
                                       "WebSocketServer_Parse row:104 未发现设备"));
        }
        {
            const QString reply = s.ask("ChangeParam", QJsonObject{{"Mode", 428}});
            QCOMPARE(reply, statusText(s.id, "ChangeParam", 9,
                                       "WebSocketServer_Parse row:142 未发现设备"));
        }
        {
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, statusText(s.id, "ChangeDevice", 0));
        }
        {
            // 174 falls in the gap of the supported list, which goes from 173 to 180.
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 174}});
            QCOMPARE(reply, statusText(s.id, "ChangeEffect", 10,
                                       "WebSocketServer_Parse row:124 不支持的灯效模式"));
        }
        {
            // Sent without any data, unlike the earlier call, which had data but no device.
            const QString reply = s.ask("ChangeParam");
            QCOMPARE(reply, statusText(s.id, "ChangeParam", 6,
                                       "WebSocketServer_Parse row:152 输入josn 参数[data]异常"));
        }
        {
            // Accepted although no ChangeEffect has succeeded in this session.
            const QString reply = s.ask("ChangeParam", QJsonObject{{"Mode", 169}, {"Db", 20}});
            QCOMPARE(reply, statusText(s.id, "ChangeParam", 0));
        }
    }

    // No sound server to capture from.
    void withoutSound() {
        // qgetenv() returns a null array for a variable that is not set and an empty one for a
        // variable set to nothing; the restore below needs that difference.
        const QByteArray saved = qgetenv("PULSE_SERVER");
        // Set before the Session is built, so that the environment korvelin gets can already
        // contain it.
        qputenv("PULSE_SERVER", "unix:/nonexistent/korvelin-test");
        Session s;
        const bool started = s.start({"--virtual-keyboard", "0300000000a4"});
        // Put back before the result is checked: a failing QVERIFY returns at once and would leave
        // the changed value to later tests. If the variable was not set before, it is removed
        // again.
        qputenv("PULSE_SERVER", saved);
        if (saved.isNull())
            qunsetenv("PULSE_SERVER");
        QVERIFY(started);
        {
            // No device is chosen yet, but the code is 8 and not the 9 that the same command gets
            // with an audio file: missing sound is reported ahead of a missing device.
            const QString reply = s.ask("ChangeParam", QJsonObject{{"Mode", 428}});
            QCOMPARE(reply, statusText(s.id, "ChangeParam", 8,
                                       "WebSocketServer_Parse row:138 未发现音频设备"));
        }
        {
            // Choosing the keyboard works without sound; only the effect after it is refused.
            const QString reply = s.ask("ChangeDevice", kKeyboardA);
            QCOMPARE(reply, statusText(s.id, "ChangeDevice", 0));
        }
        {
            const QString reply = s.ask("ChangeEffect", QJsonObject{{"Mode", 172}});
            QCOMPARE(reply, statusText(s.id, "ChangeEffect", 8,
                                       "WebSocketServer_Parse row:107 未发现音频设备"));
        }
    }
};

QTEST_MAIN(TestSoundToKeys)
#include "tst_soundtokeys.moc"
