// The virtual keyboard's client on its write road: the request lines it makes by hand are
// the ones QJsonDocument would write, the usual reply is read without a JSON parse, and
// everything else still goes through the JSON reader.

#include "../../VirtualKeyboardFixture.h"
#include "device/FrameSender.h"
#include "device/HidDeviceRecord.h"
#include "device/hid/virtual/VirtualHidTransport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using korvelin::vkbd::KeyboardSpec;
using testsupport::VirtualKeyboardFixture;

namespace {

QByteArray viaJson(const char* op, int handle, int id, const QByteArray& data) {
    const QJsonObject object{{QStringLiteral("op"), QLatin1String(op)},
                             {QStringLiteral("handle"), handle},
                             {QStringLiteral("id"), id},
                             {QStringLiteral("data"), QString::fromLatin1(data.toHex())}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

const unsigned char* bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}

} // namespace

class TestVirtualHidTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestLineAsJsonWritesIt_data() {
        QTest::addColumn<QByteArray>("op");
        QTest::addColumn<int>("handle");
        QTest::addColumn<int>("id");
        QTest::addColumn<QByteArray>("data");
        QByteArray every(256, '\0');
        for (int i = 0; i < 256; ++i)
            every[i] = char(i);
        QByteArray frame(520, '\0');
        for (int i = 0; i < 520; ++i)
            frame[i] = char(i * 7);
        QTest::newRow("cable frame") << QByteArray("setFeature") << 3 << 1 << frame;
        QTest::newRow("every byte value") << QByteArray("write") << 0 << 99999 << every;
        QTest::newRow("one byte") << QByteArray("write") << 12 << 2147483647 << QByteArray("\x0f");
        QTest::newRow("no data") << QByteArray("setFeature") << 7 << 10 << QByteArray();
    }
    void requestLineAsJsonWritesIt() {
        QFETCH(QByteArray, op);
        QFETCH(int, handle);
        QFETCH(int, id);
        QFETCH(QByteArray, data);
        const QByteArray line = korvelin::virtualWriteRequestLine(
            op.constData(), handle, id, bytes(data), std::size_t(data.size()),
            QByteArray("left over from the last request"));
        QCOMPARE(line, viaJson(op.constData(), handle, id, data));
    }

    // Only the exact usual form is read by hand; the JSON reader takes the rest.
    void writtenReply_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("written");
        QTest::newRow("usual") << QByteArray(R"({"id":5,"written":520})") << 520;
        QTest::newRow("zero written") << QByteArray(R"({"id":5,"written":0})") << 0;
        QTest::newRow("another id") << QByteArray(R"({"id":6,"written":520})") << -1;
        QTest::newRow("id with a longer number") << QByteArray(R"({"id":55,"written":520})") << -1;
        QTest::newRow("error") << QByteArray(R"({"error":"no such handle","id":5})") << -1;
        QTest::newRow("more fields") << QByteArray(R"({"id":5,"written":520,"x":1})") << -1;
        QTest::newRow("negative") << QByteArray(R"({"id":5,"written":-1})") << -1;
        QTest::newRow("leading zero") << QByteArray(R"({"id":5,"written":0520})") << -1;
        QTest::newRow("spaces") << QByteArray(R"({"id": 5,"written":520})") << -1;
        QTest::newRow("cut short") << QByteArray(R"({"id":5,"written":520)") << -1;
        QTest::newRow("event") << QByteArray(R"({"event":"unplugged","keyboard":0})") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void writtenReply() {
        QFETCH(QByteArray, line);
        QFETCH(int, written);
        QCOMPARE(korvelin::virtualWrittenReply(line, 5), written);
    }

    // Through a running virtual keyboard: frames arrive as sent, a refused write is -1 with
    // the keyboard's own words, and the next request gets its own reply.
    void writesThroughTheKeyboard() {
        VirtualKeyboardFixture f;
        const KeyboardSpec spec = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        f.keyboards.addKeyboard(spec);
        HidDeviceRecord* record = f.open(0, 2);
        QVERIFY(record);
        record->reportId.store(quint8(spec.featureReportIds.value(0)));
        QByteArray frame(520, '\0');
        for (int i = 8; i < 518; ++i)
            frame[i] = char(i);
        // The frame sender's own step: the header goes into bytes 0..7.
        QCOMPARE(korvelin::sendCableFrame(record, reinterpret_cast<unsigned char*>(frame.data())),
                 520);
        QVERIFY(QTest::qWaitFor([&f] { return f.keyboards.reports().size() == 1; }, 2000));
        QCOMPARE(f.keyboards.reports().last().raw.value(0), frame);

        // A collection without feature reports: the keyboard refuses, in its own words.
        HidDeviceRecord* boot = f.open(0, 0);
        QVERIFY(boot);
        QCOMPARE(korvelin::hidSendFeatureReport(boot, bytes(frame), 520), -1);
        QCOMPARE(boot->lastErrorText(), QStringLiteral("no feature report"));
        // Each connection's next request gets its own reply.
        QCOMPARE(korvelin::sendCableFrame(record, reinterpret_cast<unsigned char*>(frame.data())),
                 520);
        QVERIFY(QTest::qWaitFor([&f] { return f.keyboards.reports().size() == 2; }, 2000));
    }
};

QTEST_MAIN(TestVirtualHidTransport)
#include "tst_virtualhidtransport.moc"
