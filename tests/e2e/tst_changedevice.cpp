// "ChangeDevice" and hot-plug against the built korvelin, with virtual keyboards served
// from this test over their socket.
#include "TestSupport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace testsupport;
using korvelin::vkbd::KeyboardSpec;
using korvelin::vkbd::VirtualKeyboardServer;

namespace {
const QString kCodeA = QStringLiteral("0300000000a4");
const QString kCodeB = QStringLiteral("0300000000bd");

// An empty object leaves "Data" out altogether, which is how the tests ask for a request without
// it. QJsonObject sorts its keys, so the text is the same whatever the order of insertion and can
// be compared with what data.ini holds.
QString request(int id, const QJsonObject& data) {
    QJsonObject r{{"Cmd", "ChangeDevice"}, {"CmdId", id}};
    if (!data.isEmpty())
        r.insert("Data", data);
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}
// The ids are hexadecimal text without 0x, while the callers put 0x before the code in `uuid`.
QJsonObject deviceData(const QString& uuid, const QString& vid = "1209",
                       const QString& pid = "0007", const QString& type = "USB") {
    return {{"Uuid", uuid}, {"ConnectType", type}, {"Vid", vid}, {"Pid", pid}};
}
// The reply spells the id "ComdId", unlike the request's "CmdId". An empty message turns into JSON
// null, so this helper cannot describe a reply with an empty text.
QString status(int id, int code, const QString& message = QString(),
               const QString& cmd = QStringLiteral("ChangeDevice")) {
    QJsonObject r{{"ComdId", id}, {"Code", code}, {"Cmd", cmd}};
    r.insert("message", message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(message));
    return QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
}
// Goes with the second reply to a failed first connection, the one with id 999 and "NULL" as its
// command.
const QString kNoKeyboardText =
    QStringLiteral("未发现设备 bool msucceed =  "
                   "GETUSBINSTANCE->initializationHids(FindCode,FIndVid,FIndPid,IsCable);");
const QString kNotInitialised = QStringLiteral("未初始化 hid 对象 无法获取 律动效果模式");
} // namespace

class TestChangeDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> home;
    // Pointers, so that init can build new objects for every test and cleanup can end them in an
    // order of its own.
    std::unique_ptr<VirtualKeyboardServer> keyboards;
    std::unique_ptr<KorvelinProcess> korvelin;
    std::unique_ptr<WsClient> page;
    int nextId = 1;

    // data.ini as the file holds it now (Korvelin writes it after the reply, so the callers
    // wait for what they expect).
    QString settingsValue(const QString& key) { return home->storedSetting(key).toString(); }
    // Sends a "ChangeDevice" and returns its id.
    int changeDevice(const QJsonObject& data) {
        // Ids rise by one with each call, which lets selectSwitchAndBack name the request before
        // the last as id - 1. The reply is left for the caller to read.
        const int id = nextId++;
        page->send(request(id, data));
        return id;
    }
    // Serves as the probe for a current keyboard: effectList() comes back when there is one, an
    // error with code 2 when there is not. It returns the next text whatever that is, so earlier
    // replies must have been read first.
    QString supportedEffects() {
        page->send(QStringLiteral(R"({"Cmd":"GetSupportedEffects","CmdId":500})"));
        return page->nextText();
    }
    static QString effectList() {
        return QStringLiteral(
            R"({"Cmd":"GetSupportedEffects","CmdId":500,"Code":0,"Data":{"Back":[169,170,171,172,173,180,428],"BackCurrent":180},"Message":null})");
    }

