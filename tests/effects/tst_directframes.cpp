// Whole frames from outside the effects at the keyboard's pace: what comes during a frame or
// its pause replaces what waits, so the keys get the newest colours and the link no more
// than it takes; the page gets its copies; a blank is the link's own.
#include "FrameSendKit.h"
#include "effects/DirectFrames.h"
#include "effects/PageMirror.h"

#include <QTest>

using namespace sendtest;
using korvelin::DirectFrameWriter;
using korvelin::Frame;

namespace {

Frame frameOf(std::uint8_t value) {
    Frame frame{};
    frame[8] = value; // LED 0's red
    frame[11] = 0x40; // LED 1's red
    return frame;
}

struct Page {
    korvelin::PageMirror mirror;
    QMutex mutex;
    QList<QByteArray> frames;
    Page() {
        QObject::connect(
            &mirror, &korvelin::PageMirror::pageFrame, &mirror,
            [this](const QByteArray& bytes) {
                QMutexLocker lock(&mutex);
                frames.append(bytes);
            },
            Qt::DirectConnection);
    }
    QList<QByteArray> all() {
        QMutexLocker lock(&mutex);
        return frames;
    }
};

} // namespace

class TestDirectFrames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void newestWinsAtTheKeyboardsPace_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<int>("gapMs");
        QTest::newRow("cable") << int(Link::Cable) << 20;
        QTest::newRow("cable with extra delay") << int(Link::CableExtraDelay) << 35;
    }
    void newestWinsAtTheKeyboardsPace() {
        QFETCH(int, link);
        QFETCH(int, gapMs);
        TestKeyboard keyboard{Link(link)};
        Page page;
        DirectFrameWriter writer([&keyboard] { return keyboard.shared(); }, page.mirror);
        writer.submit(frameOf(1));
        QVERIFY(QTest::qWaitFor([&] { return keyboard.log->size() == 1; }, 2000));
        // During the pause after the first frame: only the newest of these is sent.
        for (int i = 2; i <= 50; ++i)
            writer.submit(frameOf(std::uint8_t(i)));
        QVERIFY(QTest::qWaitFor([&] { return writer.idle(); }, 2000));
        QTest::qWait(gapMs + 20);
        const QList<SentReport> reports = keyboard.log->all();
        QCOMPARE(reports.size(), 2);
        QCOMPARE(writer.framesSent(), quint64(2));
        QCOMPARE(reports[0].kind, SentReport::Feature);
        QCOMPARE(quint8(reports[0].bytes[8]), quint8(1));
        QCOMPARE(quint8(reports[1].bytes[8]), quint8(50));
        QCOMPARE(quint8(reports[1].bytes[11]), quint8(0x40));
        QVERIFY(reports[1].at - reports[0].at >= std::chrono::milliseconds(gapMs - 1));
        // The page's copies: the frames as sent (its own pace may drop the second).
        const QList<QByteArray> frames = page.all();
        QVERIFY(!frames.isEmpty());
        QCOMPARE(frames.first().size(), 520);
        QCOMPARE(quint8(frames.first()[8]), quint8(1));
    }

    // "Off": an all-zero frame on a cable; the wireless blank report, shown "clear" to the page.
    void blankIsTheLinksOwn_data() {
        QTest::addColumn<int>("link");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("page");
        QTest::newRow("cable") << int(Link::Cable) << int(SentReport::Feature)
                               << QByteArray(520, '\0');
        QByteArray clear(520, '\0');
        clear.replace(0, 5, "clear");
        QTest::newRow("wireless") << int(Link::Wireless) << int(SentReport::Output) << clear;
    }
    void blankIsTheLinksOwn() {
        QFETCH(int, link);
        QFETCH(int, kind);
        QFETCH(QByteArray, page);
        TestKeyboard keyboard{Link(link)};
        Page mirror;
        DirectFrameWriter writer([&keyboard] { return keyboard.shared(); }, mirror.mirror);
        writer.submit(frameOf(9));
        writer.submitBlank(); // replaces the frame if it has not left yet
        QVERIFY(QTest::qWaitFor([&] { return writer.idle() && writer.framesSent() >= 1; }, 2000));
        QTest::qWait(50);
        const QList<SentReport> reports = keyboard.log->all();
        QVERIFY(!reports.isEmpty());
        QCOMPARE(int(reports.last().kind), kind);
        if (link != int(Link::Wireless))
            QCOMPARE(reports.last().bytes.mid(8, 510), QByteArray(510, '\0'));
        QCOMPARE(mirror.all().last(), page);
    }

    // Without a keyboard nothing goes out; what waits is dropped by cancel and by the end.
    void noKeyboardAndCancel() {
        TestKeyboard keyboard(Link::Cable);
        HidDevicePtr current;
        Page page;
        auto writer =
            std::make_unique<DirectFrameWriter>([&current] { return current; }, page.mirror);
        writer->submit(frameOf(3));
        QVERIFY(QTest::qWaitFor([&] { return writer->idle(); }, 2000));
        QCOMPARE(writer->framesSent(), quint64(0));
        current = keyboard.shared();
        writer->submit(frameOf(4));
        QVERIFY(QTest::qWaitFor([&] { return keyboard.log->size() == 1; }, 2000));
        writer->submit(frameOf(5)); // waits out the pause
        writer->cancel();
        writer->submit(frameOf(6));
        writer.reset(); // the frame still waiting goes with it
        const QList<SentReport> reports = keyboard.log->all();
        for (const SentReport& report : reports)
            QVERIFY(quint8(report.bytes[8]) != 5);
        QVERIFY(reports.size() <= 2);
    }
};

QTEST_GUILESS_MAIN(TestDirectFrames)
#include "tst_directframes.moc"
