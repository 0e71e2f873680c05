#include "FrameSendKit.h"

#include "effects/QAudioEffctBass.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace sendtest;

namespace {

// Adjacent string literals join before the call, so a caller can split a report by field: "0a141e"
// and "020307" become six bytes.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// A 20-byte report: the given leading bytes, zeros, and the sum of bytes 0..18 in byte 19.
QByteArray report20(const QByteArray& head) {
    // The last argument cuts a longer head to 20 bytes, so the result has that size for any input.
    QByteArray report = head.leftJustified(20, '\0', true);
    // The sum wraps at 256. In the "two colours" report below, bytes 0 to 18 add up to 0x2D2, so
    // byte 19 becomes 0xD2. Byte 19 itself stays out of the sum.
    quint8 sum = 0;
    for (int i = 0; i < 19; ++i)
        sum = quint8(sum + quint8(report[i]));
    report[19] = char(sum);
    return report;
}

// Turns an LED number into the byte offset that setKey takes: LED 0 starts at byte 8, LED 130 at
// byte 398.
void setLed(QAudioEffctBass& effect, int led, quint8 r, quint8 g, quint8 b) {
    effect.setKey(8 + 3 * led, r, g, b);
}

} // namespace

class TestEffectBase : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wheelEntries_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("first") << 0 << QColor(0, 5, 255);
        QTest::newRow("cyan") << 21 << QColor(0, 255, 255);
        QTest::newRow("green") << 43 << QColor(0, 255, 0);
        QTest::newRow("yellow") << 70 << QColor(255, 255, 0);
        // Entries 86 and 87 sit on either side of red: green has fallen to 10 in one and blue
        // starts at 5 in the next, so no entry between them is pure red.
        QTest::newRow("before red") << 86 << QColor(255, 10, 0);
        QTest::newRow("after red") << 87 << QColor(255, 0, 5);
        QTest::newRow("magenta") << 107 << QColor(255, 0, 255);
        QTest::newRow("last") << 127 << QColor(5, 0, 255);
    }
    void wheelEntries() {
        QFETCH(int, index);
        QFETCH(QColor, colour);
        QAudioEffctBass effect;
        effect.buildWheel();
        QCOMPARE(effect.wheel.size(), 128);
        QCOMPARE(effect.wheelColour(quint8(index)), colour);
        QCOMPARE(effect.wheelColour(quint8(index)).alpha(), 255);
    }

    void wheelPastTheEndIsBlack() {
        QAudioEffctBass effect;
        effect.buildWheel();
        // The wheel ends at index 127, yet the index type reaches 255, so the lookup has to answer
        // for values such as 200 as well as for a wheel that was not built.
        const QColor past = effect.wheelColour(200);
        QCOMPARE(past.red(), 0);
        QCOMPARE(past.green(), 0);
        QCOMPARE(past.blue(), 0);
        QAudioEffctBass empty;
        QCOMPARE(empty.wheelColour(0).red(), 0);
    }

    void rotateWheel() {
        QAudioEffctBass effect;
        effect.buildWheel();
        const QList<QColor> original = effect.wheel;
        // A turn moves entries towards the front and those pushed off come back at the end: old
        // entry 50 becomes 0, old 127 becomes 77, and old 0 follows at 78.
        effect.rotateWheel(50);
        QCOMPARE(effect.wheel.size(), 128);
        QCOMPARE(effect.wheel.first(), original.at(50));
        QCOMPARE(effect.wheel.at(77), original.at(127));
        QCOMPARE(effect.wheel.at(78), original.at(0));
        QCOMPARE(effect.wheel.last(), original.at(49));
        // 50 + 78 = 128, one full turn, so the original order must return with no entry lost or
        // doubled.
        effect.rotateWheel(78);
        QCOMPARE(effect.wheel, original);

        QAudioEffctBass empty;
        // A wheel that was not built has size 0, so the turn must cope with having no length to
        // wrap at.
        empty.rotateWheel(10);
        QVERIFY(empty.wheel.isEmpty());
    }

    void colourSettings() {
        QAudioEffctBass effect;
        effect.setColour(QColor(200, 100, 7));
        effect.setColorTyp(0);
        QCOMPARE(effect.colour[0].load(), quint8(200));
        QCOMPARE(effect.colour[1].load(), quint8(100));
        QCOMPARE(effect.colour[2].load(), quint8(7));
        QCOMPARE(effect.colorTyp.load(), quint8(0));
    }

    void setKeyStaysInsideTheFrame() {
        QAudioEffctBass effect;
        effect.setKey(516, 1, 2, 3);
        effect.setKey(517, 9, 9, 9);
        effect.setKey(-1, 9, 9, 9);
        const QByteArray frame(reinterpret_cast<const char*>(effect.frame.data()), 520);
        QCOMPARE(frame.right(4), hex("01020300"));
        QCOMPARE(frame.count('\x09'), 0);
    }

    void parseKeyList_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("keepNegative");
        QTest::addColumn<QList<qint16>>("keys");
        QTest::newRow("plain") << "23,20,17,14,11,8" << false
                               << QList<qint16>{23, 20, 17, 14, 11, 8};
        // A negative entry stands for a hole in the layout. It is dropped, or kept as -1 when the
        // caller needs positions to line up.
        QTest::newRow("hole dropped") << "41,-1,35" << false << QList<qint16>{41, 35};
        QTest::newRow("hole kept") << "41,-1,35" << true << QList<qint16>{41, -1, 35};
        QTest::newRow("spaces") << " -1, 197 ,8" << false << QList<qint16>{197, 8};
        // An empty piece after a comma counts as key 0, whereas wholly empty text gives an empty
        // list. The two must not be merged into one rule.
        QTest::newRow("trailing comma gives 0") << "8,11," << false << QList<qint16>{8, 11, 0};
        QTest::newRow("empty text has no key") << "" << false << QList<qint16>{};
        QTest::newRow("not a number gives 0") << "x,14" << false << QList<qint16>{0, 14};
        QTest::newRow("last key of the frame") << "516" << false << QList<qint16>{516};
        QTest::newRow("past the frame dropped") << "517,600,14" << false << QList<qint16>{14};
        // The range check also applies to numbers too big for qint16: 70000 must become the hole
        // -1, not a wrapped key number.
        QTest::newRow("past the frame kept as hole") << "70000,8" << true << QList<qint16>{-1, 8};
    }
    void parseKeyList() {
        QFETCH(QString, text);
        QFETCH(bool, keepNegative);
        QTEST(QAudioEffctBass::parseKeyList(text, keepNegative), "keys");
    }

    void readKeySection() {
        QTemporaryDir dir;
        const QString path = dir.filePath("layout.ini");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The text mixes the forms a layout may have: a byte order mark, CRLF line ends, quoted
        // lists, and the unquoted 59,38, which QSettings returns as a string list instead of one
        // string.
        file.write("\xEF\xBB\xBF[Key_Rows]\r\nIndex_numble=4\r\nRowButton_1=\"23,20,17\"\r\n"
                   "RowButton_2=\"41,-1, 35\"\r\nRowButton_4=59,38\r\nRowButton_5=\"1,2\"\r\n");
        // Closing flushes the buffered text, so that QSettings finds the whole file on disk.
        file.close();
        QSettings layout(path, QSettings::IniFormat);
        const QAudioEffctBass::KeyGrouping rows =
            QAudioEffctBass::readKeySection(layout, QStringLiteral("Key_Rows"));
        // Entry 3 is missing (no keys); entry 5 lies beyond the count.
        const QAudioEffctBass::KeyGrouping expected{{23, 20, 17}, {41, 35}, {}, {59, 38}};
        // Entry numbers start at 1 and list positions at 0. The missing entry 3 keeps an empty
        // place, so entry 4 still lands at position 3.
        QCOMPARE(rows, expected);
        QCOMPARE(QAudioEffctBass::readKeySection(layout, QStringLiteral("Nothing")).size(), 0);
    }

    // Cable: the page gets the frame as drawn, the keyboard one feature report with the header.
    void cableFrame_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("report id 6") << int(Link::Cable)
                                     << hex("060800000100"
                                            "7a01");
        QTest::newRow("report id 9") << int(Link::CableExtraDelay)
                                     << hex("090800000100"
                                            "7a01");
    }
    void cableFrame() {
        QFETCH(int, link);
        QFETCH(QByteArray, header);
        TestKeyboard keyboard{Link(link)};
        QAudioEffctBass effect;
        PageMirror page;
        page.attach(keyboard.sender);
        setLed(effect, 0, 1, 2, 3);
        setLed(effect, 130, 4, 5, 6); // beyond what a wireless receiver takes
        const QByteArray drawn(reinterpret_cast<const char*>(effect.frame.data()), 520);

        keyboard.sender.sendFrame(effect.frame);

        QCOMPARE(page.all(), QList<QByteArray>{drawn});
        const QList<SentReport> sent = keyboard.log->all();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].kind, SentReport::Feature);
        QCOMPARE(sent[0].bytes.size(), 520);
        QCOMPARE(sent[0].bytes.left(8), header);
        QCOMPARE(sent[0].bytes.mid(8), drawn.mid(8));
        // The header goes into the frame itself.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(effect.frame.data()), 8), header);
    }

    void wirelessFrame_data() {
        QTest::addColumn<QList<QList<int>>>("leds"); // led, r, g, b
        QTest::addColumn<bool>("singleColour");
        QTest::addColumn<QList<QByteArray>>("reports");
        QTest::newRow("two keys of one colour")
            << QList<QList<int>>{{3, 10, 20, 30}, {7, 10, 20, 30}} << false
            << QList<QByteArray>{report20(hex("1388010016"
                                              "0a141e"
                                              "020307"))};
        QTest::newRow("two colours")
            << QList<QList<int>>{{0, 255, 0, 0}, {1, 255, 0, 0}, {2, 255, 0, 0},
                                 {3, 255, 0, 0}, {4, 255, 0, 0}, {10, 0, 255, 0}}
            << false
            << QList<QByteArray>{report20(hex("138801001e"
                                              "ff0000"
                                              "05"
                                              "0001020304"
                                              "00ff00"
                                              "01"
                                              "0a"))};
        QTest::newRow("all black") << QList<QList<int>>{} << false << QList<QByteArray>{};
        QTest::newRow("keys past LED 128 never go")
            << QList<QList<int>>{{129, 1, 1, 1}, {160, 1, 1, 1}} << false << QList<QByteArray>{};
        QTest::newRow("single colour") << QList<QList<int>>{{0, 9, 8, 7}, {5, 1, 1, 1}} << true
                                       << QList<QByteArray>{report20(hex("1388010023"
                                                                         "090807"))};
    }
    void wirelessFrame() {
        QFETCH(QList<QList<int>>, leds);
        QFETCH(bool, singleColour);
        QFETCH(QList<QByteArray>, reports);
        TestKeyboard keyboard(Link::Wireless);
        QAudioEffctBass effect;
        PageMirror page;
        page.attach(keyboard.sender);
        for (const QList<int>& led : leds)
            setLed(effect, led[0], quint8(led[1]), quint8(led[2]), quint8(led[3]));
        if (singleColour)
            effect.frame[519] = 0xFF;
        const QByteArray drawn(reinterpret_cast<const char*>(effect.frame.data()), 520);

        keyboard.sender.sendFrame(effect.frame);

        QCOMPARE(page.all(), QList<QByteArray>{drawn});
        QList<QByteArray> sent;
        for (const SentReport& report : keyboard.log->all()) {
            QCOMPARE(report.kind, SentReport::Output);
            sent.append(report.bytes);
        }
        QCOMPARE(sent, reports);
    }

    // 129 LEDs of 129 colours: 645 bytes of stream in 47 chunks, the last of one byte.
    void wirelessColourGroupsChunking() {
        TestKeyboard keyboard(Link::Wireless);
        QAudioEffctBass effect;
        // The red value is led + 1, so that LED 0 is not black and no two LEDs share a colour.
        // Each one then needs its own group of 3 + 1 + 1 bytes.
        for (int led = 0; led < 129; ++led)
            setLed(effect, led, quint8(led + 1), 0, 0);
        // On AMD processors every chunk is followed by 13 ms.
        keyboard.sender.setAmdProcessor(true);
        QList<int> pauses;
        // The replacement records each pause instead of waiting, which spares the test 47 times 13
        // ms.
        keyboard.sender.setSleeper([&pauses](int ms) { pauses.append(ms); });
        keyboard.sender.sendFrame(effect.frame);
        const QList<SentReport> sent = keyboard.log->all();
        QCOMPARE(sent.size(), 47);
        QCOMPARE(pauses, QList<int>(47, 13));
        QByteArray stream;
        for (int i = 0; i < sent.size(); ++i) {
            const QByteArray& report = sent[i].bytes;
            QCOMPARE(report.size(), 20);
            QCOMPARE(quint8(report[0]), quint8(0x13));
            QCOMPARE(quint8(report[1]), quint8(0x88));
            QCOMPARE(int(report[2]), 47);
            QCOMPARE(int(report[3]), i);
            const int length = quint8(report[4]) - 0x10;
            // 46 full chunks carry 644 of the 645 bytes, leaving one for the last. Groups may
            // therefore straddle two chunks and can be read only after the payloads are joined.
            QCOMPARE(length, i == 46 ? 1 : 14);
            // Rebuilding the report from its first 19 bytes recomputes the checksum, so equality
            // proves byte 19 correct.
            QCOMPARE(report20(report.left(19)), report);
            stream += report.mid(5, length);
        }
        QCOMPARE(stream.size(), 645);
        // The order of the groups is left open. The set only shows that each LED came once: 129
        // groups with 129 distinct numbers.
        QSet<int> ledsSeen;
        for (int at = 0; at < stream.size(); at += 5) {
            QCOMPARE(int(stream[at + 3]), 1);
            const int led = quint8(stream[at + 4]);
            QCOMPARE(int(quint8(stream[at])), led + 1);
            ledsSeen.insert(led);
        }
        QCOMPARE(ledsSeen.size(), 129);
    }

    void nothingWithoutDevice() {
        QAudioEffctBass effect;
        korvelin::FrameSender unbound;
        PageMirror page;
        page.attach(unbound);
        unbound.sendFrame(effect.frame);
        unbound.sendBlank();
        QCOMPARE(page.size(), 0);
        QVERIFY(!unbound.wireless());
    }

    void blank_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<SentReport::Kind>("kind");
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QByteArray>("mirrored");
        // The keyboard's report carries the header in front of 512 zeros, while the page gets 520
        // zeros without it.
        QTest::newRow("cable") << int(Link::Cable) << SentReport::Feature
                               << hex("0608000001007a01") + QByteArray(512, '\0')
                               << QByteArray(520, '\0');
        // The report is the single-colour form (0x23) with black as its colour, but starts with
        // 0x00 instead of 0x13. The page gets the word "clear" padded to the usual 520 bytes.
        QTest::newRow("wireless") << int(Link::Wireless) << SentReport::Output
                                  << report20(hex("0088010023"))
                                  << QByteArray("clear") + QByteArray(515, '\0');
    }
    void blank() {
        QFETCH(int, link);
        QFETCH(SentReport::Kind, kind);
        QFETCH(QByteArray, report);
        QFETCH(QByteArray, mirrored);
        TestKeyboard keyboard{Link(link)};
        QAudioEffctBass effect;
        PageMirror page;
        page.attach(keyboard.sender);
        setLed(effect, 0, 1, 1, 1); // the drawn frame is not what goes out
        keyboard.sender.sendBlank();
        const QList<SentReport> sent = keyboard.log->all();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].kind, kind);
        QCOMPARE(sent[0].bytes, report);
        QCOMPARE(page.all(), QList<QByteArray>{mirrored});
    }

    void blankNeedsAKnownShape() {
        TestKeyboard keyboard(Link::Cable);
        keyboard.record->featureReportLength = 0; // a 64-byte collection
        QAudioEffctBass effect;
        PageMirror page;
        page.attach(keyboard.sender);
        // With a feature report length of 0 nothing is written, and the page must not show a
        // blanking that the keyboard did not receive.
        keyboard.sender.sendBlank();
        QCOMPARE(keyboard.log->size(), 0);
        QCOMPARE(page.size(), 0);
    }

    // What an effect asks of its sink: the link, and its own pauses, which are slept where
    // they are made, never owed like the pause after a report.
    void sinkKnowsTheLinkAndSleepsTheEffectsPauses_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<bool>("wireless");
        QTest::newRow("cable") << int(Link::Cable) << false;
        QTest::newRow("wireless") << int(Link::Wireless) << true;
    }
    void sinkKnowsTheLinkAndSleepsTheEffectsPauses() {
        QFETCH(int, link);
        TestKeyboard keyboard{Link(link)};
        korvelin::FrameSink& sink = keyboard.sender;
        QTEST(sink.wireless(), "wireless");
        keyboard.sender.setAmdProcessor(true);
        QVERIFY(sink.amdProcessor());
        keyboard.sender.setAmdProcessor(false);
        QVERIFY(!sink.amdProcessor());

        // Deferring is switched on to show that it leaves pauses within a frame alone: the call
        // really sleeps for 30 ms and nothing is owed afterwards. Only a lower bound is checked,
        // since a sleep may overrun.
        keyboard.sender.setDeferPauses(true);
        QElapsedTimer clock;
        clock.start();
        sink.pauseWithinFrame(30);
        QVERIFY(clock.elapsed() >= 30);
        QCOMPARE(keyboard.sender.takeOwedPause(), 0);
        QList<int> pauses;
        keyboard.sender.setSleeper([&pauses](int ms) { pauses.append(ms); });
        sink.pauseWithinFrame(5);
        // A pause of 0 must not reach the sleeper at all, so only the 5 is recorded.
        sink.pauseWithinFrame(0);
        QCOMPARE(pauses, QList<int>{5});
        QCOMPARE(keyboard.log->size(), 0);
    }

    // Without a page mirror the frame still goes out.
    void noMirrorWithoutReceiver() {
        TestKeyboard keyboard(Link::Wireless);
        QAudioEffctBass effect;
        setLed(effect, 1, 1, 2, 3);
        keyboard.sender.sendFrame(effect.frame);
        QCOMPARE(keyboard.log->size(), 1);
    }
};

// The class has Q_OBJECT inside a .cpp file, so the generated moc source has to be included after
// it.
QTEST_GUILESS_MAIN(TestEffectBase)
#include "tst_effectbase.moc"
