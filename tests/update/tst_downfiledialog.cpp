/*
 * Checks the download dialog on its own, without a worker or a network. The tests call the slots a
 * worker would trigger, on_Out_Step() for progress and on_DownFileFinish() for the result, and
 * read the bar, the label and the two buttons afterwards. They also cover the fixed look of the
 * widget tree, the DownSucceedNext signal and the reset that comes with each show.
 */
#include "update/QDownFileDialog.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestDownFileDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void treeAndLook() {
        QDownFileDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("QDownFileDialog"));
        QCOMPARE(dialog.size(), QSize(637, 184));
        // The mask takes out the window type bits, leaving the hint flags to compare; an added or
        // lost hint fails the test.
        QCOMPARE(dialog.windowFlags() & ~Qt::WindowType_Mask,
                 Qt::WindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint));
        QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
        QWidget* centre =
            static_cast<QGridLayout*>(dialog.layout())->itemAtPosition(0, 0)->widget();
        QCOMPARE(centre->objectName(), QStringLiteral("CentWidget"));
        QVERIFY(centre->styleSheet().contains(QStringLiteral(
            "QPushButton:disabled{\nbackground-color: #000000;\ncolor: #000000;\n}")));
        auto* column = static_cast<QVBoxLayout*>(centre->layout());
        QCOMPARE(column->objectName(), QStringLiteral("verticalLayout"));
        QCOMPARE(column->count(), 4);
        QVERIFY(column->itemAt(0)->spacerItem());
        // Compares pointers, so the accessor must return the very widget that sits in the layout.
        QCOMPARE(column->itemAt(1)->widget(), dialog.progressBar());
        QCOMPARE(column->itemAt(2)->widget(), dialog.infoLabel());
        QCOMPARE(column->itemAt(3)->layout()->objectName(), QStringLiteral("horizontalLayout"));
        QCOMPARE(column->stretch(1), 3);
        QCOMPARE(dialog.progressBar()->objectName(), QStringLiteral("ProgressCtrl"));
        QCOMPARE(dialog.succeedButton()->objectName(), QStringLiteral("ButSucceed"));
        QCOMPARE(dialog.succeedButton()->text(), QStringLiteral("完成"));
        QCOMPARE(dialog.exitButton()->objectName(), QStringLiteral("ButExit"));
        QCOMPARE(dialog.exitButton()->text(), QStringLiteral("退出"));
        // No result has come yet, so neither way out is open.
        QVERIFY(!dialog.succeedButton()->isEnabled());
        QVERIFY(!dialog.exitButton()->isEnabled());
    }

    // Byte counts as signed 32-bit numbers of their low bits; the bar takes the percent.
    void progress_data() {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("text");
        QTest::newRow("half") << qint64(524288) << qint64(1048576) << 50
                              << "524288 byte / 1048576 byte";
        // 5000000000 - 4294967296 = 705032704: the low 32 bits still fit a positive number.
        QTest::newRow("over 4 GiB")
            << qint64(5000000000) << qint64(5000000000) << 100 << "705032704 byte / 705032704 byte";
        // The low 32 bits of 3000000000 have the sign bit set, so they read as 3000000000 -
        // 4294967296 = -1294967296.
        QTest::newRow("over 2 GiB") << qint64(3000000000) << qint64(3000000000) << 100
                                    << "-1294967296 byte / -1294967296 byte";
    }
    void progress() {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QFETCH(QString, text);
        QDownFileDialog dialog;
        dialog.show();
        // The percentage travels as its own byte beside the two 64-bit counts, so the bar stays at
        // 100 where the text has wrapped.
        dialog.on_Out_Step(received, total, uchar(percent));
        QCOMPARE(dialog.progressBar()->value(), percent);
        QCOMPARE(dialog.infoLabel()->text(), text);
    }

    // "完成" hands the path on once and hides; the button stays enabled while hidden and the
    // next show starts blank. A failure enables "退出" only.
    void buttonsAndShowReset() {
        QDownFileDialog dialog;
        QSignalSpy next(&dialog, &QDownFileDialog::DownSucceedNext);
        dialog.show();
        dialog.on_Out_Step(10, 10, 100);
        dialog.on_DownFileFinish(0, QStringLiteral("/tmp/DownTemp"));
        // The result replaces the byte counts that on_Out_Step() wrote just before. The label
        // holds one real backslash.
        QCOMPARE(dialog.infoLabel()->text(), QStringLiteral("完成后开始\\安装"));
        QVERIFY(dialog.succeedButton()->isEnabled());
        QVERIFY(!dialog.exitButton()->isEnabled());
        QTest::mouseClick(dialog.succeedButton(), Qt::LeftButton);
        QCOMPARE(next.size(), 1);
        QCOMPARE(next.first().at(0).toString(), QStringLiteral("/tmp/DownTemp"));
        QVERIFY(!dialog.isVisible());
        // Still enabled after hiding, which shows that the reset belongs to the next show and not
        // to the hide.
        QVERIFY(dialog.succeedButton()->isEnabled());

        // This show has to clear what the first download left: bar, text, button and path.
        // Otherwise a second download would begin with the first one's "完成" ready to press.
        dialog.show();
        QCOMPARE(dialog.progressBar()->value(), 0);
        QVERIFY(dialog.infoLabel()->text().isEmpty());
        QVERIFY(!dialog.succeedButton()->isEnabled());
        QVERIFY(dialog.downFilePath().isEmpty());

        // With a code other than 0 the second argument is the reason, shown after the prefix, and
        // not a path.
        dialog.on_DownFileFinish(1, QStringLiteral("HTTP status 404"));
        QCOMPARE(dialog.infoLabel()->text(), QStringLiteral("下载异常: HTTP status 404"));
        QVERIFY(dialog.exitButton()->isEnabled());
        QVERIFY(!dialog.succeedButton()->isEnabled());
        QTest::mouseClick(dialog.exitButton(), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        // Still the one signal from "完成": leaving through "退出" hands no path on.
        QCOMPARE(next.size(), 1);
    }

    void escapeHides() {
        QDownFileDialog dialog;
        dialog.show();
        // The key is sent once the window is really on screen, so the dialog is hidden by Escape
        // and not merely not yet shown.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
    }
};

QTEST_MAIN(TestDownFileDialog)
#include "tst_downfiledialog.moc"