private Q_SLOTS:
    // Runs before each test and each data row. The keyboards' socket must exist before Korvelin is
    // told its path; Korvelin itself is only constructed here, so a test can still add keyboards
    // or prepare the home before startKorvelin.
    void init() {
        home = std::make_unique<TempHome>();
        keyboards = std::make_unique<VirtualKeyboardServer>();
        QVERIFY(keyboards->start(home->path() + "/vkbd.sock"));
        korvelin = std::make_unique<KorvelinProcess>(*home);
        nextId = 1;
    }
    // Client first, then the program, then the socket and the folder it uses, so that nothing is
    // taken away from under a running Korvelin.
    void cleanup() {
        page.reset();
        korvelin.reset();
        keyboards.reset();
        home.reset();
    }
    // As a private slot without arguments it is also run by Qt Test as a test of its own: start
    // without keyboards and connect.
    void startKorvelin() {
        const quint16 port = freeTcpPort();
        QVERIFY2(korvelin->start({"--hid-emulator", keyboards->socketPath()}, port),
                 korvelin->allOutput().constData());
        page = std::make_unique<WsClient>();
        QVERIFY(page->connectTo(port));
    }

    void badRequests_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        const QString noData = QStringLiteral("解析参数异常 Object[Data].isNull()");
        const QString noUuid = QStringLiteral("解析参数异常未发现Uuid  DataObj[Uuid].isNull()");
        const QString badUuid =
            QStringLiteral("解析参数异常未发现Uuid  12 != Code.size() || 000000000000 == Code");
        const QString noType = QStringLiteral("解析参数异常 DataObj[ConnectType].isNull()");
        const QString noIds =
            QStringLiteral("解析参数异常 DataObj[Vid].isNull() || DataObj[Pid].isNull()");
        // Both helpers take the object by value, so `good` stays whole for the following rows.
        auto without = [](QJsonObject data, const QString& key) {
            data.remove(key);
            return data;
        };
        auto with = [](QJsonObject data, const QString& key, const QJsonValue& value) {
            data.insert(key, value);
            return data;
        };
        const QJsonObject good = deviceData("0x" + kCodeA);
        QTest::newRow("no Data") << request(1, {}) << 1 << noData;
        QTest::newRow("Data null")
            << R"({"Cmd":"ChangeDevice","CmdId":1,"Data":null})" << 1 << noData;
        QTest::newRow("no Uuid") << request(1, without(good, "Uuid")) << 1 << noUuid;
        QTest::newRow("Uuid null")
            << request(1, with(good, "Uuid", QJsonValue::Null)) << 1 << noUuid;
        // A number is present but is no code, so it gets the message for a bad Uuid and not the
        // one for a missing Uuid.
        QTest::newRow("Uuid number")
            << request(1, with(good, "Uuid", 3000000000.0)) << 1 << badUuid;
        // Twelve characters with the 0x but only ten digits without it: the prefix must not count
        // towards the length of 12.
        QTest::newRow("Uuid short")
            << request(1, with(good, "Uuid", "0x03000000a4")) << 1 << badUuid;
        QTest::newRow("Uuid zeros")
            << request(1, with(good, "Uuid", "0x000000000000")) << 1 << badUuid;
        // Exactly twelve characters, so it passes the length check and is refused only because no
        // layout file is found for it.
        QTest::newRow("Uuid path") << request(1, with(good, "Uuid", "../../etc/pa")) << 2
                                   << QStringLiteral("未配置该设备型号 if(!FILEEXITST(iniPath))");
        // The layout is looked up with the case as given, so A4 does not find the file for a4.
        QTest::newRow("upper case: no file")
            << request(1, with(good, "Uuid", "0x0300000000A4")) << 2
            << QStringLiteral("未配置该设备型号 if(!FILEEXITST(iniPath))");
        QTest::newRow("no ConnectType") << request(1, without(good, "ConnectType")) << 1 << noType;
        QTest::newRow("no Vid") << request(1, without(good, "Vid")) << 1 << noIds;
        QTest::newRow("Pid null") << request(1, with(good, "Pid", QJsonValue::Null)) << 1 << noIds;
    }
    void badRequests() {
        QFETCH(QString, text);
        startKorvelin();
        page->send(text);
        QFETCH(int, code);
        QFETCH(QString, message);
        QCOMPARE(page->nextText(), status(1, code, message));
        // A refused request gets one reply, unlike the failed connection in
        // firstConnectionFailsWithTwoReplies.
        QVERIFY(page->noTextWithin(100));
        // Stored before any check.
        QTRY_COMPARE_WITH_TIMEOUT(
            settingsValue("default/LoadTemp"),
            QString::fromUtf8(
                QJsonDocument::fromJson(text.toUtf8()).toJson(QJsonDocument::Compact)),
            5000);
        // LoadTemp holds the refused request, while Load is kept for a selection that worked and
        // so stays empty.
        QVERIFY(settingsValue("default/Load").isEmpty());
    }

    void firstConnectionFailsWithTwoReplies() {
        startKorvelin();
        const int id = changeDevice(deviceData("0x" + kCodeA));
        QCOMPARE(page->nextText(), status(id, 9));
        // Must be read here, or supportedEffects would take this second reply for its own.
        QCOMPARE(page->nextText(), status(999, 9, kNoKeyboardText, "NULL"));
        QCOMPARE(supportedEffects(), status(500, 2, kNotInitialised, "GetSupportedEffects"));
        // The ids asked for are remembered: plugging the keyboard in now opens it.
        keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        // Asks again and again, because the arrival is handled some time after addKeyboard
        // returns.
        QVERIFY(QTest::qWaitFor([&] { return supportedEffects() == effectList(); }, 5000));
        const int again = changeDevice(deviceData("0x" + kCodeA));
        // Code 43690 means the keyboard is already current, so it was the arrival that opened it
        // and not this request.
        QCOMPARE(page->nextText(), status(again, 43690, QStringLiteral("已经找到设备")));
    }

    void selectSwitchAndBack() {
        const int a = keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        KeyboardSpec specB = KeyboardSpec::cable(kCodeB);
        // Another product id than keyboard A, so the requests for the two differ in Pid as well as
        // in the code.
        specB.productId = 0x0008;
        specB.product = QStringLiteral("Tovix Keyboard B");
        const int b = keyboards->addKeyboard(specB);
        startKorvelin();

        const QJsonObject dataA = deviceData("0x" + kCodeA);
        int id = changeDevice(dataA);
        QCOMPARE(page->nextText(), status(id, 0));
        QTRY_COMPARE_WITH_TIMEOUT(settingsValue("default/Load"), request(id, dataA), 5000);
        // After the first selection only Load is filled; after the switch to B below, both keys
        // hold the same request.
        QVERIFY(settingsValue("default/LoadTemp").isEmpty());
        QCOMPARE(supportedEffects(), effectList());

        id = changeDevice(dataA); // the same keyboard again
        QCOMPARE(page->nextText(), status(id, 43690, QStringLiteral("已经找到设备")));
        QCOMPARE(supportedEffects(), effectList());

        const QJsonObject dataB = deviceData("0x" + kCodeB, "1209", "0008");
        id = changeDevice(dataB);
        QCOMPARE(page->nextText(), status(id, 0));
        QTRY_COMPARE_WITH_TIMEOUT(settingsValue("default/Load"), request(id, dataB), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(settingsValue("default/LoadTemp"), request(id, dataB), 5000);

        // Taken after the switch to B. If the count is unchanged on the way back, A was not opened
        // a second time.
        const int openedA = keyboards->counters(a).opened;
        id = changeDevice(dataA); // back: the parked record is taken again
        QCOMPARE(page->nextText(), status(id, 0));
        QCOMPARE(keyboards->counters(a).opened, openedA);
        QTRY_COMPARE_WITH_TIMEOUT(settingsValue("default/Load"), request(id, dataA), 5000);

        // A model that has a layout but no keyboard here: the current one stays.
        id = changeDevice(deviceData("0x0300000000cd"));
        // With a keyboard current, failing to find another gives a single reply with its own text,
        // not the two of a failed first connection.
        QCOMPARE(page->nextText(), status(id, 9, QStringLiteral("未发现设备")));
        QCOMPARE(supportedEffects(), effectList());
        QTRY_COMPARE_WITH_TIMEOUT(settingsValue("default/LoadTemp"),
                                  request(id, deviceData("0x0300000000cd")), 5000);
        // Load still names the previous request, whose id is one lower: a failed switch changes
        // LoadTemp only.
        QCOMPARE(settingsValue("default/Load"), request(id - 1, dataA));
        Q_UNUSED(b);
    }

    void numericIdsLetTheCodeSelect() {
        keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        startKorvelin();
        QJsonObject data = deviceData("0x" + kCodeA);
        // 4617 is 0x1209, so these are keyboard A's own ids, given as numbers where the other
        // tests send hexadecimal text. The keyboard must still be found.
        data.insert("Vid", 4617);
        data.insert("Pid", 7);
        const int id = changeDevice(data);
        QCOMPARE(page->nextText(), status(id, 0));
        QCOMPARE(supportedEffects(), effectList());
    }

    void unplugAndReplugWithoutThePage() {
        const int a = keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        startKorvelin();
        const QJsonObject dataA = deviceData("0x" + kCodeA);
        int id = changeDevice(dataA);
        QCOMPARE(page->nextText(), status(id, 0));

        QVERIFY(keyboards->unplug(a));
        // Unplugging is noticed a little later, so the probe is repeated until the effects query
        // is refused.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return supportedEffects() == status(500, 2, kNotInitialised, "GetSupportedEffects");
            },
            5000));

        QVERIFY(keyboards->plug(a));
        QVERIFY(QTest::qWaitFor([&] { return supportedEffects() == effectList(); }, 5000));
        // The keyboard is current again although the page never asked.
        id = changeDevice(dataA);
        QCOMPARE(page->nextText(), status(id, 43690, QStringLiteral("已经找到设备")));
    }

    void otherKeyboardWithSameIdsGoesAway() {
        // Two keyboards of one model; the higher instance numbers make `current` the first.
        auto withInstances = [](KeyboardSpec spec, quint32 base) {
            // Gives each collection the base plus its interface number, so the first keyboard's
            // instances start from 0x7000 and the spare's from 0x10.
            for (int i = 0; i < spec.collections.size(); ++i)
                spec.collections[i].instance = base + quint32(spec.collections[i].interfaceNumber);
            return spec;
        };
        keyboards->addKeyboard(withInstances(KeyboardSpec::cable(kCodeA), 0x7000));
        const int spare = keyboards->addKeyboard(withInstances(KeyboardSpec::cable(kCodeA), 0x10));
        startKorvelin();
        const int id = changeDevice(deviceData("0x" + kCodeA));
        QCOMPARE(page->nextText(), status(id, 0));
        QVERIFY(keyboards->unplug(spare));
        // Nothing should happen, so there is nothing to wait for; the pause gives a wrong reaction
        // the time to show.
        QTest::qWait(300);
        QCOMPARE(supportedEffects(), effectList());
        // Index 0 is the first keyboard added, the current one. Only its removal may end the
        // selection, although the spare had the same ids and code.
        QVERIFY(keyboards->unplug(0));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return supportedEffects() == status(500, 2, kNotInitialised, "GetSupportedEffects");
            },
            5000));
    }

    void settingsThatCannotBeWritten() {
        // A folder where data.ini should be: every settings write fails, the keyboard works.
        QVERIFY(QDir().mkpath(home->settingsPath()));
        keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        startKorvelin();
        // A refused request is stored too, so this covers a failing write on the error path; the
        // selection below covers the path that works.
        page->send(request(1, {}));
        QCOMPARE(page->nextText(),
                 status(1, 1, QStringLiteral("解析参数异常 Object[Data].isNull()")));
        const int id = changeDevice(deviceData("0x" + kCodeA));
        QCOMPARE(page->nextText(), status(id, 0));
        QCOMPARE(supportedEffects(), effectList());
        // The folder is still there: Korvelin did not replace it with a file.
        QVERIFY(QFileInfo(home->settingsPath()).isDir());
    }

    void arrivalBeforeAnySelectionDoesNothing() {
        startKorvelin();
        keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        QTest::qWait(300);
        // No request has named any ids yet, so the arrival matches nothing; in
        // firstConnectionFailsWithTwoReplies the same arrival opens the keyboard.
        QCOMPARE(supportedEffects(), status(500, 2, kNotInitialised, "GetSupportedEffects"));
    }

    void hotplugStormKeepsServing() {
        const int a = keyboards->addKeyboard(KeyboardSpec::cable(kCodeA));
        startKorvelin();
        const int id = changeDevice(deviceData("0x" + kCodeA));
        QCOMPARE(page->nextText(), status(id, 0));
        // Each round ends with the keyboard plugged in, so once the events are worked through it
        // must be current again.
        for (int i = 0; i < 200; ++i) {
            keyboards->unplug(a);
            keyboards->plug(a);
        }
        QVERIFY(QTest::qWaitFor([&] { return supportedEffects() == effectList(); }, 10000));
        page->send("ping");
        // The pong must be the very next text, so the storm left no stray message in the queue. It
        // is compared as plain text, since its single quotes are not valid JSON.
        QCOMPARE(page->nextText(), QStringLiteral("{'Cmd':'pong'}"));
    }
};

QTEST_MAIN(TestChangeDevice)
#include "tst_changedevice.moc"
