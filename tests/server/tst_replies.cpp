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
        // An id of 0 and an empty name count as missing: the status form writes 999 and "NULL" in
        // their place.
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
        // Zero alone stands for a missing id, so -3 goes out as it came and is not turned into
        // 999.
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

    // What a reply leaves of its address for the next one: a sent status or data reply uses up
    // id and name, the parameter reply the id alone; a status reply no page took leaves both.
    void addressAfterAReply_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        using Form = CommandReply::Form;
        QTest::newRow("status") << int(Form::Status) << true << 0 << QString();
        // The start address is {4, "Prams"} for these rows; undelivered, a status reply hands it
        // on whole, while the data and parameter rows below use up the same parts whether
        // delivered or not.
        QTest::newRow("status to no page") << int(Form::Status) << false << 4 << "Prams";
        QTest::newRow("data") << int(Form::Data) << true << 0 << QString();
        QTest::newRow("data to no page") << int(Form::Data) << false << 0 << QString();
        QTest::newRow("params") << int(Form::Params) << true << 0 << "Prams";
        QTest::newRow("params to no page") << int(Form::Params) << false << 0 << "Prams";
    }
    void addressAfterAReply() {
        QFETCH(int, form);
        QFETCH(bool, delivered);
        QFETCH(int, id);
        QFETCH(QString, name);
        CommandReply reply;
        reply.form = CommandReply::Form(form);
        QCOMPARE(addressAfter({4, "Prams"}, reply, delivered), (ReplyAddress{id, name}));
    }

    // The reply values written for an address: the same texts as the forms above.
    void replyTextsForAnAddress() {
        QJsonObject data;
        data.insert("Code", 0);
        QCOMPARE(replyText({}, CommandReply::status(9)),
                 QByteArray(R"({"Cmd":"NULL","Code":9,"ComdId":999,"message":null})"));
        QCOMPARE(replyText({3, "GetSupportedEffects"}, CommandReply::dataReply(data)),
                 dataReplyText(3, "GetSupportedEffects", data));
        QCOMPARE(replyText({0, "Prams"}, CommandReply::params(data)),
                 QByteArray(R"({"Cmd":"Prams","CmdId":0,"data":{"Code":0}})"));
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
        // 1e300 is a whole number but does not fit an int, so it reads as 0 like the other
        // unusable values.
        QTest::newRow("huge") << QByteArray(R"({"v":1e300})") << 0;
        QTest::newRow("integral double") << QByteArray(R"({"v":3.0})") << 3;
    }
    void jsonIntReadsOnlyIntegralNumbers() {
        QFETCH(QByteArray, json);
        // value() on an absent key gives an undefined value, so the missing row takes the same way
        // to 0 as a value of the wrong type.
        QTEST(jsonInt(QJsonDocument::fromJson(json).object().value("v")), "value");
    }
};

QTEST_GUILESS_MAIN(TestReplies)
#include "tst_replies.moc"
