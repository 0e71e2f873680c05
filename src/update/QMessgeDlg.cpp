/*
 * Keeps one shared pop-up that is created on first use, moved to the screen corner and given its
 * text before each show. The show event starts a single-shot timer whose timeout hides it; show()
 * on a visible dialog brings no such event, so the countdown runs on.
 */
#include "update/QMessgeDlg.h"

#include "update/DialogLook.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

QMessgeDlg::QMessgeDlg(QWidget* parent) : QDialog(parent) {
    QWidget* centre = korvelin::buildDialogFrame(this, QStringLiteral("QMessgeDlg"), 352, 97);
    auto* column = new QVBoxLayout(centre);
    column->setObjectName(QStringLiteral("verticalLayout"));
    m_info = new QLabel(centre);
    m_info->setObjectName(QStringLiteral("InfoLabel"));
    m_info->setMinimumSize(0, 30);
    m_info->setAlignment(Qt::AlignCenter);
    column->addWidget(m_info);

    m_hideTimer.setSingleShot(true);
    m_hideTimer.setTimerType(Qt::CoarseTimer);
    m_hideTimer.setInterval(kShowMs);
    connect(&m_hideTimer, &QTimer::timeout, this, &QWidget::hide);
}

void QMessgeDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    m_hideTimer.start();
}

namespace korvelin {

namespace {
QMessgeDlg* g_popup = nullptr;
}

QMessgeDlg* messagePopup() {
    return g_popup;
}

void popupMessage(const QString& text) {
    if (!g_popup)
        g_popup = new QMessgeDlg();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // QRect::right() is the last pixel inside, hence the 1: with right() 1919 and a width of
        // 352, x is 1568 and the pop-up covers 1568 to 1919.
        g_popup->move(area.right() - (g_popup->width() - 1),
                      area.bottom() - (g_popup->height() - 1));
    }
    g_popup->infoLabel()->setText(text);
    g_popup->show();
}

} // namespace korvelin
