#include "server/Replies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace korvelin;

class TestReplies : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statusReply_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("done")
            << 5 << "ChangeDevice" << 0 << QString()
            << QByteArray(R"({"Cmd":"ChangeDevice","Code":0,"ComdId":5,"message":null})");
        QTest::newRow("no id, no name")
            << 0 << QString() << 10 << QStringLiteral("WebSocketServer_Parse 212 json 消息解析异常")
            << QStringLiteral(
                   R"({"Cmd":"NULL","Code":10,"ComdId":999,"message":"WebSocketServer_Parse 212 json 消息解析异常"})")
                   .toUtf8();
        QTest::newRow("43690")
            << 7 << "ChangeDevice" << 43690 << QStringLiteral("已经找到设备")
            << QStringLiteral(
                   R"({"Cmd":"ChangeDevice","Code":43690,"ComdId":7,"message":"已经找到设备"})")
                   .toUtf8();
        QTest::newRow("negative id kept")
            << -3 << "X" << 9 << QString()
            << QByteArray(R"({"Cmd":"X","Code":9,"ComdId":-3,"message":null})");
    }
    void statusReply() {
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(int, code);
        QFETCH(QString, message);
        QTEST(statusReplyText(id, name, code, message), "expected");
    }

    void dataReply() {
        QJsonObject data;
        data.insert("Back", QJsonArray{169, 170});
        data.insert("BackCurrent", 180);
        QCOMPARE(
            dataReplyText(0, "GetSupportedEffects", data),
            QByteArray(
                R"({"Cmd":"GetSupportedEffects","CmdId":9999,"Code":0,"Data":{"Back":[169,170],"BackCurrent":180},"Message":null})"));
        QCOMPARE(
            dataReplyText(12, "GetSupportedEffects", {}),
            QByteArray(
                R"({"Cmd":"GetSupportedEffects","CmdId":12,"Code":0,"Data":{},"Message":null})"));
    }

    void paramReply() {
        QJsonObject data;
        data.insert("Code", 0);
        data.insert("message", QJsonValue::Null);
        QCOMPARE(paramReplyText(0, data),
                 QByteArray(R"({"Cmd":"Prams","CmdId":0,"data":{"Code":0,"message":null}})"));
    }

    void jsonIntReadsOnlyIntegralNumbers_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("value");
        QTest::newRow("int") << QByteArray(R"({"v":42})") << 42;
        QTest::newRow("negative") << QByteArray(R"({"v":-7})") << -7;
        QTest::newRow("fraction") << QByteArray(R"({"v":1.5})") << 0;
        QTest::newRow("text") << QByteArray(R"({"v":"42"})") << 0;
        QTest::newRow("null") << QByteArray(R"({"v":null})") << 0;
        QTest::newRow("missing") << QByteArray(R"({})") << 0;
        QTest::newRow("bool") << QByteArray(R"({"v":true})") << 0;
        QTest::newRow("huge") << QByteArray(R"({"v":1e300})") << 0;
        QTest::newRow("integral double") << QByteArray(R"({"v":3.0})") << 3;
    }
    void jsonIntReadsOnlyIntegralNumbers() {
        QFETCH(QByteArray, json);
        QTEST(jsonInt(QJsonDocument::fromJson(json).object().value("v")), "value");
    }
};

QTEST_GUILESS_MAIN(TestReplies)
#include "tst_replies.moc"
