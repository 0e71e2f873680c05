// HidDeviceRecord and its primitives over the virtual keyboard's socket (and, where the
// bytes leaving the record must be seen before any peer pads them, a recording transport).

#include "VirtualKeyboardFixture.h"
#include "device/FrameSender.h"
#include "device/HidDeviceRecord.h"
#include "device/ReportPackets.h"
#include "device/ReportProtocol.h"

#include <QTest>
#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace korvelin;
using namespace korvelin::vkbd;
using testsupport::VirtualKeyboardFixture;

namespace {

// Records what reaches the connection, exactly as the record hands it over.
class RecordingTransport : public HidTransport {
public:
    // The log is held by shared_ptr because the connection is moved into the record. The test
    // keeps its own pointer and can read what was written without reaching into the record.
    struct Shared {
        QList<QByteArray> writes;
    };
    explicit RecordingTransport(std::shared_ptr<Shared> shared, HidReportLengths lengths)
        : m_shared(std::move(shared)), m_lengths(lengths) {}
    bool init() override { return true; }
    QList<HidDeviceInfo> enumerate(quint16, quint16) override { return {}; }
    // Any path opens, and every connection appends to the same log. The lengths given to the
    // constructor become those of the opened collection, so a test chooses the report size that
    // the record pads to.
    HidOpenedCollection open(const QString&, QString*) override {
        struct Connection : HidConnection {
            std::shared_ptr<Shared> shared;
            // The bytes are copied, so the log stays right if the caller reuses its buffer.
            // Returning n reports a complete write, which lets the length the record handed over
            // show up in hidWrite's own result.
            int write(const unsigned char* d, size_t n) override {
                shared->writes.append(QByteArray(reinterpret_cast<const char*>(d), qsizetype(n)));
                return int(n);
            }
            int read(unsigned char*, size_t, int) override { return 0; }
            int sendFeature(const unsigned char*, size_t n) override { return int(n); }
            int getFeature(unsigned char*, size_t n) override { return int(n); }
            QString lastError() const override { return {}; }
        };
        auto c = std::make_unique<Connection>();
        c->shared = m_shared;
        HidOpenedCollection opened;
        opened.connection = std::move(c);
        opened.lengths = m_lengths;
        return opened;
    }
    quint32 instanceNumber(const QString&) override { return 0; }

private:
    std::shared_ptr<Shared> m_shared;
    HidReportLengths m_lengths;
};

// The pointer is good only while the array lives and is not changed, so callers keep the array in
// a named variable across the write.
const unsigned char* u(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}

} // namespace

