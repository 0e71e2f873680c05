// Reports and queries as the virtual keyboard receives them: every lighting report decoded
// back into LED colours by the keyboard's own reading, every query answered (or not).

#include "VirtualKeyboardFixture.h"
#include "device/FrameSender.h"
#include "device/ReportPackets.h"
#include "device/ReportProtocol.h"

#include <QTest>
#include <TestSupport.h>

using namespace korvelin;
using namespace korvelin::vkbd;
using testsupport::VirtualKeyboardFixture;

namespace {

// Each LED k has its red, green and blue at 8 + 3k, behind the 8 header bytes; LEDs not listed
// stay black. LED 169, the highest used here, ends at byte 8 + 3 * 169 + 2 = 517, so it stays
// clear of byte 519, where the tests put the single-colour marker.
QByteArray frameWith(const QList<std::pair<int, quint32>>& leds) { // (LED, 0xRRGGBB)
    QByteArray frame(kFrameSize, '\0');
    for (const auto& [k, rgb] : leds) {
        frame[8 + 3 * k] = char(rgb >> 16);
        frame[9 + 3 * k] = char(rgb >> 8);
        frame[10 + 3 * k] = char(rgb);
    }
    return frame;
}
// Takes a non-const reference because sendCableFrame writes its header into the frame. data()
// detaches a shared array first, and the pointer holds only until the array is next resized or
// destroyed.
unsigned char* u(QByteArray& a) {
    return reinterpret_cast<unsigned char*>(a.data());
}

// Red is k + 1, so no two LEDs share a colour and none is black; this works for up to 255 LEDs.
// LED 0 becomes 0x0100FF, and LED 169 gets red 170, green 1183 % 256 = 159 and blue 86.
QByteArray rainbow(int leds) {
    QList<std::pair<int, quint32>> list;
    for (int k = 0; k < leds; ++k)
        list.append({k, quint32(((k + 1) << 16) | ((k * 7 % 256) << 8) | (255 - k))});
    return frameWith(list);
}

// Frame bytes of LEDs [0, count) as the keyboard decoded them.
QByteArray decoded(const ReceivedReport& r, int count) {
    return r.frame().mid(8, 3 * count);
}

// Indexes into a keyboard's collections: the cable tests open the first of these, the wireless
// tests the second.
constexpr int kCableCollection = 2;
constexpr int kWirelessCollection = 1;

} // namespace

