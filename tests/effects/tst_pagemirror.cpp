// The page mirror: at most one frame per 31 ms reaches the page, and frames nobody is
// connected for do not hold back the first one somebody sees.

#include "effects/PageMirror.h"

#include <QtTest>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using korvelin::PageMirror;

class TestPageMirror : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A frame sooner than 31 ms after the last one sent is dropped, whatever its form; the
    // next one after the gap goes out.
    void framesSoonerThanTheGapAreDropped() {
        PageMirror mirror;
        QList<QByteArray> sent;
        connect(&mirror, &PageMirror::pageFrame, this,
                [&sent](const QByteArray& bytes) { sent.append(bytes); });
        mirror.mirrorFrame(QByteArray(520, '\x11'));
        mirror.mirrorFrame(QByteArray(520, '\x22'));
        mirror.mirrorFrame(QByteArrayLiteral("0000"));
        mirror.mirrorFrame(QByteArray("\x01\x02\x03\xff", 4));
        QCOMPARE(sent, QList<QByteArray>{QByteArray(520, '\x11')});

        QTest::qWait(PageMirror::kPageFrameGapMs + 10);
        mirror.mirrorFrame(QByteArray("\x01\x02\x03\xff", 4));
        QCOMPARE(sent,
                 (QList<QByteArray>{QByteArray(520, '\x11'), QByteArray("\x01\x02\x03\xff", 4)}));
    }

    // Without a receiver a frame goes nowhere and starts no gap: the first frame after the
    // page connects is sent at once.
    void framesWithoutReceiverDoNotCount() {
        PageMirror mirror;
        mirror.mirrorFrame(QByteArray(520, '\x11'));
        QList<QByteArray> sent;
        const auto connection = connect(&mirror, &PageMirror::pageFrame, this,
                                        [&sent](const QByteArray& bytes) { sent.append(bytes); });
        mirror.mirrorFrame(QByteArray(520, '\x22'));
        QCOMPARE(sent, QList<QByteArray>{QByteArray(520, '\x22')});

        disconnect(connection);
        QTest::qWait(PageMirror::kPageFrameGapMs + 10);
        mirror.mirrorFrame(QByteArray(520, '\x33')); // nobody: no gap starts
        connect(&mirror, &PageMirror::pageFrame, this,
                [&sent](const QByteArray& bytes) { sent.append(bytes); });
        mirror.mirrorFrame(QByteArray(520, '\x44'));
        QCOMPARE(sent, (QList<QByteArray>{QByteArray(520, '\x22'), QByteArray(520, '\x44')}));
    }

    // Several drawing threads share the one gap: over a stretch of time no more frames leave
    // than one per 31 ms allows.
    void threadsShareTheGap() {
        PageMirror mirror;
        std::atomic<int> sent{0};
        connect(
            &mirror, &PageMirror::pageFrame, this,
            [&sent](const QByteArray&) { sent.fetch_add(1); }, Qt::DirectConnection);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> drawers;
        for (int t = 0; t < 3; ++t) {
            drawers.emplace_back([&mirror, start] {
                const QByteArray frame(520, '\x55');
                while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200))
                    mirror.mirrorFrame(frame);
            });
        }
        for (std::thread& drawer : drawers)
            drawer.join();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const int allowed =
            int(elapsed / std::chrono::milliseconds(PageMirror::kPageFrameGapMs)) + 1;
        QVERIFY(sent.load() >= 1);
        QVERIFY2(sent.load() <= allowed,
                 qPrintable(QStringLiteral("%1 frames in %2 ms")
                                .arg(sent.load())
                                .arg(elapsed / std::chrono::milliseconds(1))));
    }
};

QTEST_GUILESS_MAIN(TestPageMirror)
#include "tst_pagemirror.moc"