// Each test that needs a keyboard builds its own fixture, so handle counts, report counters and
// instance numbers start afresh and no test depends on the one before it.
class TestHidDeviceRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void openReadsEverything() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, 2);
        QVERIFY(r);
        QCOMPARE(r->validity.load(), HidDeviceRecord::kValidMarker);
        QVERIFY(r->blocking);
        QCOMPARE(r->inputReportLength, 64u);
        QCOMPARE(r->outputReportLength, quint16(64));
        QCOMPARE(r->featureReportLength, quint16(520));
        QCOMPARE(r->versionNumber, quint16(0x0105));
        // Length and version checks cover one collection, but this number belongs to the
        // interface: the sibling opened below must report the same value, and collection 0 a
        // different one.
        QCOMPARE(r->instanceNumber, 0x2f1c3d5u); // shared by the interface's collections
        QCOMPARE(r->pathVid, quint16(0x1209));
        QCOMPARE(r->pathPid, quint16(0x0007));
        QCOMPARE(r->productName, QStringLiteral("Tovix Keyboard"));
        // Opening does not find out the report id, the link kind or the device code. They start as
        // 0, unknown and empty, and other code sets them later.
        QCOMPARE(r->reportId.load(), quint8(0));
        QCOMPARE(r->linkKind.load(), HidDeviceRecord::kLinkUnknown);
        QVERIFY(r->deviceCode.isEmpty());
        QString product;
        // The last argument caps the text: the name has 14 characters and a limit of 5 keeps the
        // first five. The return value is 0 for success, not a length.
        QCOMPARE(hidGetProductString(r, &product, 5), 0);
        QCOMPARE(product, QStringLiteral("Tovix"));

        HidDeviceRecord* sibling = f.open(0, 1);
        QVERIFY(sibling);
        QCOMPARE(sibling->instanceNumber, r->instanceNumber);
        HidDeviceRecord* boot = f.open(0, 0);
        QVERIFY(boot);
        QVERIFY(boot->instanceNumber != r->instanceNumber);
        // Three records are open here, yet the count is 1 because handles are counted for each
        // collection separately.
        QCOMPARE(f.keyboards.openHandleCount(0, 2), 1);
        for (HidDeviceRecord* record : {r, sibling, boot})
            QCOMPARE(hidClose(record), 0);
        QCOMPARE(f.keyboards.openHandleCount(0, 2), 0);
    }

    void openRefusals_data() {
        QTest::addColumn<QString>("path");
        // The path has the usual shape, but no keyboard in the fixture carries product id 9999, so
        // the lookup has to fail rather than the parsing.
        QTest::newRow("unknown path")
            << QStringLiteral("\\\\?\\hid#vid_1209&pid_9999#7&1&0&0000#{x}");
        QTest::newRow("empty") << QString();
        QTest::newRow("600 characters") << QString(600, QLatin1Char('#'));
    }
    void openRefusals() {
        QFETCH(QString, path);
        VirtualKeyboardFixture f;
        // A keyboard is plugged in on purpose, so a refusal is due to the path and not to an empty
        // bus.
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        QVERIFY(!hidOpenPath(f.transport, path));
    }

    // Report lengths past 16 bits come from a broken peer: the collection is refused
    // rather than buffers sized from them.
    void oversizedReportLengthsRefused_data() {
        QTest::addColumn<uint>("input");
        QTest::addColumn<uint>("output");
        QTest::addColumn<uint>("feature");
        // Each of the first three rows pushes a single length over the limit. 0x10000 is one past
        // 65535 and would become 0 if it were simply cut to 16 bits; 70000 would become 4464.
        QTest::newRow("input") << 0x10000u << 64u << 520u;
        QTest::newRow("output") << 64u << 0xFFFFFFFFu << 520u;
        QTest::newRow("feature") << 64u << 64u << 70000u;
        // The boundary itself: 65535 in all three places still fits and must open.
        QTest::newRow("largest accepted") << 0xFFFFu << 0xFFFFu << 0xFFFFu;
    }
    void oversizedReportLengthsRefused() {
        QFETCH(uint, input);
        QFETCH(uint, output);
        QFETCH(uint, feature);
        VirtualKeyboardFixture f;
        KeyboardSpec spec = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        // Collection 2 is the one opened below, so only its lengths are changed.
        spec.collections[2].inputLength = input;
        spec.collections[2].outputLength = output;
        spec.collections[2].featureLength = feature;
        f.keyboards.addKeyboard(spec);
        HidDeviceRecord* r = f.open(0, 2);
        QCOMPARE(r != nullptr, input <= 0xFFFF && output <= 0xFFFF && feature <= 0xFFFF);
        // A refused collection must not leave its handle open. The lengths are known only after
        // the open succeeded, so the refusal has to close it again.
        QCOMPARE(f.keyboards.openHandleCount(0, 2), r ? 1 : 0);
        if (r)
            hidClose(r);
    }

    // Every primitive: -1 without a record, -2 for a closed one, nothing sent.
    void missingAndClosedRecords() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, 2);
        QVERIFY(r);
        QCOMPARE(hidClose(r), 0);
        // Closing clears the marker but leaves the memory in place, which is what allows the calls
        // below to pass the closed record and get -2.
        QCOMPARE(r->validity.load(), 0u);
        QVERIFY(!isValidRecord(r));

        unsigned char buffer[520] = {};
        QString text;
        QCOMPARE(hidWrite(nullptr, buffer, 64), -1);
        QCOMPARE(hidWrite(r, buffer, 64), -2);
        QCOMPARE(hidReadTimeout(nullptr, buffer, 64, 0), -1);
        QCOMPARE(hidReadTimeout(r, buffer, 64, 0), -2);
        QCOMPARE(hidSendFeatureReport(nullptr, buffer, 520), -1);
        QCOMPARE(hidSendFeatureReport(r, buffer, 520), -2);
        QCOMPARE(hidGetFeatureReport(nullptr, buffer, 520), -1);
        QCOMPARE(hidGetFeatureReport(r, buffer, 520), -2);
        QCOMPARE(hidGetProductString(nullptr, &text), -1);
        QCOMPARE(hidGetProductString(r, &text), -2);
        QCOMPARE(hidClose(nullptr), -1);
        // A second close is an ordinary refusal, not a double free, so -2 comes back as from the
        // other primitives.
        QCOMPARE(hidClose(r), -2);
        // The frame senders hand the record's -2 on to their caller instead of turning it into a
        // general failure.
        QCOMPARE(sendCableFrame(r, buffer), -2);
        QCOMPARE(sendColourGroups(r, buffer), -2);
        QCOMPARE(sendWirelessBlank(r), -2);
        QCOMPARE(sendSingleColour(r, buffer), -2);
        // Both counters are checked: a report that arrived damaged would count as malformed and
        // would not show in the first one.
        QCOMPARE(f.keyboards.counters(0).reports, 0);
        QCOMPARE(f.keyboards.counters(0).malformed, 0);
    }

    // A closed record's memory stays readable for a long while: a late holder reads a
    // cleared marker, even after many more records came and went.
    void closedRecordStaysReadable() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        HidDeviceRecord* old = f.open(0, 2);
        QVERIFY(old);
        hidClose(old);
        // Twenty further records give the allocator ample chance to hand out the old address again
        // if the closed record had been freed.
        for (int i = 0; i < 20; ++i) {
            HidDeviceRecord* r = f.open(0, 2);
            QVERIFY(r);
            // If a new record took over the address, the late holder would find a valid marker
            // there and write to a device it never opened.
            QVERIFY(r != old);
            hidClose(r);
        }
        unsigned char frame[520] = {};
        QCOMPARE(sendCableFrame(old, frame), -2);
    }

    void shortWritesAreZeroPadded() {
        auto shared = std::make_shared<RecordingTransport::Shared>();
        RecordingTransport transport(shared, HidReportLengths{20, 20, 0});
        // The recording transport ignores the path, so any text will do.
        const HidDevicePtr record = hidOpenPath(transport, QStringLiteral("x"));
        HidDeviceRecord* r = record.get();
        QVERIFY(r);
        const QByteArray head = QByteArray::fromHex("1388010023");
        // Five bytes go in and the result is 20: the return value counts the padded report, not
        // the bytes the caller supplied. The log must show the five bytes followed by 15 zeros.
        QCOMPARE(hidWrite(r, u(head), head.size()), 20);
        const QByteArray longer(25, char(0x11));
        // A write of 25 bytes exceeds the 20-byte report and goes through whole, since padding
        // only ever adds bytes.
        QCOMPARE(hidWrite(r, u(longer), longer.size()), 25);
        // A null pointer with length 0 is a valid request for a report made of zeros alone.
        QCOMPARE(hidWrite(r, nullptr, 0), 20);
        QCOMPARE(shared->writes.size(), 3);
        QCOMPARE(shared->writes[0], head + QByteArray(15, '\0'));
        QCOMPARE(shared->writes[1], longer); // never cut
        QCOMPARE(shared->writes[2], QByteArray(20, '\0'));
        hidClose(r);
    }

    void readDropsLeadingZeroReportId() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::wireless(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, 1);
        QVERIFY(r);
        // Both reports are queued before the first read, so the reads below must return them one
        // at a time and in this order.
        f.keyboards.injectInputReport(0, 1, QByteArray::fromHex("00aabbcc"));
        f.keyboards.injectInputReport(0, 1, QByteArray::fromHex("13050102030405060708"));
        unsigned char buffer[64];
        // Four bytes were injected and three arrive, because the leading zero is dropped.
        QCOMPARE(hidReadTimeout(r, buffer, sizeof buffer, 1000), 3);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 3), QByteArray::fromHex("aabbcc"));
        // This report starts with 13, which is not zero, so its first byte stays. Only 4 of its 10
        // bytes fit the limit.
        QCOMPARE(hidReadTimeout(r, buffer, 4, 1000), 4); // at most n bytes
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 4), QByteArray::fromHex("13050102"));
        // The six bytes cut off above are gone: the next read waits for a new report and does not
        // continue the old one. A time-out gives 0, which is different from the -1 of a lost
        // device.
        QCOMPARE(hidReadTimeout(r, buffer, sizeof buffer, 20), 0); // nothing within the time-out
        hidClose(r);
    }

    void isWirelessLink_data() {
        QTest::addColumn<int>("linkKind");
        QTest::addColumn<int>("outputLength");
        QTest::addColumn<bool>("wireless");
        // A known kind decides alone: kind 1 stays a cable even with a 20-byte output report, and
        // kinds 2 and 3 are wireless whatever the length.
        QTest::newRow("cable") << 1 << 20 << false;
        QTest::newRow("wireless") << 2 << 64 << true;
        QTest::newRow("wireless, silent") << 3 << 0 << true;
        // Only kind 0 falls back to the output length, and there 20 bytes alone means wireless.
        QTest::newRow("unknown, 20-byte output") << 0 << 20 << true;
        QTest::newRow("unknown, 64-byte output") << 0 << 64 << false;
        QTest::newRow("unknown, other output") << 0 << 33 << false;
        // An unexpected kind does not use the fallback, so 7 with 20 bytes is not wireless
        // although 0 with 20 bytes is.
        QTest::newRow("kind out of range") << 7 << 20 << false;
    }
    void isWirelessLink() {
        QFETCH(int, linkKind);
        QFETCH(int, outputLength);
        QFETCH(bool, wireless);
        // The record is filled in by hand and never opened; the decision rests on these two
        // fields.
        HidDeviceRecord record;
        record.linkKind = quint8(linkKind);
        record.outputReportLength = quint16(outputLength);
        // The namespace is spelled out because the test slot has the same name and would hide the
        // function.
        QCOMPARE(korvelin::isWirelessLink(&record), wireless);
        QVERIFY(!korvelin::isWirelessLink(nullptr));
    }

    void setDeviceCodeCopies() {
        HidDeviceRecord record;
        QString code = QStringLiteral("0300000000a4");
        setDeviceCode(&record, code);
        // Changing the caller's string afterwards must not reach the record, which would happen if
        // the record kept a reference to it.
        code[0] = QLatin1Char('f');
        QCOMPARE(record.deviceCode, QStringLiteral("0300000000a4"));
        setDeviceCode(nullptr, code); // no crash
    }

    void listPresentInstances() {
        VirtualKeyboardFixture f;
        KeyboardSpec cable = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        const int first = f.keyboards.addKeyboard(cable);
        f.keyboards.addKeyboard(KeyboardSpec::wireless(QStringLiteral("0300000000bd")));
        const int second = f.keyboards.addKeyboard(cable);
        // Each keyboard adds two numbers although it has more collections than that, because
        // collections of one interface share a number and it is listed once. The middle keyboard
        // has product id 0x0008 and is left out.
        const QList<quint32> expected{0x2f1c3d4, 0x2f1c3d5, 0x2f1e3d4, 0x2f1e3d5};
        QCOMPARE(korvelin::listPresentInstances(f.transport, 0x1209, 0x0007), expected);
        QCOMPARE(korvelin::listPresentInstances(f.transport, 0x1209, 0x0008),
                 (QList<quint32>{0x2f1d3d4, 0x2f1d3d5}));
        // Zero for both ids matches any device: three keyboards with two numbers each make 6.
        QCOMPARE(korvelin::listPresentInstances(f.transport, 0, 0).size(), 6);
        f.keyboards.unplug(first);
        QCOMPARE(korvelin::listPresentInstances(f.transport, 0x1209, 0x0007),
                 (QList<quint32>{0x2f1e3d4, 0x2f1e3d5}));
        f.keyboards.unplug(second);
        QVERIFY(korvelin::listPresentInstances(f.transport, 0x1209, 0x0007).isEmpty());
    }

    // Unplugged, or the virtual keyboard gone altogether: -1 at once, no hang, the reason kept.
    void keyboardGoesAway() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000bd")));
        HidDeviceRecord* unplugged = f.open(0, 2);
        HidDeviceRecord* dying = f.open(1, 2);
        QVERIFY(unplugged && dying);
        unsigned char frame[520] = {};

        // Only the first keyboard goes. The second record must keep sending, which shows that
        // losing one device does not break the others.
        f.keyboards.unplug(0);
        QCOMPARE(sendCableFrame(unplugged, frame), -1);
        QCOMPARE(unplugged->lastErrorText(), QStringLiteral("device removed"));
        QCOMPARE(sendCableFrame(dying, frame), 520);

        f.keyboards.stop();
        QCOMPARE(sendCableFrame(dying, frame), -1);
        // The read is allowed 1000 ms, but a lost connection must give -1 and not the 0 of a
        // time-out, or a caller would go on polling a dead device.
        QCOMPARE(hidReadTimeout(dying, frame, 64, 1000), -1);
        QVERIFY(!dying->lastErrorText().isEmpty());
        // Listing without a peer gives an empty list, the same answer as when no keyboard is
        // plugged in.
        QVERIFY(korvelin::listPresentInstances(f.transport, 0, 0).isEmpty());
        QVERIFY(!f.open(1, 2));
        // Both records are still valid although their devices are gone, so the owner has to close
        // them and the close succeeds.
        QCOMPARE(hidClose(unplugged), 0);
        QCOMPARE(hidClose(dying), 0);
    }

    // A virtual keyboard that is alive but stops answering: the first request gives up after
    // the grace time, every later one fails at once.
    void silentKeyboard() {
        QTemporaryDir dir;
        const QByteArray path = dir.filePath(QStringLiteral("silent.sock")).toLocal8Bit();
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroing the address also terminates the path, because the copy below leaves out the
        // closing zero byte.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 1), 0);
        // The peer needs its own thread: accept and recv block here while the test thread waits
        // inside hidOpenPath for the reply.
        std::thread peer([listener] {
            const int fd = ::accept(listener, nullptr, nullptr);
            char buffer[4096];
            bool answered = false;
            // The loop keeps reading without answering, so the sender sees a live connection. It
            // ends when the other side closes and recv returns 0.
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                if (!answered) { // the open request; nothing after it is answered
                    const char reply[] = R"({"id":1,"handle":1,"inputLength":20,"outputLength":20,)"
                                         R"("featureLength":0,"product":"mute","release":1})"
                                         "\n";
                    // One byte less than the array size leaves out the string's terminating zero,
                    // so the reply ends with its newline.
                    answered = ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) > 0;
                }
            }
            ::close(fd);
        });
        VirtualHidTransport transport(QString::fromLocal8Bit(path));
        const HidDevicePtr record = hidOpenPath(transport, QStringLiteral("any"));
        HidDeviceRecord* r = record.get();
        QVERIFY(r);
        QCOMPARE(r->productName, QStringLiteral("mute"));
        const QByteArray blank = QByteArray::fromHex("00880100230000000000000000000000000000ac");
        // The peer has read this report but sends no reply, so the write waits out the grace time
        // and then fails.
        QCOMPARE(hidWrite(r, u(blank), blank.size()), -1);
        QCOMPARE(r->lastErrorText(), QStringLiteral("virtual keyboard did not answer"));
        unsigned char buffer[20];
        // The error text changes from a missing answer to a closed connection: the first failure
        // shut the connection, so this read fails without another wait.
        QCOMPARE(hidReadTimeout(r, buffer, sizeof buffer, 20), -1);
        QCOMPARE(r->lastErrorText(), QStringLiteral("virtual keyboard connection closed"));
        QCOMPARE(hidClose(r), 0);
        // The peer leaves its loop only once the connection has dropped, so joining has to come
        // after the close.
        peer.join();
        ::close(listener);
    }

    // The draw thread may be writing a frame while the GUI thread closes the record.
    void closeWhileAnotherThreadWrites() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, 2);
        QVERIFY(r);
        r->reportId = 6;
        std::atomic<int> sent{0};
        std::atomic<int> refused{0};
        std::thread drawer([&] {
            unsigned char frame[520] = {};
            frame[8] = 0x7F;
            // The loop ends at the first -2, so the thread stops by itself once the record is
            // closed. Other results are not counted and are tried again.
            while (refused.load() == 0) {
                const int result = sendCableFrame(r, frame);
                if (result == 520)
                    ++sent;
                else if (result == -2)
                    ++refused;
            }
        });
        // Waiting for three frames makes sure the close below lands in the middle of running
        // writes and not before the first one.
        QTRY_VERIFY(sent.load() >= 3);
        QCOMPARE(hidClose(r), 0);
        // The thread uses the counters and the record by reference, so it must end before they are
        // compared and before the fixture goes.
        drawer.join();
        QCOMPARE(refused.load(), 1);
        // Each frame reported as sent was received once. A write that meets the close is either
        // finished whole or refused, never cut in half.
        QCOMPARE(f.keyboards.counters(0).reports, sent.load());
        QCOMPARE(f.keyboards.counters(0).malformed, 0);
    }
};

// The tests need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestHidDeviceRecord)
#include "tst_hiddevicerecord.moc"
