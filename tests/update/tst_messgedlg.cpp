/*
 * Checks the small message window in two parts: its widget tree and flags, then the shared popup
 * that korvelin::popupMessage() shows and korvelin::messagePopup() returns. The second test
 * follows one popup through three messages in real time, so its waits and limits depend on each
 * other.
 */
#include "update/QMessgeDlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QTest>

class TestMessgeDlg : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void treeAndWindow() {
        QMessgeDlg dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("QMessgeDlg"));
        QCOMPARE(dialog.size(), QSize(352, 97));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));
        // Without the window type bits just the hint flags remain to compare.
        QCOMPARE(dialog.windowFlags() & ~Qt::WindowType_Mask,
                 Qt::WindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint));
        QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
        auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
        QVERIFY(grid);
        QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
        QWidget* centre = grid->itemAtPosition(0, 0)->widget();
        QCOMPARE(centre->objectName(), QStringLiteral("CentWidget"));
        QVERIFY(centre->styleSheet().contains(QStringLiteral("border-radius:20px;")));
        QCOMPARE(centre->layout()->objectName(), QStringLiteral("verticalLayout"));
        // Found by name below the centre widget and then compared with the accessor, so both must
        // be the same object.
        QLabel* label = centre->findChild<QLabel*>(QStringLiteral("InfoLabel"));
        QCOMPARE(label, dialog.infoLabel());
        QCOMPARE(label->alignment(), Qt::AlignCenter);
        QCOMPARE(label->minimumHeight(), 30);
        QVERIFY(label->text().isEmpty());
    }

    // Bottom-right corner on the available area's; a second text replaces the first
    // without extending the two seconds; a later message shows again for its own two.
    void popupPlacementTextAndTime() {
        // Holds only while no message was shown earlier in this process, since the popup is
        // created on first use.
        QVERIFY(!korvelin::messagePopup());
        QElapsedTimer clock;
        clock.start();
        korvelin::popupMessage(QStringLiteral(" 插件启动成功 服务端口:5170 已打开"));
        QMessgeDlg* popup = korvelin::messagePopup();
        QVERIFY(popup);
        QVERIFY(popup->isVisible());
        QVERIFY(!popup->isModal());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(popup->geometry().bottomRight(), area.bottomRight());
        // QRect::right() is left + width - 1, so a width of 352 puts the left edge at right - 351,
        // and a height of 97 puts the top at bottom - 96. On an area of 1920x1080 at the origin
        // that is (1568, 983).
        QCOMPARE(popup->pos(), QPoint(area.right() - 351, area.bottom() - 96));

        QTest::qWait(1000);
        korvelin::popupMessage(QStringLiteral("second"));
        QCOMPARE(korvelin::messagePopup(), popup);
        QCOMPARE(popup->infoLabel()->text(), QStringLiteral("second"));
        QVERIFY(popup->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 3000);
        const qint64 shownMs = clock.elapsed();
        // The second text came after about 1000 ms. Had it restarted the two seconds, the popup
        // would have gone at about 3000 ms, past the upper limit of 2600.
        QVERIFY2(shownMs >= 1900 && shownMs < 2600, QByteArray::number(shownMs));

        korvelin::popupMessage(QStringLiteral("third"));
        QVERIFY(popup->isVisible());
        // 1500 ms is inside the third message's own two seconds; the popup then has to go within
        // the next 1500 ms.
        QTest::qWait(1500);
        QVERIFY(popup->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), 1500);
    }
};

QTEST_MAIN(TestMessgeDlg)
#include "tst_messgedlg.moc"