// Apart from cableFrameDelay, the tests build their own fixture, so the keyboard's counters start
// from zero and can be compared exactly. A record from f.open is closed with hidClose while the
// fixture still lives.
class TestReportProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cableFrame_data() {
        QTest::addColumn<int>("reportId");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("single");
        QTest::newRow("report 6, rainbow") << 6 << rainbow(170) << false;
        QTest::newRow("report 9, two keys")
            << 9 << frameWith({{0, 0xFF0000}, {169, 0x0000FF}}) << false;
        // LED 0 alone has a colour and the marker sits in byte 519. On the cable the marker only
        // sets the flag: the decoded LEDs must still match the frame byte for byte, with the other
        // 169 black.
        QByteArray single = frameWith({{0, 0x336699}});
        single[519] = char(0xFF);
        QTest::newRow("single-colour marker") << 6 << single << true;
        QTest::newRow("blank") << 6 << QByteArray(kFrameSize, '\0') << false;
    }
    void cableFrame() {
        QFETCH(int, reportId);
        QFETCH(QByteArray, frame);
        QFETCH(bool, single);
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, kCableCollection);
        QVERIFY(r);
        r->reportId = quint8(reportId);
        // The copy gets a header full of 0xFF, so a header byte that sendCableFrame failed to
        // write would show up below; `frame` keeps the colours to compare with.
        QByteArray sent = frame;
        sent.replace(0, 8, QByteArray::fromHex("ffffffffffffffff")); // overwritten by the header
        QCOMPARE(sendCableFrame(r, u(sent)), 520);
        // Only byte 0 differs between the two report ids used: report 9 gives 09 08 00 00 01 00 7a
        // 01.
        QCOMPARE(
            sent.left(8),
            QByteArray::fromHex("0008000001007a01").replace(0, 1, QByteArray(1, char(reportId))));
        QVERIFY(f.keyboards.waitForReports(1, 2000));
        const ReceivedReport got = f.keyboards.reports().first();
        QCOMPARE(got.kind, ReportKind::CableFrame);
        QCOMPARE(int(got.reportId), reportId);
        QCOMPARE(got.singleColour, single);
        // The header was written in place, so the caller's buffer after the call is exactly what
        // the keyboard received.
        QCOMPARE(got.raw.first(), sent);
        QCOMPARE(decoded(got, 170), frame.mid(8, 510));
        QCOMPARE(f.keyboards.counters(0).malformed, 0);
        hidClose(r);
    }

    void cableFrameDelay() {
        // The delay is 20 ms plus the record's extraDelay, here 20 + 15 = 35; without a record the
        // plain 20 applies.
        HidDeviceRecord record;
        QCOMPARE(cableFrameDelayMs(&record), 20);
        record.extraDelay = 15;
        QCOMPARE(cableFrameDelayMs(&record), 35);
        QCOMPARE(cableFrameDelayMs(nullptr), 20);
    }

    // A collection whose feature report is not 520 bytes gets the frame cut or padded to
    // its own length: nothing is read or written past either buffer.
    void cableFrameOddFeatureLength_data() {
        QTest::addColumn<uint>("featureLength");
        QTest::addColumn<int>("result");
        QTest::newRow("shorter") << 100u << 100;
        QTest::newRow("longer") << 600u << 600;
        QTest::newRow("none") << 0u << -1;
    }
    void cableFrameOddFeatureLength() {
        QFETCH(uint, featureLength);
        QFETCH(int, result);
        VirtualKeyboardFixture f;
        KeyboardSpec spec = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        // Changed before addKeyboard, so the keyboard already has the odd length when the
        // collection is opened.
        spec.collections[kCableCollection].featureLength = featureLength;
        f.keyboards.addKeyboard(spec);
        HidDeviceRecord* r = f.open(0, kCableCollection);
        QVERIFY(r);
        r->reportId = 6;
        QByteArray frame = rainbow(170);
        QCOMPARE(sendCableFrame(r, u(frame)), result);
        // Reports of 100 or 600 bytes do reach the keyboard, which counts them as malformed and
        // not as lighting reports. With length 0 nothing is sent, so neither counter moves.
        QCOMPARE(f.keyboards.counters(0).reports, 0);
        QCOMPARE(f.keyboards.counters(0).malformed, result > 0 ? 1 : 0);
        hidClose(r);
    }

    void wirelessSingleColour() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::wireless(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, kWirelessCollection);
        QVERIFY(r);
        // LED 1 has another colour to show that only LED 0 counts here: the report carries 10 e0
        // ff and no trace of 01 02 03.
        QByteArray frame = frameWith({{0, 0x10E0FF}, {1, 0x010203}});
        frame[519] = char(0xFF);
        QCOMPARE(sendSingleColour(r, u(frame)), 20);
        QVERIFY(f.keyboards.waitForReports(1, 2000));
        const ReceivedReport got = f.keyboards.reports().first();
        QCOMPARE(got.kind, ReportKind::SingleColour);
        // The last byte is the low byte of the sum of the 19 before it: 13 + 88 + 01 + 00 + 23 +
        // 10 + e0 + ff = 0x2AE, so ae.
        QCOMPARE(got.raw.first(), QByteArray::fromHex("138801002310e0ff0000000000000000000000ae"));
        // Unlike the cable frame, this one colour is spread by the keyboard over its LEDs, so LED
        // 50 shows LED 0's colour.
        QVERIFY(got.led(50) == (Rgb{0x10, 0xE0, 0xFF}));
        hidClose(r);
    }

    void wirelessColourGroups_data() {
        // The chunk counts fit 4 bytes for a colour plus one for each LED that has it, 14 bytes to
        // a chunk. Red on five LEDs and green on one take 9 + 5 = 14 bytes, one full chunk; 129
        // colours take 129 * 5 = 645 bytes, so 47 chunks; one colour on 129 LEDs takes 133 bytes,
        // so 10.
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("chunks");
        QTest::newRow("LEDs 0..4 red, LED 10 green") << frameWith({{0, 0xFF0000},
                                                                   {1, 0xFF0000},
                                                                   {2, 0xFF0000},
                                                                   {3, 0xFF0000},
                                                                   {4, 0xFF0000},
                                                                   {10, 0x00FF00}})
                                                     << 1;
        QTest::newRow("LEDs 3 and 7 one colour") << frameWith({{3, 0x0A0B0C}, {7, 0x0A0B0C}}) << 1;
        QTest::newRow("129 colours") << rainbow(129) << 47;
        QTest::newRow("one colour everywhere") << frameWith([] {
            QList<std::pair<int, quint32>> l;
            for (int k = 0; k < 129; ++k)
                l.append({k, 0x202020});
            return l;
        }()) << 10;
        // LED 128 is the last one sent over the air. Its single group fits one chunk, and the two
        // white LEDs after it must not add to that.
        QTest::newRow("LEDs past 128 are not sent")
            << frameWith({{128, 0x000001}, {129, 0xFFFFFF}, {169, 0xFFFFFF}}) << 1;
    }
    void wirelessColourGroups() {
        QFETCH(QByteArray, frame);
        QFETCH(int, chunks);
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::wireless(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, kWirelessCollection);
        QVERIFY(r);
        QCOMPARE(sendColourGroups(r, u(frame)), chunks);
        QVERIFY(f.keyboards.waitForReports(1, 2000));
        const ReceivedReport got = f.keyboards.reports().first();
        QCOMPARE(got.kind, ReportKind::ColourGroups);
        QCOMPARE(got.raw.size(), chunks);
        // Black LEDs are in no group and must still read as black: in the first row LEDs 5 to 9
        // decode as zeros. The comparison stops at LED 128, since later LEDs are not sent.
        QCOMPARE(decoded(got, 129), frame.mid(8, 3 * 129));
        // Holds for the first row only: the other one-chunk rows leave LED 0 black, so their byte
        // 8 is zero, and their payloads are shorter than 14 bytes.
        if (chunks == 1 && frame.at(8) != 0)
            QCOMPARE(quint8(got.raw.first().at(4)), quint8(0x1E)); // 14 payload bytes
        QCOMPARE(f.keyboards.counters(0).malformed, 0);
        hidClose(r);
    }

    void blackFrameSendsNothingWireless() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::wireless(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, kWirelessCollection);
        QByteArray frame(kFrameSize, '\0');
        // Black LEDs form no group, so an all-black frame gives zero chunks and would leave the
        // old colours on the keyboard. Switching the lights off therefore needs sendWirelessBlank.
        QCOMPARE(sendColourGroups(r, u(frame)), 0);
        QCOMPARE(sendWirelessBlank(r), 20);
        QVERIFY(f.keyboards.waitForReports(1, 2000));
        const QList<ReceivedReport> got = f.keyboards.reports();
        // One report in total, which also shows that the call with the black frame sent nothing.
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().kind, ReportKind::WirelessBlank);
        // Starts with 00 where the single-colour report has 13, and carries no colour. The last
        // byte is again the sum: 88 + 01 + 23 = ac.
        QCOMPARE(got.first().raw.first(),
                 QByteArray::fromHex("00880100230000000000000000000000000000ac"));
        hidClose(r);
    }

    // The request goes out four times even when the first answer comes at once.
    void wirelessCodeQuery() {
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::wireless(QStringLiteral("0300000000bd")));
        HidDeviceRecord* r = f.open(0, kWirelessCollection);
        // The last argument chooses the way of asking: false sends wireless requests and reads
        // input reports, true uses the feature report.
        QCOMPARE(queryDeviceCode(r, QStringLiteral("0300000000bd"), false),
                 QStringLiteral("0300000000bd"));
        QCOMPARE(f.keyboards.counters(0).codeQueries, 4);
        QCOMPARE(f.keyboards.counters(0).malformed, 0);
        QCOMPARE(r->reportId.load(), quint8(0)); // stays 0 for wireless receivers
        hidClose(r);
    }

    void wirelessCodeQueryWithoutAnswer() {
        VirtualKeyboardFixture f;
        KeyboardSpec spec = KeyboardSpec::wireless(QStringLiteral("0300000000bd"));
        spec.answersQueries = false;
        f.keyboards.addKeyboard(spec);
        HidDeviceRecord* r = f.open(0, kWirelessCollection);
        // Garbage first: a short report that looks like an answer gives a zero code, no crash.
        f.keyboards.injectInputReport(0, kWirelessCollection, QByteArray::fromHex("1305"));
        // No usable answer gives twelve zeros, not an empty string. The stray report was queued
        // before the call, and it neither counts as an answer nor saves any of the four requests.
        QCOMPARE(queryDeviceCode(r, QStringLiteral("0300000000bd"), false),
                 QStringLiteral("000000000000"));
        QCOMPARE(f.keyboards.counters(0).codeQueries, 4);
        hidClose(r);
    }

    void featureCodeQuery_data() {
        // The first two digits go with the report id and the extra delay: 0a means report 9 and 15
        // ms, 03 means report 6 and none. For an 0a model cableFrameDelayMs then gives 20 + 15 =
        // 35.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("reportId");
        QTest::addColumn<int>("extraDelay");
        QTest::newRow("0a model") << "0a0000000038"
                                  << "0a0000000038" << 9 << 15;
        // The case of the code asked for does not matter, and the result comes back as the
        // keyboard spells it.
        QTest::newRow("0A asked") << "0a0000000038"
                                  << "0A0000000038" << 9 << 15;
        QTest::newRow("03 model") << "0300000000a4"
                                  << "0300000000a4" << 6 << 0;
        // The result is the code the keyboard reports, not the one asked for, so a caller has to
        // compare the two itself.
        QTest::newRow("other model answers its own code") << "0300000000cd"
                                                          << "0300000000a4" << 6 << 0;
    }
    void featureCodeQuery() {
        QFETCH(QString, code);
        QFETCH(QString, asked);
        QFETCH(int, reportId);
        QFETCH(int, extraDelay);
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(code));
        HidDeviceRecord* r = f.open(0, kCableCollection);
        QCOMPARE(queryDeviceCode(r, asked, true), code);
        QCOMPARE(int(r->reportId), reportId);
        QCOMPARE(int(r->extraDelay), extraDelay);
        // One request is enough here, against four on the wireless way.
        QCOMPARE(f.keyboards.counters(0).codeQueries, 1);
        hidClose(r);
    }

    void featureCodeQueryFailures() {
        VirtualKeyboardFixture f;
        KeyboardSpec silent = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        silent.answersQueries = false;
        f.keyboards.addKeyboard(silent);
        // At 519 bytes the feature report is one byte short of the 520 the query needs, so this
        // keyboard must not be asked at all.
        KeyboardSpec odd = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        odd.collections[kCableCollection].featureLength = 519;
        f.keyboards.addKeyboard(odd);

        HidDeviceRecord* r = f.open(0, kCableCollection);
        // The two failures look different: twelve zeros when the keyboard was asked and gave no
        // code, an empty string when it could not be asked.
        QCOMPARE(queryDeviceCode(r, QStringLiteral("0300000000a4"), true),
                 QStringLiteral("000000000000"));
        HidDeviceRecord* o = f.open(1, kCableCollection);
        QCOMPARE(queryDeviceCode(o, QStringLiteral("0300000000a4"), true), QString());
        QCOMPARE(f.keyboards.counters(1).codeQueries, 0);
        hidClose(o);

        // The keyboard dies: no answer, no hang.
        f.keyboards.stop();
        // The record stays open while its keyboard is gone, so both ways of asking run against a
        // dead device and must come back with zeros.
        QCOMPARE(queryDeviceCode(r, QStringLiteral("0300000000a4"), true),
                 QStringLiteral("000000000000"));
        QCOMPARE(queryDeviceCode(r, QStringLiteral("0300000000a4"), false),
                 QStringLiteral("000000000000"));
        QCOMPARE(queryCodeAndMode(r), QString());
        // A null record counts as one that cannot be asked, hence the empty string.
        QCOMPARE(queryDeviceCode(nullptr, QStringLiteral("0300000000a4"), true), QString());
        hidClose(r);
    }

    void codeAndMode_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("side");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<int>("expectedSide");
        // The side value is kept in mode 5 only: the keyboard offers 7 here and 4 in mode 2, and
        // the record must hold 0 both times.
        QTest::newRow("mode 1") << 1 << 7 << "Activate Audion" << 0;
        QTest::newRow("mode 5 with side") << 5 << 3 << "Activate Audion And Side" << 3;
        QTest::newRow("mode 0") << 0 << 0 << "Disbel Audion" << 0;
        QTest::newRow("mode 2, nothing logged") << 2 << 4 << "" << 0;
    }
    void codeAndMode() {
        QFETCH(int, mode);
        QFETCH(int, side);
        QFETCH(QString, logLine);
        QFETCH(int, expectedSide);
        testsupport::TempHome home;
        home.dataFolder();
        VirtualKeyboardFixture f;
        KeyboardSpec spec = KeyboardSpec::cable(QStringLiteral("0300000000a4"));
        spec.audioMode = quint8(mode);
        spec.sideMode = quint8(side);
        f.keyboards.addKeyboard(spec);
        HidDeviceRecord* r = f.open(0, kCableCollection);
        // The keyboard takes its 64-byte requests on report 9; with another id the code query
        // would go unanswered.
        r->reportId = 9;
        // A value that no row expects, so a mode the query failed to store would be noticed.
        r->audioMode = 0x77;
        QCOMPARE(queryCodeAndMode(r), QStringLiteral("0300000000a4"));
        QCOMPARE(r->deviceCode, QStringLiteral("0300000000a4"));
        QCOMPARE(int(r->audioMode), mode);
        QCOMPARE(int(r->sideMode), expectedSide);
        QCOMPARE(f.keyboards.counters(0).codeQueries, 1);
        QCOMPARE(f.keyboards.counters(0).audioModeQueries, 1);
        QCOMPARE(f.keyboards.counters(0).malformed, 0);
        const QList<QByteArray> lines = home.readLog().split('\n');
        int logged = 0;
        for (const QByteArray& line : lines) {
            if (line.startsWith("Activate Audion") || line.startsWith("Disbel Audion")) {
                ++logged;
                // The three blanks after the text matter: without them "Activate Audion" would
                // also match "Activate Audion And Side", and modes 1 and 5 could not be told
                // apart.
                QVERIFY2(line.startsWith(logLine.toUtf8() + "   "), line.constData());
            }
        }
        // Exactly one line for modes 0, 1 and 5, and none for mode 2, whose row has an empty text.
        QCOMPARE(logged, logLine.isEmpty() ? 0 : 1);
        hidClose(r);
    }

    // Wrong report id for the keyboard, or a keyboard that keeps quiet: no code, mode 0.
    void codeAndModeWithoutAnswer() {
        testsupport::TempHome home;
        VirtualKeyboardFixture f;
        f.keyboards.addKeyboard(KeyboardSpec::cable(QStringLiteral("0300000000a4")));
        HidDeviceRecord* r = f.open(0, kCableCollection);
        r->reportId = 6; // the keyboard takes its 64-byte requests on report 9
        r->audioMode = 0x77;
        f.keyboards.setAudioMode(0, 3, 0);
        QCOMPARE(queryCodeAndMode(r), QString());
        QVERIFY(r->deviceCode.isEmpty());
        QCOMPARE(int(r->audioMode), 3); // the mode query does not depend on the report id
        // The one malformed report is the code request sent on report 6.
        QCOMPARE(f.keyboards.counters(0).malformed, 1);

        f.keyboards.setAnswersQueries(0, false);
        r->reportId = 9;
        QCOMPARE(queryCodeAndMode(r), QString());
        // The 3 from the first call must not survive: a mode query without an answer resets the
        // mode to 0.
        QCOMPARE(int(r->audioMode), 0);
        hidClose(r);

        // Collections with reports under 64 bytes are not asked at all.
        HidDeviceRecord* boot = f.open(0, 0);
        QCOMPARE(queryCodeAndMode(boot), QString());
        // Both calls above asked for the mode, the second although the keyboard kept quiet; the
        // call on this collection adds nothing.
        QCOMPARE(f.keyboards.counters(0).audioModeQueries, 2);
        hidClose(boot);
    }
};

QTEST_GUILESS_MAIN(TestReportProtocol)
#include "tst_reportprotocol.moc"
